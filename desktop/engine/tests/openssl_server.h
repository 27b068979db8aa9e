// A TLS server of OpenSSL's on 127.0.0.1 for the engine's tests, with the
// test CA's certificate: each connection, its handshake done, is served on
// the server's thread, one after the other.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "engine/tests/loopback.h"
#include "engine/tests/vless_fixture.h"

namespace corvane::testing {

class OpenSslServer {
 public:
  // serve gets the connection; the server closes it after.
  using Serve = std::function<void(SSL*)>;
  // configure adjusts the context before the first connection (groups,
  // versions); it returns false when a setting is refused.
  OpenSslServer(const TestCa& ca, Serve serve, const std::function<bool(SSL_CTX*)>& configure = {})
      : serve_(std::move(serve)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, ca.cert().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, ca.key().c_str(), SSL_FILETYPE_PEM) != 1 ||
        (configure && !configure(ctx_))) {
      SSL_CTX_free(ctx_);
      throw std::runtime_error("test TLS server settings");
    }
    listen_ = bindLoopback(&port_, SOCK_STREAM, 4);
    thread_ = std::thread([this] {
      for (int fd; (fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) serve_(ssl);
        SSL_free(ssl);
        ::close(fd);
      }
    });
  }
  ~OpenSslServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    SSL_CTX_free(ctx_);
  }
  OpenSslServer(const OpenSslServer&) = delete;
  OpenSslServer& operator=(const OpenSslServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  Serve serve_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace corvane::testing
