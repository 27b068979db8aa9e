#include "engine/tls/tls_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/options/cipher_suites.h"
#include "engine/outbound/direct/tcp_conn.h"
#include "engine/outbound/socket_errors.h"

namespace corvane::engine {
namespace {

using asio::ip::tcp;

constexpr size_t kReadChunk = 64 * 1024;
// Straight off a socket: one receive call takes a burst of records, so the
// loop pays the syscall and socket-lock cost once per several records.
constexpr size_t kSocketReadChunk = 256 * 1024;
// Plaintext encrypted before one transport write: several full records.
constexpr size_t kWriteBatch = 64 * 1024;
// The largest record a peer may send: header, 16 KiB of data and the most
// expansion a cipher may add.
constexpr size_t kMaxRecord = 5 + 16384 + 256;
// What a record adds to its data with the ciphers in use: header, explicit
// nonce (TLS 1.2) or content type (TLS 1.3), and tag.
constexpr size_t kRecordOverhead = 5 + 8 + 16;

// Ciphertext to read from a socket for room bytes of plaintext. What OpenSSL
// does not take before the reader's buffer is full is copied into the
// connection's own buffer, so the read stays close to what fits: room plus
// the overhead of records down to about 700 bytes, and at least one whole
// record so that small reads make progress.
size_t cipherWanted(size_t room) {
  return std::clamp(room + room / 32 + 64, kMaxRecord, kSocketReadChunk);
}

std::string openSslText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

Result<int> versionCode(const std::string& text, int fallback) {
  if (text.empty()) return fallback;
  if (text == "1.0") return TLS1_VERSION;
  if (text == "1.1") return TLS1_1_VERSION;
  if (text == "1.2") return TLS1_2_VERSION;
  if (text == "1.3") return TLS1_3_VERSION;
  return Error{"unknown tls version: " + text};
}

bool isIpLiteral(const std::string& host) {
  std::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

int inputRead(BIO* bio, char* out, int len) {
  auto* in = static_cast<CipherInput*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  size_t avail = in->bytes.size() - in->pos;
  if (avail == 0 && !in->borrowed.empty()) {
    size_t n = std::min(in->borrowed.size(), static_cast<size_t>(len));
    std::memcpy(out, in->borrowed.data(), n);
    in->borrowed = in->borrowed.subspan(n);
    return static_cast<int>(n);
  }
  if (avail == 0) {
    if (in->eof) return 0;
    BIO_set_retry_read(bio);
    return -1;
  }
  size_t n = std::min(avail, static_cast<size_t>(len));
  std::memcpy(out, in->bytes.data() + in->pos, n);
  in->pos += n;
  if (in->pos == in->bytes.size()) {
    in->bytes = {};  // a drained connection keeps no input buffer
    in->pos = 0;
  }
  return static_cast<int>(n);
}

long inputCtrl(BIO* bio, int cmd, long, void*) {
  auto* in = static_cast<CipherInput*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(in->bytes.size() - in->pos + in->borrowed.size());
    case BIO_CTRL_EOF: return in->eof && in->pos == in->bytes.size() && in->borrowed.empty();
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

int markInitialised(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* inputMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls input");
    BIO_meth_set_read(m, inputRead);
    BIO_meth_set_ctrl(m, inputCtrl);
    BIO_meth_set_create(m, markInitialised);
    return m;
  }();
  return method;
}

int outputWrite(BIO* bio, const char* data, int len) {
  auto* out = static_cast<CipherOutput*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  out->bytes.insert(out->bytes.end(), bytes, bytes + len);
  return len;
}

long outputCtrl(BIO* bio, int cmd, long, void*) {
  auto* out = static_cast<CipherOutput*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING: return static_cast<long>(out->bytes.size());
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

const BIO_METHOD* outputMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls output");
    BIO_meth_set_write(m, outputWrite);
    BIO_meth_set_ctrl(m, outputCtrl);
    BIO_meth_set_create(m, markInitialised);
    return m;
  }();
  return method;
}

// Appends what the transport delivered; the consumed front goes first.
void feed(CipherInput& in, const std::byte* data, size_t n) {
  if (in.pos > 0) {
    in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<ptrdiff_t>(in.pos));
    in.pos = 0;
  }
  in.bytes.insert(in.bytes.end(), data, data + n);
}

// Copies what OpenSSL left of a borrowed read; the shared buffer is the next
// connection's once this one suspends.
void keepBorrowed(CipherInput& in) {
  if (in.borrowed.empty()) return;
  feed(in, in.borrowed.data(), in.borrowed.size());
  in.borrowed = {};
}

// The document's certificates replace the system store for this context.
Status setTrust(SSL_CTX* ctx, const std::string& pem) {
  if (pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return Error{"tls: " + openSslText()};
    return {};
  }
  X509_STORE* store = X509_STORE_new();
  if (!store) return Error{"tls: " + openSslText()};
  SSL_CTX_set_cert_store(ctx, store);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  int added = 0;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, x);
    X509_free(x);
    ++added;
  }
  ERR_clear_error();
  if (added == 0) return Error{"tls: certificate: no PEM certificate in the text"};
  return {};
}

