/*
 * Performs one HTTPS GET over a stream from the caller's dialer. The URL is parsed, and the shared
 * SSL_CTX is built once per trust store. TlsConn drives OpenSSL through two memory BIOs, so every
 * wait happens on the stream under the caller's Context. get sends a GET with Connection: close,
 * reads the head (up to about 64 KB), and skips interim 1xx answers. It then hands the connection
 * to Response, which reads the body according to the head's framing.
 */
#include "corvaned/https_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/text.h"

namespace corvane {
namespace {

// The check runs before each read, so the head buffer can reach kMaxHead plus one kReadChunk
// before it is refused.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

std::mutex trustMu;
std::string trustFile;             // empty: the system's store
// Reset only by setTrustStoreForTesting. Connections already open keep their own shared_ptr to the
// old context.
std::shared_ptr<SSL_CTX> trustCtx;  // built once per trust store, shared by all connections

// Reports the earliest queued OpenSSL error and clears the rest of the queue, so they cannot be
// blamed on a later call.
std::string sslErrorText(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Built under trustMu on first use. A failure is not cached, so the next call tries again.
Result<std::shared_ptr<SSL_CTX>> sslContext() {
  std::lock_guard lock(trustMu);
  if (trustCtx) return trustCtx;
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Error{sslErrorText("tls context")};
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A body framed by the connection's end is often closed without a TLS
  // close_notify; framed bodies are still checked against their length.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // With SSL_VERIFY_PEER and no callback, a chain that fails verification aborts the handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  int loaded = trustFile.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                 : SSL_CTX_load_verify_locations(ctx.get(), trustFile.c_str(), nullptr);
  if (loaded != 1) return Error{sslErrorText("trust store")};
  // The protocol list, in length-prefixed ALPN form, offers only HTTP/1.1, the only protocol the
  // reader below parses.
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn);
  trustCtx = ctx;
  return ctx;
}

// An IP host is checked against the certificate's IP entries and sends no SNI; any other host
// sends SNI and is checked by name.
bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// TLS over a stream: OpenSSL works on two memory buffers and this class moves
// bytes between them and the stream, so every wait is the stream's and ends
// with the context.
class TlsConn {
 public:
  TlsConn(std::unique_ptr<engine::Stream> stream, std::shared_ptr<SSL_CTX> ctx)
      : stream_(std::move(stream)), sslCtx_(std::move(ctx)) {}
  ~TlsConn() {
    if (ssl_) SSL_free(ssl_);  // frees both memory buffers
    stream_->close();
  }
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // SSL_set_bio hands both BIOs to ssl_, which the destructor frees. The BIOs are kept in in_ and
  // out_ only so that bytes can be moved.
  Status handshake(const std::string& host, Context& ctx) {
    ssl_ = SSL_new(sslCtx_.get());
    if (!ssl_) return Error{sslErrorText("tls")};
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!in || !out) {
      BIO_free(in);
      BIO_free(out);
      return Error{"tls: out of memory"};
    }
    // With -1, an empty in_ makes OpenSSL ask for more input (WANT_READ) instead of seeing the end
    // of the stream.
    BIO_set_mem_eof_return(in, -1);  // "no data yet" until the stream ends
    SSL_set_bio(ssl_, in, out);
    in_ = in;
    out_ = out;
    if (isIPLiteral(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      SSL_set1_host(ssl_, host.c_str());
    }
    SSL_set_connect_state(ssl_);
    for (;;) {
      int r = SSL_do_handshake(ssl_);
      // The handshake's last flight may still sit in out_, so it is flushed before the handshake
      // counts as done.
      if (r == 1) return flush(ctx);
      if (auto s = pump(r, ctx, "tls handshake"); !s) return s;
    }
  }

