// What auto_route installs, worked out before anything is touched: the
// routes of the engine's table and the policy rules that send traffic there.
// For each family the device has an address for:
//
//   P    to <device prefix>                      lookup T   (the device's own subnet)
//   P+1  all                                     lookup T, suppress prefix length 0
//   P+2  not dport 53                            lookup main, suppress prefix length 0
//   P+2  iif <device>                            goto P+10  (no second capture)
//   P+3  not iif lo                              lookup T   (forwarded traffic)
//   P+3  from 0.0.0.0 iif lo                     lookup T   (IPv4: before a source is chosen)
//   P+3  from <device prefix> iif lo             lookup T
//   P+4  iif lo                                  lookup T   (IPv6: any other local traffic)
//   P+10 all                                     nop        (end of the block)
//
// With a bypass mark, a first rule "fwmark M goto end" lets the engine's own
// marked sockets skip the block, and every later priority moves up by one.
// strict_route makes a family without a device address unreachable at P,
// after the mark's rule, so the engine's own sockets of that family still go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/stack/address_prefix.h"

namespace corvane::engine::autoroute {

using stack::AddressPrefix;

struct AutoRouteSettings {
  std::string interfaceName;                      // the TUN device
  int interfaceIndex = 0;                         // its index
  std::vector<AddressPrefix> addresses;           // its addresses (inbound address)
  uint32_t table = 2022;                          // iproute2_table_index
  uint32_t rulePriority = 9000;                   // iproute2_rule_index
  bool strictRoute = false;                       // strict_route
  std::vector<AddressPrefix> routeAddress;        // route_address; none = everything
  std::vector<AddressPrefix> routeExcludeAddress; // route_exclude_address
  uint32_t bypassMark = 0;                        // route.default_mark; 0 = no bypass rule
};

struct RuleSpec {
  enum class Action { lookup, jump, nop, unreachable };
  bool v6 = false;
  uint32_t priority = 0;
  Action action = Action::lookup;
  uint32_t table = 0;   // lookup
  uint32_t target = 0;  // jump: the priority jumped to
  std::optional<AddressPrefix> to;
  std::optional<AddressPrefix> from;
  std::string iif;
  bool invert = false;
  std::optional<uint16_t> dport;
  std::optional<uint32_t> suppressPrefixLength;
  uint32_t fwmark = 0;
};

struct RoutePlan {
  std::vector<AddressPrefix> routes;  // each "dev <device>" in the engine's table
  std::vector<RuleSpec> rules;        // in the order they are added
};

RoutePlan planAutoRoute(const AutoRouteSettings& settings);

}  // namespace corvane::engine::autoroute