// TLS 1.2 and older offer only the listed suites; TLS 1.3 keeps its own.
Status setCipherSuites(SSL_CTX* ctx, const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) {
    auto openssl = openSslCipherName(name);
    if (!openssl) return Error{"tls: unknown cipher suite: " + name};
    if (openssl->empty()) continue;
    if (!list.empty()) list += ':';
    list += *openssl;
  }
  if (list.empty()) return {};
  if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1)
    return Error{"tls: cipher_suites: none of them is available: " + openSslText()};
  return {};
}

}  // namespace

Result<std::shared_ptr<TlsClientContext>> TlsClientContext::create(
    const TlsOptions& tls, std::string serverFallback, std::vector<std::string> defaultAlpn,
    bool readAhead) {
  std::shared_ptr<TlsClientContext> c(new TlsClientContext());
  c->serverName_ = tls.server_name.empty() ? std::move(serverFallback) : tls.server_name;
  c->verify_ = !tls.insecure;
  c->sendSni_ = !tls.disable_sni && !c->serverName_.empty() && !isIpLiteral(c->serverName_);
  if (c->serverName_.empty() && c->verify_) return Error{"missing server_name or insecure=true"};

  auto minVersion = versionCode(tls.min_version, TLS1_2_VERSION);
  if (!minVersion) return minVersion.error();
  auto maxVersion = versionCode(tls.max_version, TLS1_3_VERSION);
  if (!maxVersion) return maxVersion.error();
  if (*minVersion > *maxVersion) return Error{"tls min_version is above max_version"};

  c->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!c->ctx_) return Error{"tls: " + openSslText()};
  SSL_CTX_set_min_proto_version(c->ctx_, *minVersion);
  SSL_CTX_set_max_proto_version(c->ctx_, *maxVersion);
  // Peers that drop the connection without close_notify end the stream, as
  // plain TCP would; the VLESS layer still notices a missing response.
  SSL_CTX_set_options(c->ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // No SSL_MODE_RELEASE_BUFFERS: it frees and allocates the read buffer for
  // every record, and peers send records as small as 2 KiB. TlsConn releases
  // the buffers itself whenever it stops between records (releaseBuffers).
  SSL_CTX_set_read_ahead(c->ctx_, readAhead ? 1 : 0);
  if (auto s = setCipherSuites(c->ctx_, tls.cipher_suites); !s) return s.error();
  if (c->verify_) {
    if (auto s = setTrust(c->ctx_, certificatePem(tls)); !s) return s.error();
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_NONE, nullptr);
  }

  const auto& alpn = tls.alpn.empty() ? defaultAlpn : tls.alpn;
  if (!alpn.empty()) {
    std::string wire;
    for (const auto& proto : alpn) {
      if (proto.empty() || proto.size() > 255) return Error{"tls: bad alpn " + proto};
      wire.push_back(static_cast<char>(proto.size()));
      wire += proto;
    }
    if (SSL_CTX_set_alpn_protos(c->ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0)
      return Error{"tls: " + openSslText()};
  }
  return c;
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(ctx_); }