  Status write(std::string_view data, Context& ctx) {
    while (!data.empty()) {
      size_t n = 0;
      // A partial write removes what was taken and loops. A failed write is pumped (output sent,
      // input read if asked) and then retried.
      int r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
      if (r == 1) {
        data.remove_prefix(n);
        continue;
      }
      if (auto s = pump(0, ctx, "tls write"); !s) return s;
    }
    return flush(ctx);
  }

  // 0 at a clean end of the stream.
  Result<size_t> read(std::span<std::byte> buf, Context& ctx) {
    for (;;) {
      size_t n = 0;
      if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1) return n;
      // A close_notify, or an end of stream (treated as one under SSL_OP_IGNORE_UNEXPECTED_EOF),
      // reads as 0.
      if (SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (auto s = pump(0, ctx, "tls read"); !s) return s.error();
    }
  }

 private:
  // After an OpenSSL call that did not finish: send what it produced and,
  // when it wants input, wait for more from the stream.
  Status pump(int ret, Context& ctx, std::string_view what) {
    // Only WANT_READ and WANT_WRITE are retried. A failed certificate check is reported by its
    // verify text rather than the generic queued error.
    int err = SSL_get_error(ssl_, ret);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      if (err == SSL_ERROR_SSL) {
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) {
          ERR_clear_error();
          return Error{std::string(what) + ": certificate: " + X509_verify_cert_error_string(verify)};
        }
      }
      return Error{sslErrorText(what)};
    }
    if (auto s = flush(ctx); !s) return s;
    if (err == SSL_ERROR_WANT_READ) return fill(ctx);
    return {};
  }

  Status flush(Context& ctx) {
    char* data = nullptr;
    // Everything OpenSSL has queued is written in one stream write, and out_ is then emptied so
    // the same bytes are not sent again.
    long pending = BIO_get_mem_data(out_, &data);
    if (pending <= 0) return {};
    auto bytes = std::as_bytes(std::span(data, static_cast<size_t>(pending)));
    Status s = stream_->write(bytes, ctx);
    (void)BIO_reset(out_);
    return s;
  }

  Status fill(Context& ctx) {
    std::byte buf[kReadChunk];
    auto n = stream_->read(buf, ctx);
    if (!n) return n.error();
    // Switching the eof return to 0 lets OpenSSL see the end of the stream, which the read path
    // then reports.
    if (*n == 0) {
      BIO_set_mem_eof_return(in_, 0);  // the peer closed: OpenSSL sees the end
      return {};
    }
    BIO_write(in_, buf, static_cast<int>(*n));
    return {};
  }

  std::unique_ptr<engine::Stream> stream_;
  std::shared_ptr<SSL_CTX> sslCtx_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// The body framing named by the answer's head.
enum class Framing { none, length, chunked, toClose };

// Owns the connection. The bytes already read past the head are served before any more are read
// from it.
class Response : public HttpsResponse {
 public:
  Response(std::unique_ptr<TlsConn> conn, int status, Framing framing, uint64_t length, std::string buffered)
      : conn_(std::move(conn)), status_(status), framing_(framing), remaining_(length), buf_(std::move(buffered)) {}

  int status() const override { return status_; }

  // none yields no body; toClose reads until the connection ends. length caps each read at what is
  // left, so with 100 bytes and a 64-byte buffer the reads return at most 64 and then 36.
  Result<size_t> readBody(std::span<std::byte> out, Context& ctx) override {
    if (out.empty()) return size_t{0};
    switch (framing_) {
      case Framing::none:
        return size_t{0};
      case Framing::toClose:
        return readRaw(out, ctx);
      case Framing::length: {
        if (remaining_ == 0) return size_t{0};
        auto n = readRaw(out.first(std::min<uint64_t>(out.size(), remaining_)), ctx);
        if (!n) return n;
        if (*n == 0) return Error{"unexpected end of body"};
        remaining_ -= *n;
        return n;
      }
      case Framing::chunked:
        return readChunked(out, ctx);
    }
    return size_t{0};
  }

