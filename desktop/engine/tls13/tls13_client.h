// A TLS 1.3 client of our own over any Conn. It builds its ClientHello itself
// (browser-shaped, see client_hello.h), so hooks can see and seal that hello,
// and it keeps one cipher context per direction for the whole connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "common/result.h"
#include "engine/outbound/outbound.h"
#include "engine/outbound/read_ahead.h"

namespace corvane::engine::tls13 {

// What a hook sees of the ClientHello just built, before it is sent.
struct HelloContext {
  std::span<uint8_t> message;          // the whole ClientHello handshake message, header included
  size_t sessionIdOffset = 0;          // offset of the 32-byte legacy_session_id in message (39)
  std::span<const uint8_t, 32> random;         // ClientHello.random
  std::span<const uint8_t, 32> x25519Private;  // private key of the X25519 key share
};

struct Hooks {
  // Called once after the ClientHello is built with an all-zero session id,
  // before it is sent; may rewrite message[sessionIdOffset, +32) in place.
  // Its error fails the dial.
  std::function<Status(HelloContext&)> sealHello;
  // Replaces the X.509 chain check with a check of the leaf certificate (DER).
  // CertificateVerify and Finished are still verified, and with this hook set
  // an Ed25519 CertificateVerify is accepted although the hello did not offer
  // it. Its error fails the dial unchanged.
  std::function<Status(std::span<const uint8_t> leafDer)> checkCertificate;
};

struct ClientOptions {
  std::string serverName;              // SNI and the name checked in the certificate
  std::vector<std::string> alpn;       // offered ALPN; empty: the fingerprint's own
  std::string fingerprint = "chrome";  // "chrome", "randomized"; others map to the nearest
  bool insecure = false;               // accept any certificate chain and name
  std::string trustPem;                // trusted anchors (PEM) instead of the system store; "": system
  Hooks hooks;                         // per-connection hooks; empty: plain TLS
};

class RecordLayer;
class ClientHandshake;
class HandshakeAssembler;
struct HandshakeMessage;

// A TLS 1.3 connection over an inner Conn.
class Tls13Conn : public Conn {
 public:
  ~Tls13Conn() override;

  asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) override;
  asio::awaitable<Status> writeAll(std::span<const std::byte> data) override;
  // Sends close_notify, then ends the inner sending side.
  asio::awaitable<Status> shutdownWrite() override;
  void close() override;

  // The negotiated ALPN protocol, "" when none.
  std::string_view alpn() const { return alpn_; }
  // The negotiated cipher suite's code (0x1301 ...).
  uint16_t cipherSuite() const { return cipherSuite_; }

  // Stops TLS on the sending side: later writes go straight to the inner Conn.
  void detachWrite();
  // Stops TLS on the receiving side: reads return first the plaintext already
  // decrypted but unread, then the raw bytes read from the inner Conn but not
  // decrypted yet, then read the inner Conn directly.
  void detachRead();
  // With on, a read returns the plaintext of at most one record and decrypts
  // nothing after it, so a layer that stops TLS after some record (detachRead)
  // finds the bytes behind it untouched. Off (the default), a read takes every
  // whole record that fits.
  void readOneRecordAtATime(bool on) { oneRecord_ = on; }

 private:
  friend asio::awaitable<Result<std::unique_ptr<Tls13Conn>>> handshake(std::unique_ptr<Conn>, ClientOptions);
  friend class ClientHandshake;
  Tls13Conn(asio::any_io_executor executor, std::unique_ptr<Conn> inner);
  asio::awaitable<Status> runHandshake(ClientOptions options);
  // The next handshake message during the handshake, reading as needed.
  asio::awaitable<Result<HandshakeMessage>> nextMessage();
  // Reads more ciphertext from the inner Conn, about want bytes when it is a
  // socket; false at its end.
  asio::awaitable<Result<bool>> fill(size_t want = 0);
  // Sends what is queued in out_, in order; one flusher at a time. A caller
  // that finds another one running waits for it when wait is set, else leaves
  // the bytes to it.
  asio::awaitable<Status> flush(bool wait);
  // Tickets and key updates after the handshake.
  Status postHandshake(std::span<const uint8_t> bytes);
  // Queues the alert a failure's text names, for the server to learn why.
  void queueAlertFor(const Error& error);

  std::unique_ptr<Conn> inner_;
  std::unique_ptr<RecordLayer> records_;
  std::unique_ptr<HandshakeAssembler> messages_;
  std::string alpn_;
  uint16_t cipherSuite_ = 0;
  std::vector<uint8_t> out_;            // sealed records not yet sent
  bool flushing_ = false;
  asio::steady_timer flushDone_;
  std::span<const uint8_t> plain_;      // decrypted, unread; inside records_' buffer
  ReadAhead detached_;                  // reads after detachRead()
  bool oneRecord_ = false;
  bool writeDetached_ = false;
  bool readClosed_ = false;
};

// Runs the handshake over inner; inner is closed on failure.
asio::awaitable<Result<std::unique_ptr<Tls13Conn>>> handshake(std::unique_ptr<Conn> inner,
                                                              ClientOptions options);

}  // namespace corvane::engine::tls13
