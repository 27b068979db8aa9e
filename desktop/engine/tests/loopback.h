// Sockets on 127.0.0.1 for the engine's tests, on ports the kernel picks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <thread>

namespace corvane::testing {

// A new socket of the given type bound to 127.0.0.1 on a free port, listening
// when it is a stream socket; the port goes to *port. Throws when a step fails.
inline int bindLoopback(uint16_t* port, int type = SOCK_STREAM, int backlog = 16) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) < 0 ||
      (type == SOCK_STREAM && ::listen(fd, backlog) < 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("loopback socket");
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Echoes one datagram back to its sender from a thread of its own; the
// destructor wakes that thread should nothing arrive, and joins it.
class UdpEchoOnce {
 public:
  UdpEchoOnce() : fd_(bindLoopback(&port_, SOCK_DGRAM)) {
    thread_ = std::thread([fd = fd_] {
      char buf[64];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n > 0) ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    });
  }
  ~UdpEchoOnce() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  UdpEchoOnce(const UdpEchoOnce&) = delete;
  UdpEchoOnce& operator=(const UdpEchoOnce&) = delete;

  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
};

}  // namespace corvane::testing
