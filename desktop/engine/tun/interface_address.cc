/*
 * Formats an interface address as text: inet_ntop picks the form by family, followed by "/" and
 * the prefix length.
 */
#include <arpa/inet.h>
#include <sys/socket.h>

#include "engine/tun/interface_address.h"

namespace corvane::engine {

std::string InterfaceAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(prefixLen);
}

}  // namespace corvane::engine
