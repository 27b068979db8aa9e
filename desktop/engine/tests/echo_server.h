// A TCP echo server on a loopback address of the calling thread's namespace,
// one thread per connection, all stopped and joined by the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/loopback.h"

namespace corvane::testing {

class EchoServer {
 public:
  EchoServer() {
    listen_ = bindLoopback(&port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~EchoServer() {
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_);
  }

  uint16_t port() const { return port_; }
  // The source address of every connection accepted so far.
  std::vector<std::string> peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) return;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      std::lock_guard lock(mu_);
      peers_.push_back(text);
      conns_.push_back(fd);
      workers_.emplace_back([fd] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) {
          // A client may go before its echo: that must fail the send, not
          // raise SIGPIPE in the test process.
          if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
        }
      });
    }
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::string> peers_;
  std::vector<std::thread> workers_;
};

}  // namespace corvane::testing
