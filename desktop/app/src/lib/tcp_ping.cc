/*
 * Resolves the host and times a non-blocking TCP connect to the first address with the steady
 * clock. The socket is closed before any result is returned.
 */
#include "lib/tcp_ping.h"

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace corvane::app {
namespace {

// Frees the getaddrinfo list on every return once the unique_ptr owns it.
struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// An immediate success, possible for a local address, counts as reachable without polling.
bool connectWithin(const addrinfo& ai, std::chrono::milliseconds timeout) {
  int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // Rounds up so that 0.3 ms left becomes a 1 ms wait rather than a zero-timeout poll. An
      // interrupted poll retries with the time still left.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, int(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      // A poll timeout loops back, where the remaining time comes out at or below zero and ends
      // the wait.
      if (n == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      // Writability only means the connect finished. SO_ERROR tells success apart from refusal or
      // unreachability.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<uint32_t> tcp_ping(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  // c_str() would cut a name at an embedded NUL, so such a name is refused.
  if (host.find('\0') != std::string::npos) return std::nullopt;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return std::nullopt;
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);

  // The clock starts after resolution, so name lookup time is not counted.
  auto start = std::chrono::steady_clock::now();
  if (!connectWithin(*list, timeout)) return std::nullopt;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // duration_cast truncates, so 12.9 ms reports as 12.
  return uint32_t(elapsed.count());
}

}  // namespace corvane::app