TlsConn::TlsConn(asio::any_io_executor executor, std::shared_ptr<TlsClientContext> context,
                 std::unique_ptr<Conn> inner, SSL* ssl, std::unique_ptr<CipherInput> in,
                 std::unique_ptr<CipherOutput> out)
    : context_(std::move(context)),
      inner_(std::move(inner)),
      ssl_(ssl),
      in_(std::move(in)),
      out_(std::move(out)),
      flushDone_(std::move(executor)) {}

TlsConn::~TlsConn() { SSL_free(ssl_); }

asio::awaitable<Result<std::unique_ptr<TlsConn>>> TlsConn::handshake(
    std::shared_ptr<TlsClientContext> context, std::unique_ptr<Conn> inner) {
  SSL* ssl = SSL_new(context->native());
  auto input = std::make_unique<CipherInput>();
  auto output = std::make_unique<CipherOutput>();
  BIO* in = ssl ? BIO_new(inputMethod()) : nullptr;
  BIO* out = in ? BIO_new(outputMethod()) : nullptr;
  if (!out) {
    BIO_free(in);
    SSL_free(ssl);
    inner->close();
    co_return Error{"tls: " + openSslText()};
  }
  BIO_set_data(in, input.get());
  BIO_set_data(out, output.get());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  const std::string& name = context->serverName();
  if (context->sendSni()) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (context->verify()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (isIpLiteral(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, name.c_str());
    }
  }
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<TlsConn> conn(
      new TlsConn(executor, std::move(context), std::move(inner), ssl, std::move(input),
                  std::move(output)));
  if (auto s = co_await conn->runHandshake(); !s) {
    conn->close();
    co_return s.error();
  }
  co_return conn;
}

Error TlsConn::sslError(std::string_view op) {
  std::string text = openSslText();
  long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK) text = X509_verify_cert_error_string(verify);
  return Error{std::string(op) + ": " + text};
}

void TlsConn::releaseBuffers() {
  // OpenSSL before 3.0.14 frees the read buffer even while it holds a record
  // header or unread plaintext (CVE-2024-4741); check both here.
  if (SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_) ||
      std::strcmp(SSL_rstate_string(ssl_), "RB") == 0)
    return;
  SSL_free_buffers(ssl_);
}

asio::awaitable<Status> TlsConn::runHandshake() {
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    keepBorrowed(*in_);
    releaseBuffers();
    if (r == 1) co_return co_await flush(true);
    if (e != SSL_ERROR_WANT_READ) {
      Error err = sslError("tls handshake");
      co_await flush(true);  // the alert, so the server learns why
      co_return err;
    }
    if (auto s = co_await flush(true); !s) co_return wrap("tls handshake", s.error());
    auto more = co_await fill(kReadChunk);
    if (!more) co_return wrap("tls handshake", more.error());
    if (!*more) co_return Error{"tls handshake: connection closed by server"};
  }
}

