// DNS servers for the tests, on the calling thread's loopback: over TLS or
// HTTPS with the test CA's certificate, or plain over UDP, each answering
// from a function of the query.
#pragma once

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/dns/dns_message.h"
#include "engine/tests/vless_fixture.h"

namespace corvane::testing {

using engine::dns::Bytes;

// The answer to query q: one A record of TTL 60 with address (none for a
// query of another type or without an address).
inline Bytes answerWith(const Bytes& query, std::optional<std::array<uint8_t, 4>> address) {
  auto q = engine::dns::parseQuery(query);
  Bytes a(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(q ? q->end : 12));
  a[2] = 0x81, a[3] = 0x80;
  std::fill(a.begin() + 6, a.begin() + 12, 0);
  if (!q || !address || q->type != engine::dns::kTypeA) return a;
  a[7] = 1;
  a.insert(a.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
  a.insert(a.end(), address->begin(), address->end());
  return a;
}

// How a test server answers a query (the whole message).
using Answerer = std::function<Bytes(const Bytes& query)>;

// Every A query answered with 192.0.2.53.
inline Bytes answerTo(const Bytes& q) { return answerWith(q, std::array<uint8_t, 4>{192, 0, 2, 53}); }

enum class Speaks { dot, doh, doh500 };

// A DNS server on loopback behind TLS with the test CA's certificate: DNS
// over TLS, or DNS over HTTPS answering with Content-Length, or failing
// every request with status 500. It keeps what each request carried.
class SecureDnsServer {
 public:
  SecureDnsServer(const TestCa& ca, Speaks speaks, Answerer answer = answerTo)
      : speaks_(speaks), answer_(std::move(answer)) {
    ::signal(SIGPIPE, SIG_IGN);  // the client may be gone before close_notify goes out
    ctx_ = SSL_CTX_new(TLS_server_method());
    ok_ = SSL_CTX_use_certificate_chain_file(ctx_, ca.cert().c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, ca.key().c_str(), SSL_FILETYPE_PEM) == 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = ok_ && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), len) == 0 && ::listen(fd_, 8) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) == 0;
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SecureDnsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  bool ok() const { return ok_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) speaks_ == Speaks::dot ? serveDot(ssl) : serveDoh(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(c);
    }
  }

  bool readExactly(SSL* ssl, std::string& into, size_t n) {
    while (into.size() < n) {
      char buf[1024];
      int got = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, n - into.size())));
      if (got <= 0) return false;
      into.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  void serveDot(SSL* ssl) {
    std::string framed;
    if (!readExactly(ssl, framed, 2)) return;
    size_t length = static_cast<uint8_t>(framed[0]) << 8 | static_cast<uint8_t>(framed[1]);
    if (!readExactly(ssl, framed, 2 + length)) return;
    keep(framed);
    Bytes a = answer_(Bytes(framed.begin() + 2, framed.end()));
    Bytes out{static_cast<uint8_t>(a.size() >> 8), static_cast<uint8_t>(a.size())};
    out.insert(out.end(), a.begin(), a.end());
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
  }

  void serveDoh(SSL* ssl) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!readExactly(ssl, request, request.size() + 1)) return;
    }
    size_t headEnd = request.find("\r\n\r\n") + 4;
    size_t at = request.find("Content-Length: ");
    if (at == std::string::npos) return;
    size_t length = std::stoul(request.substr(at + 16));
    if (!readExactly(ssl, request, headEnd + length)) return;
    keep(request);
    std::string response;
    if (speaks_ == Speaks::doh500) {
      response = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
    } else {
      Bytes a = answer_(Bytes(request.begin() + static_cast<std::ptrdiff_t>(headEnd), request.end()));
      response = "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " +
                 std::to_string(a.size()) + "\r\n\r\n" + std::string(a.begin(), a.end());
    }
    SSL_write(ssl, response.data(), static_cast<int>(response.size()));
  }

  void keep(std::string request) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
  }

  Speaks speaks_;
  Answerer answer_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};


// A plain DNS server over UDP on 127.0.0.1; it keeps the queries it saw.
class UdpDnsServer {
 public:
  explicit UdpDnsServer(Answerer answer) : answer_(std::move(answer)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), len) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) == 0;
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~UdpDnsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  bool ok() const { return ok_; }
  std::vector<Bytes> queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  void serve() {
    for (;;) {
      uint8_t buf[1500];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0) return;
      if (n < 12) continue;
      Bytes q(buf, buf + n);
      {
        std::lock_guard lock(mu_);
        queries_.push_back(q);
      }
      Bytes a = answer_(q);
      ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  Answerer answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Bytes> queries_;
};

}  // namespace corvane::testing
