// The kill switch's policy: which servers the tunnel configurations name
// (resolved to addresses and port ranges), the tunnel's own prefixes, and the
// nftables ruleset that lets only those, the tunnel and the local network
// through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "corvaned/killswitch.h"

namespace corvane {

// Host name to addresses; replaceable so tests resolve without a network.
using LookupIP = std::function<Result<std::vector<IPAddr>>(std::string_view host)>;

inline constexpr std::chrono::milliseconds kLookupDeadline{4000};

// Asks the system resolver for addresses of both families; gives up after
// deadline (the lookup itself may still finish in the background).
Result<std::vector<IPAddr>> systemLookupIP(std::string_view host,
                                           std::chrono::milliseconds deadline = kLookupDeadline);

// Runs a blocking lookup on its own thread and waits at most deadline for it.
Result<std::vector<IPAddr>> lookupWithDeadline(std::function<Result<std::vector<IPAddr>>()> lookup,
                                               std::string_view host,
                                               std::chrono::milliseconds deadline);

// An address literal as itself, anything else through lookup.
Result<std::vector<IPAddr>> resolveHost(std::string_view host, const LookupIP& lookup);

// "443", "20000-30000" or "20000:30000" (blanks around each number allowed).
struct PortRange {
  uint16_t first = 0;
  uint16_t last = 0;
  bool ok = false;
};
PortRange parsePortRange(std::string_view text);

// The vless and hysteria2 servers of all configurations as sorted, distinct
// address and port-range pairs.
Result<std::vector<NodeAddr>> nodesFromConfigs(const std::vector<std::string>& configs,
                                               const LookupIP& lookup = LookupIP(
                                                   [](std::string_view h) { return systemLookupIP(h); }));

// The distinct networks of the TUN inbounds' addresses, in order of appearance.
std::vector<IPPrefix> tunPrefixes(const std::vector<std::string>& configs);

std::string portSpec(const NodeAddr& node);

// The nftables script that replaces the table "inet corvane_ks" in one step.
std::string nftRuleset(const ksPolicy& policy);

}  // namespace corvane