asio::awaitable<Status> TlsConn::flush(bool wait) {
  while (flushing_) {
    if (!wait) co_return Status{};
    std::error_code ec;
    flushDone_.expires_at(asio::steady_timer::time_point::max());
    co_await flushDone_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  flushing_ = true;
  Status status;
  while (!out_->bytes.empty()) {
    // Taken whole, so OpenSSL writes into a fresh buffer meanwhile and an
    // idle connection keeps none.
    std::vector<std::byte> sending = std::exchange(out_->bytes, {});
    status = co_await inner_->writeAll(sending);
    if (!status) break;
  }
  flushing_ = false;
  flushDone_.cancel();
  co_return status;
}

asio::awaitable<Result<bool>> TlsConn::fill(size_t want) {
  if (in_->eof) co_return false;
  // Straight over TCP, wait for readability and read into the loop thread's
  // buffer, so an idle connection holds no read buffer of its own.
  if (auto* tcp = dynamic_cast<TcpConn*>(inner_.get())) {
    thread_local std::vector<std::byte> shared(kSocketReadChunk);
    auto& socket = tcp->socket();
    // Asio remembers the mode; setting it again would cost an ioctl per read.
    if (!socket.non_blocking()) {
      std::error_code nb;
      socket.non_blocking(true, nb);
    }
    for (;;) {
      std::error_code ec;
      size_t n = socket.read_some(asio::buffer(shared.data(), std::min(want, shared.size())), ec);
      if (!ec) {
        if (in_->pos == in_->bytes.size())
          in_->borrowed = std::span(shared.data(), n);
        else
          feed(*in_, shared.data(), n);
        co_return true;
      }
      if (ec == asio::error::eof) {
        in_->eof = true;
        co_return false;
      }
      if (ec != asio::error::would_block) co_return socketError("read", ec);
      co_await socket.async_wait(tcp::socket::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return socketError("read", ec);
    }
  }
  std::vector<std::byte> buf(kReadChunk);
  auto n = co_await inner_->readSome(buf);
  if (!n) co_return n.error();
  if (*n == 0) {
    in_->eof = true;
    co_return false;
  }
  feed(*in_, buf.data(), *n);
  co_return true;
}

asio::awaitable<Result<size_t>> TlsConn::readSome(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  if (detached_.active()) co_return co_await detached_.read(*inner_, buf);
  for (;;) {
    ERR_clear_error();
    size_t n = 0;
    int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (r == 1) {
      // Take every record already here, not one per call.
      size_t more = 0;
      while (!oneRecordPerRead_ && n < buf.size() &&
             SSL_read_ex(ssl_, buf.data() + n, buf.size() - n, &more) == 1)
        n += more;
      keepBorrowed(*in_);
      releaseBuffers();
      ERR_clear_error();
      co_return n;
    }
    int e = SSL_get_error(ssl_, r);
    keepBorrowed(*in_);
    releaseBuffers();
    if (e == SSL_ERROR_ZERO_RETURN) co_return size_t{0};
    if (e != SSL_ERROR_WANT_READ) co_return sslError("tls read");
    if (!out_->bytes.empty())
      if (auto s = co_await flush(false); !s) co_return s.error();
    auto more = co_await fill(cipherWanted(buf.size()));
    if (!more) co_return more.error();
    if (!*more) co_return size_t{0};
  }
}

asio::awaitable<Status> TlsConn::writeAll(std::span<const std::byte> data) {
  if (writeDetached_) {
    if (auto s = co_await flush(true); !s) co_return s;
    co_return co_await inner_->writeAll(data);
  }
  while (!data.empty()) {
    size_t batch = 0;
    size_t plain = std::min(data.size(), kWriteBatch);
    out_->bytes.reserve(out_->bytes.size() + plain + (plain / 16384 + 1) * kRecordOverhead);
    while (batch < kWriteBatch && !data.empty()) {
      ERR_clear_error();
      size_t written = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size() < kWriteBatch ? data.size() : kWriteBatch,
                       &written) != 1)
        co_return sslError("tls write");
      data = data.subspan(written);
      batch += written;
    }
    releaseBuffers();
    if (auto s = co_await flush(true); !s) co_return s;
  }
  co_return Status{};
}

asio::awaitable<Status> TlsConn::shutdownWrite() {
  // A close_notify behind direct bytes would reach the peer's inner stream.
  if (writeDetached_) co_return co_await inner_->shutdownWrite();
  ERR_clear_error();
  SSL_shutdown(ssl_);
  releaseBuffers();
  if (auto s = co_await flush(true); !s) co_return s;
  co_return co_await inner_->shutdownWrite();
}

void TlsConn::close() {
  inner_->close();
  flushDone_.cancel();
}

std::string TlsConn::alpn() const {
  const unsigned char* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

int TlsConn::version() const { return SSL_version(ssl_); }

std::span<const std::byte> TlsConn::pendingCiphertext() const {
  return std::span<const std::byte>(in_->bytes).subspan(in_->pos);
}

void TlsConn::detachRead() {
  std::vector<std::byte> rest(static_cast<size_t>(std::max(SSL_pending(ssl_), 0)));
  size_t n = 0;
  if (!rest.empty() && SSL_read_ex(ssl_, rest.data(), rest.size(), &n) != 1) n = 0;
  rest.resize(n);
  auto raw = pendingCiphertext();
  rest.insert(rest.end(), raw.begin(), raw.end());
  rest.insert(rest.end(), in_->borrowed.begin(), in_->borrowed.end());
  in_->bytes.clear();
  in_->pos = 0;
  in_->borrowed = {};
  ERR_clear_error();
  detached_.hold(std::move(rest));
}

}  // namespace corvane::engine
