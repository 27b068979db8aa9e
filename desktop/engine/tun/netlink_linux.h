// The few route-netlink requests the engine makes: addresses, MTU and state
// of its own device, and the interface of the current default route. No
// child processes: every change is one request with an acknowledgement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/tun/interface_address.h"
#include "engine/tun/unique_fd.h"

namespace corvane::engine {

class RouteNetlink {
 public:
  static Result<RouteNetlink> open();

  // RTM_NEWADDR; IPv6 addresses skip duplicate detection so they are usable at once.
  Status addAddress(int ifindex, const InterfaceAddress& prefix);
  // RTM_NEWLINK on an existing link: the MTU when given, and IFF_UP.
  Status setLink(int ifindex, std::optional<uint32_t> mtu, bool up);
  // The interface index of the main table's default route for family
  // (AF_INET or AF_INET6), the one with the lowest metric.
  Result<int> defaultRouteInterface(int family);

 private:
  explicit RouteNetlink(UniqueFd fd) : fd_(std::move(fd)) {}
  // Sends one request that asks for an acknowledgement and reads it.
  Status acknowledged(std::vector<char> msg, const char* what);

  UniqueFd fd_;
  uint32_t seq_ = 0;
};

// "<what>: <strerror>" in the usual lower-case form.
Error errnoError(const std::string& what, int err);

}  // namespace corvane::engine
