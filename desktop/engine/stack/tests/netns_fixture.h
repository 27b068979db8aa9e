// Test scaffolding for code that needs a real TUN device: the test process
// moves into a network namespace of its own (gone when the process ends, so
// nothing leaks even on a crash), and a TUN device "cvp0" is made there with
// a /30 and a /126 and routes for the documentation prefixes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane::engine::stack::testing {

inline constexpr const char* kTunName = "cvp0";

inline bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Must run before the process starts any thread, which then inherit it.
inline void enterPrivateNetns() {
  static bool entered = false;
  if (entered) return;
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  ASSERT_TRUE(shell("ip link set lo up"));
  entered = true;
}

// Opens the device, gives it 172.19.0.1/30 and fdfe:dcba:9876::1/126 and
// routes 198.51.100.0/24 and 2001:db8::/48 through it. With offloads the
// device carries virtio-net headers and hands over checksums to finish and
// TCP and UDP super-packets. -1 on failure.
inline int createTun(bool offloads = false) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, kTunName, IFNAMSIZ - 1);
  // TUN_F_CSUM | TSO4 | TSO6 | USO4 | USO6
  unsigned long offloadFlags = 0x01 | 0x02 | 0x04 | 0x20 | 0x40;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0 ||
      (offloads && ::ioctl(fd, TUNSETOFFLOAD, offloadFlags) < 0)) {
    ::close(fd);
    return -1;
  }
  std::string dev = kTunName;
  bool ok = shell("ip addr add 172.19.0.1/30 dev " + dev) &&
            shell("ip -6 addr add fdfe:dcba:9876::1/126 dev " + dev + " nodad") &&
            shell("ip link set " + dev + " up") &&
            shell("ip route add 198.51.100.0/24 dev " + dev) &&
            shell("ip -6 route add 2001:db8::/48 dev " + dev);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket address for a literal and port.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline SockAddr sockAddr(const std::string& ip, uint16_t port) {
  SockAddr a;
  if (ip.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
    a.length = sizeof(sockaddr_in);
    a.family = AF_INET;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
    a.length = sizeof(sockaddr_in6);
    a.family = AF_INET6;
  }
  return a;
}

inline bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// A connected TCP socket, or -1 when the connect does not finish in time.
inline int connectTcp(const std::string& ip, uint16_t port,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  SockAddr a = sockAddr(ip, port);
  int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (::connect(fd, a.get(), a.length) < 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until want bytes arrived, the peer closed, or the time ran out.
inline std::string readExactly(int fd, size_t want,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd, left)) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends data on a non-blocking socket while reading what comes back, so an
// echo larger than the socket buffers cannot deadlock; returns what was read.
inline std::string echoRoundTrip(int fd, const std::string& data,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::string got;
  size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) < 0) break;
    if ((p.revents & POLLOUT) && sent < data.size()) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (p.revents & POLLIN) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  return got;
}

}  // namespace corvane::engine::stack::testing
