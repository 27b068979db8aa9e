/*
 * Runs a TLS 1.3 client over an inner Conn and then carries application data through the record
 * layer. handshake() builds a Tls13Conn and drives ClientHandshake through four steps in order:
 * hello, the server's hello (with at most one retry), the server's encrypted flight, and our
 * flight. Each step leaves behind the transcript, suite and key schedule that the next one needs.
 * On failure, the "(alert name)" suffix of the error text chooses the alert sent back. Afterwards
 * readSome opens records and handles KeyUpdate, writeAll seals batches into out_, and flush
 * serializes writes of out_ to the inner Conn; detachRead/detachWrite hand the raw stream over.
 */
#include "engine/tls13/tls13_client.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/tls13/certificate_check.h"
#include "engine/tls13/client_hello.h"
#include "engine/tls13/key_share.h"
#include "engine/tls13/messages.h"
#include "engine/tls13/record_layer.h"

namespace corvane::engine::tls13 {
namespace {

// Plaintext sealed before one write to the inner Conn: several full records.
constexpr size_t kWriteBatch = 64 * 1024;
// What one read of the inner Conn asks for at least: a whole record.
constexpr size_t kReadAtLeast = kRecordHeader + kMaxCiphertext;
// The most one read of a socket takes: a burst of records for one syscall.
constexpr size_t kSocketReadMost = 256 * 1024;

// The table serves both directions: alertName maps a received code to a name, and queueAlertFor
// maps the name in an error's "(alert name)" suffix back to a code, so a suffix that matches no
// entry sends no alert.
struct AlertName {
  uint8_t code;
  std::string_view name;
};
constexpr AlertName kAlerts[] = {
    {0, "close_notify"},          {10, "unexpected_message"},     {20, "bad_record_mac"},
    {22, "record_overflow"},      {40, "handshake_failure"},      {42, "bad_certificate"},
    {43, "unsupported_certificate"}, {44, "certificate_revoked"}, {45, "certificate_expired"},
    {46, "certificate_unknown"},  {47, "illegal_parameter"},      {48, "unknown_ca"},
    {49, "access_denied"},        {50, "decode_error"},           {51, "decrypt_error"},
    {70, "protocol_version"},     {71, "insufficient_security"},  {80, "internal_error"},
    {86, "inappropriate_fallback"}, {90, "user_canceled"},        {109, "missing_extension"},
    {110, "unsupported_extension"}, {112, "unrecognized_name"},   {113, "bad_certificate_status_response"},
    {115, "unknown_psk_identity"}, {116, "certificate_required"}, {120, "no_application_protocol"},
};

// A linear search over the table; a code missing from it is rendered as "alert N".
std::string alertName(uint8_t code) {
  for (const auto& a : kAlerts)
    if (a.code == code) return std::string(a.name);
  return "alert " + std::to_string(code);
}

// A received alert record as an error; close_notify is not one.
Error alertError(std::span<const uint8_t> data) {
  // An alert is exactly two bytes, level then description. Only the description is named, and the
  // level is ignored.
  if (data.size() != 2) return Error{"tls: malformed alert from the server (alert decode_error)"};
  // This text carries no "(alert ...)" suffix, so queueAlertFor answers a received alert with
  // nothing.
  return Error{"tls: server sent alert " + alertName(data[1])};
}

// hello() uses this to leave server_name out for an IP address, since the extension carries host
// names only.
bool isIpLiteral(const std::string& host) {
  std::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The suffix makes a failed handshake answer with unexpected_message.
Error unexpected(uint8_t type, std::string_view expecting) {
  return Error{"tls: server sent handshake message " + std::to_string(type) + " where " + std::string(expecting) +
               " belongs (alert unexpected_message)"};
}

std::span<const uint8_t> asBytes(std::span<const std::byte> s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The flush timer runs on the caller's executor; flush() waits on it and close() cancels it.
Tls13Conn::Tls13Conn(asio::any_io_executor executor, std::unique_ptr<Conn> inner)
    : inner_(std::move(inner)),
      records_(std::make_unique<RecordLayer>()),
      messages_(std::make_unique<HandshakeAssembler>()),
      flushDone_(std::move(executor)) {}

Tls13Conn::~Tls13Conn() = default;

// On failure the alert named in the error is sealed into out_, flushed while waiting for any write
// in progress, and the connection closed. The flush result is dropped so that the handshake error
// is what gets returned.
asio::awaitable<Result<std::unique_ptr<Tls13Conn>>> handshake(std::unique_ptr<Conn> inner, ClientOptions options) {
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<Tls13Conn> conn(new Tls13Conn(executor, std::move(inner)));
  auto done = co_await conn->runHandshake(std::move(options));
  if (!done) {
    conn->queueAlertFor(done.error());
    co_await conn->flush(true);
    conn->close();
    co_return done.error();
  }
  co_return conn;
}

// Parses the suffix back out: "(alert " is 7 characters, so for "... (alert illegal_parameter)"
// the name is "illegal_parameter", which gives {2, 47}, a fatal alert sealed under whatever write
// keys are current. A failed write is ignored.
void Tls13Conn::queueAlertFor(const Error& error) {
  size_t at = error.text.rfind("(alert ");
  if (at == std::string::npos) return;
  std::string_view name = std::string_view(error.text).substr(at + 7);
  name = name.substr(0, name.find(')'));
  for (const auto& a : kAlerts) {
    if (a.name != name) continue;
    uint8_t alert[2] = {2, a.code};
    records_->write(kAlert, alert, out_).ok();
    return;
  }
}

// One handshake's state, in steps: the hello and the server's answer to it,
// the server's encrypted flight, our flight.
class ClientHandshake {
 public:
  ClientHandshake(Tls13Conn& conn, ClientOptions options) : conn_(conn), o_(std::move(options)) {}

  // A server name is required unless certificate checking is off or a hook replaces it. The steps
  // must run in this order because each relies on state the previous one set.
  asio::awaitable<Status> run() {
    if (o_.serverName.empty() && !o_.insecure && !o_.hooks.checkCertificate)
      co_return Error{"tls: missing server_name or insecure=true"};
    if (auto s = co_await hello(); !s) co_return s;
    if (auto s = co_await serverHello(); !s) co_return s;
    if (auto s = co_await serverFlight(); !s) co_return s;
    co_return co_await clientFlight();
  }

 private:
  asio::awaitable<Status> hello();
  asio::awaitable<Status> serverHello();
  asio::awaitable<Status> retry(const ServerHello& sh, const HandshakeMessage& message);
  asio::awaitable<Status> serverFlight();
  asio::awaitable<Status> clientFlight();
  // Seals one handshake message into out_ and waits until it, and anything queued before it, is
  // written.
  asio::awaitable<Status> send(std::span<const uint8_t> message) {
    if (auto s = conn_.records_->write(kHandshake, message, conn_.out_); !s) co_return s;
    if (auto s = co_await conn_.flush(true); !s) co_return wrap("tls handshake", s.error());
    co_return Status{};
  }
  void sendChangeCipherSpec() {
    // Middlebox compatibility, as browsers do: once, before the second flight.
    if (sentChangeCipherSpec_) return;
    const uint8_t ccs[1] = {1};
    conn_.records_->write(kChangeCipherSpec, ccs, conn_.out_).ok();
    sentChangeCipherSpec_ = true;
  }
  // A linear membership test over the short lists of offered codes.
  bool offered(const std::vector<uint16_t>& list, uint16_t v) const {
    return std::find(list.begin(), list.end(), v) != list.end();
  }

  Tls13Conn& conn_;
  ClientOptions o_;
  HelloPlan plan_;
  HelloInput input_;
  std::vector<uint16_t> offeredSuites_;
  std::vector<uint16_t> offeredSchemes_;
  // The key shares live here because input_.shares holds raw pointers to them; serverHello takes
  // front() as the share the server must answer.
  std::optional<KeyShare> x25519_;
  std::optional<KeyShare> retryShare_;
  bool sentChangeCipherSpec_ = false;
  Transcript transcript_;
  const CipherSuite* suite_ = nullptr;
  std::optional<KeySchedule> keys_;
  bool alps_ = false;
  // Set only when the server sent CertificateRequest; its context must be echoed in our empty
  // Certificate.
  std::optional<Bytes> requestContext_;
};

// Only suites this code can run are offered, so a server that picks another one is refused. GREASE
// values are dropped from the schemes so that verifyServerSignature checks against real ones only.
asio::awaitable<Status> ClientHandshake::hello() {
  std::string sni = isIpLiteral(o_.serverName) ? std::string() : o_.serverName;
  plan_ = makePlan(fingerprintFor(o_.fingerprint), sni, o_.alpn);
  for (uint16_t s : plan_.cipherSuites)
    if (findSuite(s)) offeredSuites_.push_back(s);
  for (uint16_t s : plan_.signatureSchemes)
    if (!isGrease(s)) offeredSchemes_.push_back(s);
  RAND_bytes(input_.random.data(), static_cast<int>(input_.random.size()));
  auto x25519 = KeyShare::generate(kX25519);
  if (!x25519) co_return x25519.error();
  x25519_ = std::move(*x25519);
  input_.shares = {&*x25519_};
  Bytes hello = encodeClientHello(plan_, input_);
  // The hook may rewrite the session id inside the encoded hello. The 32 bytes are copied back
  // into input_, so parseServerHello checks the echo against them and a retry hello carries the
  // same id.
  if (o_.hooks.sealHello) {
    HelloContext context{hello, kSessionIdOffset, input_.random, x25519_->x25519Private()};
    if (auto s = o_.hooks.sealHello(context); !s) co_return s.error();
    std::copy_n(hello.begin() + kSessionIdOffset, 32, input_.sessionId.begin());
  }
  // The transcript takes the hello after any sealing, because the server hashes the bytes it
  // received.
  transcript_.add(hello);
  co_return co_await send(hello);
}

// Accepts a retry only for an offered suite and for an offered, supported group other than X25519,
// for which a share was already sent.
asio::awaitable<Status> ClientHandshake::retry(const ServerHello& sh, const HandshakeMessage& message) {
  const CipherSuite* suite = findSuite(sh.cipherSuite);
  if (!suite || !offered(offeredSuites_, sh.cipherSuite))
    co_return Error{"tls: server asked for a retry with cipher suite " + hex16(sh.cipherSuite) +
                    " that was not offered (alert illegal_parameter)"};
  if (!offered(plan_.groups, sh.group) || !supportedGroup(sh.group) || sh.group == kX25519)
    co_return Error{"tls: server asked for a retry with group " + hex16(sh.group) + " (alert illegal_parameter)"};
  auto share = KeyShare::generate(sh.group);
  if (!share) co_return share.error();
  retryShare_ = std::move(*share);
  // Order matters: the first hello is replaced by its hash under the chosen suite's digest, then
  // the retry request and the second hello are appended.
  transcript_.replaceWithMessageHash(suite->md());
  transcript_.add(message.whole);
  input_.shares = {&*retryShare_};
  input_.cookie = sh.cookie;
  input_.retry = true;
  Bytes second = encodeClientHello(plan_, input_);
  transcript_.add(second);
  sendChangeCipherSpec();
  co_return co_await send(second);
}

// After a retry, the real ServerHello must repeat the retry's suite and group and must not ask for
// a second retry.
asio::awaitable<Status> ClientHandshake::serverHello() {
  auto message = co_await conn_.nextMessage();
  if (!message) co_return message.error();
  if (message->type != kServerHelloType) co_return unexpected(message->type, "ServerHello");
  auto sh = parseServerHello(message->body(), input_.sessionId);
  if (!sh) co_return sh.error();
  if (sh->retry) {
    if (auto s = co_await retry(*sh, *message); !s) co_return s;
    uint16_t retrySuite = sh->cipherSuite;
    uint16_t retryGroup = sh->group;
    message = co_await conn_.nextMessage();
    if (!message) co_return message.error();
    if (message->type != kServerHelloType) co_return unexpected(message->type, "ServerHello");
    sh = parseServerHello(message->body(), input_.sessionId);
    if (!sh) co_return sh.error();
    if (sh->retry) co_return Error{"tls: server asked for a second retry (alert unexpected_message)"};
    if (sh->cipherSuite != retrySuite || sh->group != retryGroup)
      co_return Error{"tls: server changed its choice after the retry (alert illegal_parameter)"};
  }
  suite_ = findSuite(sh->cipherSuite);
  if (!suite_ || !offered(offeredSuites_, sh->cipherSuite))
    co_return Error{"tls: server chose cipher suite " + hex16(sh->cipherSuite) +
                    " that was not offered (alert illegal_parameter)"};
  // After a retry this is retryShare_, since retry() replaced the list.
  const KeyShare* share = input_.shares.front();
  if (sh->group != share->group())
    co_return Error{"tls: server answered for group " + hex16(sh->group) +
                    " without a share of ours (alert illegal_parameter)"};
  auto shared = share->agree(sh->keyShare);
  if (!shared) co_return shared.error();
  // ServerHello joins the transcript before the hash that derives the handshake secrets.
  transcript_.add(message->whole);
  keys_.emplace(*suite_);
  keys_->handshake(*shared, transcript_.hash(suite_->md()));
  // Keys change after ServerHello, so leftover handshake bytes in the assembler would belong to
  // the old, plaintext epoch.
  if (!conn_.messages_->empty())
    co_return Error{"tls: ServerHello does not end its record (alert unexpected_message)"};
  // Written before setWriteKeys, so this record goes out unencrypted.
  sendChangeCipherSpec();
  if (auto s = conn_.records_->setReadKeys(*suite_, keys_->serverHandshake()); !s) co_return s;
  if (auto s = conn_.records_->setWriteKeys(*suite_, keys_->clientHandshake()); !s) co_return s;
  conn_.cipherSuite_ = suite_->code;
  co_return Status{};
}

// EncryptedExtensions, an optional CertificateRequest, then Certificate (plain or compressed),
// CertificateVerify and Finished, each added to the transcript only after it has been checked.
asio::awaitable<Status> ClientHandshake::serverFlight() {
  const EVP_MD* md = suite_->md();
  auto message = co_await conn_.nextMessage();
  if (!message) co_return message.error();
  if (message->type != kEncryptedExtensionsType) co_return unexpected(message->type, "EncryptedExtensions");
  auto ee = parseEncryptedExtensions(message->body(), plan_.alpn, plan_.alps);
  if (!ee) co_return ee.error();
  conn_.alpn_ = ee->alpn;
  alps_ = ee->alps;
  transcript_.add(message->whole);

  message = co_await conn_.nextMessage();
  if (!message) co_return message.error();
  if (message->type == kCertificateRequestType) {
    auto context = parseCertificateRequest(message->body());
    if (!context) co_return context.error();
    requestContext_ = std::move(*context);
    transcript_.add(message->whole);
    message = co_await conn_.nextMessage();
    if (!message) co_return message.error();
  }
  Result<std::vector<Bytes>> chain = Error{};
  if (message->type == kCertificateType) {
    chain = parseCertificate(message->body());
  } else if (message->type == kCompressedCertificateType) {
    auto body = decompressCertificate(message->body());
    if (!body) co_return body.error();
    chain = parseCertificate(*body);
  } else {
    co_return unexpected(message->type, "Certificate");
  }
  if (!chain) co_return chain.error();
  transcript_.add(message->whole);
  // A hook replaces chain verification and sees only the leaf certificate; with insecure set and
  // no hook, nothing is checked.
  if (o_.hooks.checkCertificate) {
    if (auto s = o_.hooks.checkCertificate(chain->front()); !s) co_return s;
  } else if (!o_.insecure) {
    if (auto s = verifyChain(*chain, o_.serverName, o_.trustPem); !s) co_return s;
  }

  // The signature covers the transcript through Certificate, so the hash is taken before
  // CertificateVerify is added.
  Bytes hash = transcript_.hash(md);
  message = co_await conn_.nextMessage();
  if (!message) co_return message.error();
  if (message->type != kCertificateVerifyType) co_return unexpected(message->type, "CertificateVerify");
  auto verify = parseCertificateVerify(message->body());
  if (!verify) co_return verify.error();
  if (auto s = verifyServerSignature(chain->front(), verify->scheme, verify->signature, hash, offeredSchemes_,
                                     static_cast<bool>(o_.hooks.checkCertificate));
      !s)
    co_return s;
  transcript_.add(message->whole);

  // Finished is checked against the transcript through CertificateVerify; CRYPTO_memcmp compares
  // in constant time.
  hash = transcript_.hash(md);
  message = co_await conn_.nextMessage();
  if (!message) co_return message.error();
  if (message->type != kFinishedType) co_return unexpected(message->type, "Finished");
  Bytes expected = finishedMac(*suite_, keys_->serverHandshake(), hash);
  if (message->body().size() != expected.size() ||
      CRYPTO_memcmp(message->body().data(), expected.data(), expected.size()) != 0)
    co_return Error{"tls: server Finished does not match the handshake (alert decrypt_error)"};
  transcript_.add(message->whole);
  if (!conn_.messages_->empty())
    co_return Error{"tls: server Finished does not end its record (alert unexpected_message)"};
  // Application secrets come from the transcript through the server's Finished; the records are
  // not switched to them until clientFlight.
  keys_->application(transcript_.hash(md));
  co_return Status{};
}

asio::awaitable<Status> ClientHandshake::clientFlight() {
  // Settings for ALPS, an empty certificate when asked for one, Finished.
  std::vector<Bytes> flight;
  // An EncryptedExtensions body holding only application_settings with empty data.
  if (alps_) {
    WireWriter w;
    w.open(2);
    w.u16(kApplicationSettings);
    w.u16(0);
    w.close();
    flight.push_back(handshakeMessage(kEncryptedExtensionsType, w.data()));
  }
  // An empty Certificate: the echoed request context, then a certificate list of length zero.
  if (requestContext_) {
    WireWriter w;
    w.open(1);
    w.bytes(*requestContext_);
    w.close();
    w.u24(0);
    flight.push_back(handshakeMessage(kCertificateType, w.data()));
  }
  // Our Finished MAC covers these messages, so they enter the transcript before it is computed.
  for (const auto& m : flight) transcript_.add(m);
  flight.push_back(
      handshakeMessage(kFinishedType, finishedMac(*suite_, keys_->clientHandshake(), transcript_.hash(suite_->md()))));
  // All of our flight is sealed under the handshake keys before the switch below; changing keys
  // first would encrypt Finished wrongly.
  for (const auto& m : flight)
    if (auto s = conn_.records_->write(kHandshake, m, conn_.out_); !s) co_return s;
  if (auto s = conn_.records_->setWriteKeys(*suite_, keys_->clientApplication()); !s) co_return s;
  if (auto s = conn_.records_->setReadKeys(*suite_, keys_->serverApplication()); !s) co_return s;
  if (auto s = co_await conn_.flush(true); !s) co_return wrap("tls handshake", s.error());
  co_return Status{};
}

asio::awaitable<Status> Tls13Conn::runHandshake(ClientOptions options) {
  // On the heap: a large coroutine frame trips a false warning of g++ 12.
  auto handshake = std::make_unique<ClientHandshake>(*this, std::move(options));
  co_return co_await handshake->run();
}

// Returns the next whole handshake message and reads more records until one is complete. A bare
// change_cipher_spec is skipped, an alert becomes an error, and application data or end of stream
// fails the handshake.
asio::awaitable<Result<HandshakeMessage>> Tls13Conn::nextMessage() {
  for (;;) {
    if (auto m = messages_->next()) co_return std::move(*m);
    auto record = records_->next();
    if (!record) co_return record.error();
    if (!*record) {
      auto more = co_await fill();
      if (!more) co_return wrap("tls handshake", more.error());
      if (!*more) co_return Error{"tls handshake: connection closed by server"};
      continue;
    }
    auto data = (*record)->data;
    switch ((*record)->type) {
      case kHandshake:
        if (auto s = messages_->add(data); !s) co_return s.error();
        break;
      case kChangeCipherSpec:
        if (data.size() != 1 || data[0] != 1)
          co_return Error{"tls: malformed change_cipher_spec (alert unexpected_message)"};
        break;
      case kAlert:
        co_return alertError(data);
      default:
        co_return Error{"tls: application data during the handshake (alert unexpected_message)"};
    }
  }
}

// Returns true when bytes were added and false on a clean end of stream; want is an upper hint for
// how much to take.
asio::awaitable<Result<bool>> Tls13Conn::fill(size_t want) {
  // Straight over TCP, wait for readability before taking a buffer, so an
  // idle connection holds none.
  if (auto* socket = inner_->plainSocket()) {
    // Switched to non-blocking once, so read_some returns would_block instead of stalling the
    // coroutine.
    if (!socket->non_blocking()) {
      std::error_code nb;
      socket->non_blocking(true, nb);
    }
    for (;;) {
      auto space = records_->readSpace(kReadAtLeast, std::min(want, kSocketReadMost));
      std::error_code ec;
      size_t n = socket->read_some(asio::buffer(space.data(), space.size()), ec);
      if (!ec) {
        records_->received(n);
        co_return true;
      }
      if (ec == asio::error::eof) co_return false;
      if (ec != asio::error::would_block) co_return Error{"read: " + ec.message()};
      // The empty buffer is handed back before waiting, so an idle connection holds no read
      // buffer.
      records_->releaseIfEmpty();
      co_await socket->async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Error{"read: " + ec.message()};
    }
  }
  // Other transports read through the inner Conn into at least one whole record's worth of space.
  auto space = records_->readSpace(kReadAtLeast);
  auto n = co_await inner_->readSome(std::span(reinterpret_cast<std::byte*>(space.data()), space.size()));
  if (!n) co_return n.error();
  if (*n == 0) co_return false;
  records_->received(*n);
  co_return true;
}

asio::awaitable<Status> Tls13Conn::flush(bool wait) {
  // Only one flush writes at a time. Waiters sleep on a timer set to never expire, which the
  // running flush cancels to wake them; the wait error is ignored because cancellation is the
  // wake-up. With wait false, the caller returns at once, and the running flush's loop still sends
  // whatever the caller appended to out_.
  while (flushing_) {
    if (!wait) co_return Status{};
    std::error_code ec;
    flushDone_.expires_at(asio::steady_timer::time_point::max());
    co_await flushDone_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  flushing_ = true;
  Status status;
  while (!out_.empty()) {
    // Taken whole, so sealing goes on into a fresh buffer meanwhile.
    Bytes sending = std::exchange(out_, {});
    status = co_await inner_->writeAll(std::span(reinterpret_cast<const std::byte*>(sending.data()), sending.size()));
    if (!status) break;
  }
  flushing_ = false;
  flushDone_.cancel();
  co_return status;
}

// NewSessionTicket is dropped. A KeyUpdate must end its record before the read key changes. When
// the server asks for an update, the answer is sealed under the old write key before that key
// changes, and it waits in out_ until readSome flushes it.
Status Tls13Conn::postHandshake(std::span<const uint8_t> bytes) {
  if (auto s = messages_->add(bytes); !s) return s;
  while (auto m = messages_->next()) {
    if (m->type == kNewSessionTicketType) continue;  // no resumption
    if (m->type != kKeyUpdateType) return unexpected(m->type, "no handshake message");
    auto requested = parseKeyUpdate(m->body());
    if (!requested) return requested.error();
    if (!messages_->empty()) return Error{"tls: KeyUpdate does not end its record (alert unexpected_message)"};
    if (auto s = records_->updateReadKey(); !s) return s;
    if (*requested && !writeDetached_) {
      const uint8_t answer[] = {kKeyUpdateType, 0, 0, 1, 0};
      if (auto s = records_->write(kHandshake, answer, out_); !s) return s;
      if (auto s = records_->updateWriteKey(); !s) return s;
    }
  }
  return {};
}

// Leftover plaintext in plain_ is served first. records_->next() is only called when plain_ is
// empty, because plain_ points into the record layer's storage. With oneRecord_ set, a read
// returns after one record's data.
asio::awaitable<Result<size_t>> Tls13Conn::readSome(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  if (detached_.active()) co_return co_await detached_.read(*inner_, buf);
  std::span<uint8_t> out(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
  for (;;) {
    size_t n = 0;
    if (!plain_.empty()) {
      n = std::min(out.size(), plain_.size());
      std::memcpy(out.data(), plain_.data(), n);
      plain_ = plain_.subspan(n);
      if (!plain_.empty() || oneRecord_) co_return n;
    }
    while (n < out.size() && !readClosed_) {
      auto record = records_->next(out.subspan(n));
      if (!record) co_return record.error();
      if (!*record) break;
      auto data = (*record)->data;
      if ((*record)->type == kApplicationData) {
        // The record was opened in place in the caller's buffer; otherwise it is copied, and
        // whatever does not fit waits in plain_.
        if (data.data() == out.data() + n) {
          n += data.size();
        } else {
          size_t take = std::min(out.size() - n, data.size());
          std::memcpy(out.data() + n, data.data(), take);
          n += take;
          plain_ = std::span<const uint8_t>(data).subspan(take);
          if (!plain_.empty()) co_return n;
        }
        if (oneRecord_ && n > 0) co_return n;
      } else if ((*record)->type == kHandshake) {
        if (auto s = postHandshake(data); !s) co_return s.error();
      } else if ((*record)->type == kAlert) {
        // close_notify is description 0; the level is ignored. Later reads return 0.
        if (data.size() == 2 && data[1] == 0) {
          readClosed_ = true;
          break;
        }
        co_return alertError(data);
      } else {
        co_return Error{"tls: change_cipher_spec after the handshake (alert unexpected_message)"};
      }
    }
    // Sends a queued KeyUpdate answer without waiting behind a write in progress.
    if (!out_.empty())
      if (auto s = co_await flush(false); !s) co_return s.error();
    if (n > 0 || readClosed_) co_return n;
    // Ciphertext for what fits: the plaintext plus records' overhead.
    auto more = co_await fill(out.size() + out.size() / 32 + 64);
    if (!more) co_return more.error();
    if (!*more) {
      // End of stream with part of a record buffered is an error; a clean stop between records
      // reads as end of file.
      if (!records_->pendingInput().empty()) co_return Error{"tls: connection closed inside a record"};
      // A server that ends the stream without close_notify ends it as TCP would.
      readClosed_ = true;
      co_return size_t{0};
    }
  }
}

// Once writing is detached, already sealed bytes are flushed first so that the raw bytes follow
// them in order.
asio::awaitable<Status> Tls13Conn::writeAll(std::span<const std::byte> data) {
  if (writeDetached_) {
    if (auto s = co_await flush(true); !s) co_return s;
    co_return co_await inner_->writeAll(data);
  }
  auto bytes = asBytes(data);
  while (!bytes.empty()) {
    auto batch = bytes.first(std::min(bytes.size(), kWriteBatch));
    bytes = bytes.subspan(batch.size());
    // Reserves room for the records' overhead: header, content-type byte and tag for each record.
    // A 65536-byte batch counts as 65536 / kMaxPlaintext + 1 records.
    out_.reserve(out_.size() + batch.size() + (batch.size() / kMaxPlaintext + 1) * (kRecordHeader + 1 + kTagLength));
    if (auto s = records_->write(kApplicationData, batch, out_); !s) co_return s;
    // Flushing after each batch keeps out_ to about one batch.
    if (auto s = co_await flush(true); !s) co_return s;
  }
  co_return Status{};
}

// close_notify is only sent while the record layer still owns the write side; then the inner
// Conn's write side is shut.
asio::awaitable<Status> Tls13Conn::shutdownWrite() {
  if (!writeDetached_) {
    const uint8_t closeNotify[2] = {1, 0};
    if (auto s = records_->write(kAlert, closeNotify, out_); !s) co_return s;
    if (auto s = co_await flush(true); !s) co_return s;
  }
  co_return co_await inner_->shutdownWrite();
}

// Cancelling the timer wakes any flush waiters, and they then see the closed inner Conn.
void Tls13Conn::close() {
  inner_->close();
  flushDone_.cancel();
}

void Tls13Conn::detachWrite() { writeDetached_ = true; }

// Hands over what was received but not yet returned, in stream order: plaintext left in plain_,
// then raw bytes not yet parsed as records. Later reads return them unchanged, and a second call
// does nothing.
void Tls13Conn::detachRead() {
  if (detached_.active()) return;
  auto raw = std::as_bytes(records_->pendingInput());
  auto plain = std::as_bytes(plain_);
  std::vector<std::byte> rest(plain.begin(), plain.end());
  rest.insert(rest.end(), raw.begin(), raw.end());
  detached_.hold(std::move(rest));
  plain_ = {};
  records_->dropPendingInput();
  records_->releaseIfEmpty();
}

}  // namespace corvane::engine::tls13
