// TLS client over any Conn. OpenSSL runs on in-memory BIOs, never on the
// socket: this layer moves ciphertext between them and the transport itself,
// so a layer above can reach bytes that were read ahead but not yet
// decrypted. Ciphertext sits in plain buffers of ours behind a source and a
// sink BIO: OpenSSL's memory BIO clears every byte it grows by and needs one
// more copy to get the bytes out.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "engine/options/options.h"
#include "engine/outbound/outbound.h"
#include "engine/outbound/read_ahead.h"

namespace corvane::engine {

// One SSL_CTX per outbound: trust, versions and ALPN, shared by its connections.
class TlsClientContext {
 public:
  // serverFallback names the certificate when tls.server_name is empty;
  // defaultAlpn applies when tls.alpn is empty (transports that need h2).
  // Without readAhead OpenSSL takes one record at a time and the rest stays
  // visible through pendingCiphertext(). With it OpenSSL pulls all buffered
  // ciphertext, but then moves the unread rest to the front of its buffer for
  // every record it decrypts, which costs more than it saves.
  static Result<std::shared_ptr<TlsClientContext>> create(const TlsOptions& tls,
                                                          std::string serverFallback,
                                                          std::vector<std::string> defaultAlpn = {},
                                                          bool readAhead = false);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  SSL_CTX* native() const { return ctx_; }
  const std::string& serverName() const { return serverName_; }
  bool sendSni() const { return sendSni_; }
  bool verify() const { return verify_; }

 private:
  TlsClientContext() = default;
  SSL_CTX* ctx_ = nullptr;
  std::string serverName_;
  bool sendSni_ = true;
  bool verify_ = true;
};

// Ciphertext read from the transport, for OpenSSL to take from the front.
struct CipherInput {
  std::vector<std::byte> bytes;
  size_t pos = 0;
  // A socket read still in the loop thread's shared buffer, taken after
  // bytes. What OpenSSL leaves of it is moved into bytes before the
  // connection can suspend; reads are sized so that little is left.
  std::span<const std::byte> borrowed;
  bool eof = false;
};

// Ciphertext OpenSSL produced, for the transport to take whole.
struct CipherOutput {
  std::vector<std::byte> bytes;
};

class TlsConn : public Conn {
 public:
  // Runs the handshake over inner; inner is closed on failure.
  static asio::awaitable<Result<std::unique_ptr<TlsConn>>> handshake(
      std::shared_ptr<TlsClientContext> context, std::unique_ptr<Conn> inner);
  ~TlsConn() override;

  asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) override;
  asio::awaitable<Status> writeAll(std::span<const std::byte> data) override;
  // Sends close_notify, then ends the transport's sending side.
  asio::awaitable<Status> shutdownWrite() override;
  void close() override;

  // The negotiated ALPN protocol, "" when none.
  std::string alpn() const;
  // TLS1_2_VERSION, TLS1_3_VERSION, ...
  int version() const;
  // Ciphertext read from the transport that OpenSSL has not taken yet; all of
  // what is not decrypted when the context has no read-ahead.
  std::span<const std::byte> pendingCiphertext() const;

  // Direct copy, for a flow whose peer stops using TLS after some record.
  // After enableDirectCopy() a read returns at most one record's plaintext,
  // so that the bytes behind a record that ends TLS are never decrypted
  // (the context must have no read-ahead).
  void enableDirectCopy() { oneRecordPerRead_ = true; }
  // Later writes go straight to the transport, without records.
  void detachWrite() { writeDetached_ = true; }
  // Later reads return the plaintext decrypted but unread, then the
  // ciphertext not taken yet, then read the transport directly.
  void detachRead();

 private:
  TlsConn(asio::any_io_executor executor, std::shared_ptr<TlsClientContext> context,
          std::unique_ptr<Conn> inner, SSL* ssl, std::unique_ptr<CipherInput> in,
          std::unique_ptr<CipherOutput> out);
  asio::awaitable<Status> runHandshake();
  // Moves OpenSSL's output to the transport. One flusher at a time: a caller
  // that finds another one running waits for it when wait is set, else leaves
  // the bytes to it.
  asio::awaitable<Status> flush(bool wait);
  // Frees OpenSSL's record buffers when they hold nothing, so that a
  // connection waiting on its transport keeps none. Called before every
  // suspension that follows OpenSSL work.
  void releaseBuffers();
  // Feeds one transport read of up to want bytes into OpenSSL; false at end
  // of stream.
  asio::awaitable<Result<bool>> fill(size_t want);
  Error sslError(std::string_view op);

  std::shared_ptr<TlsClientContext> context_;
  std::unique_ptr<Conn> inner_;
  SSL* ssl_;
  std::unique_ptr<CipherInput> in_;  // read by ssl_ through a source BIO
  std::unique_ptr<CipherOutput> out_;  // written by ssl_ through a sink BIO
  bool flushing_ = false;
  asio::steady_timer flushDone_;
  bool oneRecordPerRead_ = false;
  bool writeDetached_ = false;
  ReadAhead detached_;  // reads after detachRead()
};

}  // namespace corvane::engine