 private:
  // Buffered bytes first, then the connection.
  Result<size_t> readRaw(std::span<std::byte> out, Context& ctx) {
    if (pos_ < buf_.size()) {
      size_t n = std::min(out.size(), buf_.size() - pos_);
      std::memcpy(out.data(), buf_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return conn_->read(out, ctx);
  }

  // Reads byte by byte, so no bytes past the line are taken from the connection. A line over 4096
  // characters is refused.
  Result<std::string> readLine(Context& ctx) {
    std::string line;
    for (;;) {
      std::byte b;
      auto n = readRaw(std::span(&b, 1), ctx);
      if (!n) return n.error();
      if (*n == 0) return Error{"unexpected end of chunked body"};
      char c = static_cast<char>(b);
      if (c == '\n') return std::string(trimHttpSpace(line));
      if (line.size() > 4096) return Error{"chunk header too long"};
      line += c;
    }
  }

  // remaining_ holds the bytes left in the current chunk. From the second chunk on, inChunk_ makes
  // it first consume the line ending the previous chunk's data before the next size line.
  Result<size_t> readChunked(std::span<std::byte> out, Context& ctx) {
    if (chunkDone_) return size_t{0};
    if (remaining_ == 0) {
      if (inChunk_) {
        auto crlf = readLine(ctx);
        if (!crlf) return crlf.error();
      }
      auto line = readLine(ctx);
      if (!line) return line.error();
      std::string_view size = *line;
      // Chunk extensions after ';' are dropped, and the size is hex: "1a;x" gives 26. An empty or
      // partly numeric size is refused.
      size = size.substr(0, size.find(';'));
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
      if (ec != std::errc() || end != size.data() + size.size() || size.empty())
        return Error{"bad chunk size " + *line};
      // The zero-size chunk ends the body. Trailers are read and discarded up to the empty line,
      // and later calls return 0.
      if (n == 0) {
        for (;;) {  // trailers up to the empty line
          auto trailer = readLine(ctx);
          if (!trailer) return trailer.error();
          if (trailer->empty()) break;
        }
        chunkDone_ = true;
        return size_t{0};
      }
      remaining_ = n;
      inChunk_ = true;
    }
    auto n = readRaw(out.first(std::min<uint64_t>(out.size(), remaining_)), ctx);
    if (!n) return n;
    if (*n == 0) return Error{"unexpected end of chunked body"};
    remaining_ -= *n;
    return n;
  }

  std::unique_ptr<TlsConn> conn_;
  int status_;
  Framing framing_;
  uint64_t remaining_;
  std::string buf_;
  size_t pos_ = 0;
  bool inChunk_ = false;
  bool chunkDone_ = false;
};

struct Head {
  int status = 0;
  // Without a usable length or chunked coding, the body runs until the connection closes.
  Framing framing = Framing::toClose;
  uint64_t length = 0;
};

Result<Head> parseHead(std::string_view head) {
  auto eol = head.find("\r\n");
  std::string_view statusLine = head.substr(0, eol);
  // "HTTP/1.1 204 No Content"
  if (statusLine.substr(0, 7) != "HTTP/1." || statusLine.size() < 12 || statusLine[8] != ' ')
    return Error{"malformed status line"};
  Head h;
  // For "HTTP/1.1 204 No Content", the code is the three characters from index 9, giving 204.
  // Anything below 100 is refused.
  auto code = statusLine.substr(9, 3);
  auto [end, ec] = std::from_chars(code.data(), code.data() + 3, h.status);
  if (ec != std::errc() || end != code.data() + 3 || h.status < 100) return Error{"malformed status line"};

  std::optional<uint64_t> length;
  bool chunked = false;
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Header names are compared lower-cased. When Content-Length repeats, the last value wins.
    std::string name = lower(trimHttpSpace(line.substr(0, colon)));
    std::string_view value = trimHttpSpace(line.substr(colon + 1));
    if (name == "content-length") {
      uint64_t n = 0;
      auto [p, err] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (err != std::errc() || p != value.data() + value.size()) return Error{"bad content-length"};
      length = n;
    } else if (name == "transfer-encoding") {
      chunked = lower(value).find("chunked") != std::string::npos;
    }
  }
  // A 204 or 304 has no body whatever its headers say. Otherwise chunked takes precedence over
  // Content-Length.
  if (h.status == 204 || h.status == 304) {
    h.framing = Framing::none;
  } else if (chunked) {
    h.framing = Framing::chunked;
  } else if (length) {
    h.framing = Framing::length;
    h.length = *length;
  }
  return h;
}

}  // namespace

Result<HttpsURL> parseHttpsURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return Error{"not an https URL"};
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find('#'));
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  HttpsURL u;
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target[0] == '?') u.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return Error{"user info in URL"};

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Error{"bad IPv6 literal in URL"};
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error{"bad host in URL"};
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error{"no host in URL"};
  if (!port.empty()) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535)
      return Error{"bad port in URL"};
    u.port = static_cast<uint16_t>(p);
  }
  // The host is lower-cased, so certificate checks and the Host header see one spelling.
  u.host = lower(host);
  return u;
}

