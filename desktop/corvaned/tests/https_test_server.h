// An HTTPS server on loopback with a certificate authority made at test time,
// answering by path so probe tests can pick the server's behaviour:
//   /status/N     status N, empty body (302 carries a Location)
//   /body/N       200 with a body of N bytes
//   /breakoff/N   200 announcing 1 MiB, closes after N bytes
//   /chunked/N    200 with N bytes in chunks
//   /cutoff       200 announcing 64 KiB, stalls after 16 KiB
//   /stall        reads the request and never answers
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvaned/https_client.h"

namespace corvane::testing {

class HttpsTestServer {
 public:
  // Serves on 127.0.0.1 with a certificate for 127.0.0.1 and "probe.test",
  // signed by a fresh authority whose certificate lands in caFile().
  HttpsTestServer();
  ~HttpsTestServer();

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  const std::string& caFile() const { return caFile_; }

  // Requests seen for a path, and connections being served now.
  int requests(const std::string& path);
  int openConnections() const { return open_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  std::string caFile_;
  void* sslCtx_ = nullptr;
  int listenFd_ = -1;
  int stopFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> open_{0};
  std::mutex mu_;
  std::map<std::string, int> requests_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

// A TCP listener on a loopback address that resets every connection it
// accepts, as a server that wants nothing to do with a client does.
class ResettingListener {
 public:
  explicit ResettingListener(const std::string& host = "127.0.0.1");
  ~ResettingListener();

  uint16_t port() const { return port_; }
  int resets() const { return resets_.load(); }

 private:
  int listenFd_ = -1;
  int stopFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> resets_{0};
  std::thread acceptor_;
};

// A loopback port that nobody listens on right now: a connect is refused.
uint16_t closedPort();

// Dials plain TCP on loopback: an IP literal as given, a domain name to
// 127.0.0.1. Every destination asked for is recorded in seen when given.
StreamDialer loopbackDialer(std::shared_ptr<std::vector<engine::Destination>> seen = nullptr);

}  // namespace corvane::testing
