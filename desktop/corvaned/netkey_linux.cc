// The network key from the running kernel: the source address it picks for
// an outgoing IPv4 datagram and its routing table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "corvaned/killswitch.h"
#include "corvaned/netkey.h"

namespace corvane {
namespace {

// Connecting a datagram socket sends nothing; it only makes the kernel choose
// the route and the source address. 192.0.2.1 is a documentation address.
// The socket carries the engine's mark, so a running tunnel's routes are
// passed by as they are for the tunnel's own connections: the key names the
// network underneath whether a tunnel runs or not.
std::string outgoingIPv4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  uint32_t mark = kKillSwitchMark;
  (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            local.sin_family == AF_INET;
  ::close(fd);
  if (!ok) return "";
  char text[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return "";
  return text;
}

}  // namespace

std::string defaultGateway() {
  std::ifstream in("/proc/net/route");
  if (!in) return "";
  std::stringstream table;
  table << in.rdbuf();
  return defaultGatewayFrom(table.str());
}

std::string networkKey() {
  std::string local = outgoingIPv4();
  if (local.empty()) return "";
  return networkKeyFrom(local, defaultGateway());
}

}  // namespace corvane