HttpsClient::HttpsClient(StreamDialer dial, std::chrono::nanoseconds handshakeTimeout)
    : dial_(std::move(dial)), handshakeTimeout_(handshakeTimeout) {}

Result<std::unique_ptr<HttpsResponse>> HttpsClient::get(std::string_view url, Context& ctx) const {
  auto u = parseHttpsURL(url);
  if (!u) return u.error();
  auto sslCtx = sslContext();
  if (!sslCtx) return sslCtx.error();
  // A Context that is already done fails the call before anything is dialed.
  if (auto e = ctx.err(); !e) return e.error();

  auto stream = dial_(engine::Destination{u->host, u->port}, ctx);
  if (!stream) return wrap("dial", stream.error());
  auto conn = std::make_unique<TlsConn>(std::move(*stream), *sslCtx);
  {
    // The handshake gets its own deadline, derived from ctx. The request and head reads afterwards
    // run under ctx alone.
    auto hsCtx = Context::withTimeout(ctx.shared_from_this(), handshakeTimeout_);
    if (auto s = conn->handshake(u->host, *hsCtx); !s) return s.error();
  }

  // An IPv6 host is bracketed again in the Host header, and the port is added only when it is not
  // 443.
  std::string hostHeader = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  if (u->port != 443) hostHeader += ":" + std::to_string(u->port);
  std::string request = "GET " + u->target + " HTTP/1.1\r\nHost: " + hostHeader +
                        "\r\nUser-Agent: corvaned\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  if (auto s = conn->write(request, ctx); !s) return s.error();

  std::string buf;
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto head = parseHead(std::string_view(buf).substr(0, end));
      if (!head) return head.error();
      std::string rest = buf.substr(end + 4);
      // A 1xx answer is dropped along with its head. Any bytes after it stay in buf and are
      // searched for the final head.
      if (head->status < 200) {  // an interim answer: the final one follows
        buf = std::move(rest);
        continue;
      }
      return std::unique_ptr<HttpsResponse>(
          std::make_unique<Response>(std::move(conn), head->status, head->framing, head->length, std::move(rest)));
    }
    if (buf.size() > kMaxHead) return Error{"response head too long"};
    std::byte chunk[kReadChunk];
    auto n = conn->read(chunk, ctx);
    if (!n) return n.error();
    if (*n == 0) return Error{"connection closed before the response"};
    buf.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

// Builds the shared context ahead of the first request, so a bad trust store is reported early.
Status loadTrustStore() {
  if (auto ctx = sslContext(); !ctx) return ctx.error();
  return {};
}

// The next sslContext call builds a new context from caFile; an empty string means the system's
// store.
void setTrustStoreForTesting(std::string caFile) {
  std::lock_guard lock(trustMu);
  trustFile = std::move(caFile);
  trustCtx.reset();
}

}  // namespace corvane
