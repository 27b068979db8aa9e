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

// Host name to addresses, blocking; replaceable so tests resolve without a network.
using LookupIP = std::function<Result<std::vector<IPAddr>>(std::string_view host)>;

// How long a start request waits for all of its node names together.
inline constexpr std::chrono::milliseconds kLookupDeadline{4000};
// Lookups in flight in the whole process, and distinct node names in one request.
inline constexpr size_t kMaxLookups = 8;
// Node address and port-range pairs one policy may hold.
inline constexpr size_t kMaxNodes = 4096;

// Asks the system resolver for addresses of both families; as slow as it is.
Result<std::vector<IPAddr>> systemLookupIP(std::string_view host);

// Looks the hosts up at once, one thread each, and waits at most deadline
// for all of them; a host without an answer by then gets an error. A lookup
// that outlives its caller keeps its place among the kMaxLookups until the
// resolver returns, so slow names cannot pile up threads; when too few
// places are free the whole call fails at once.
Result<std::vector<Result<std::vector<IPAddr>>>> lookupAll(const std::vector<std::string>& hosts,
                                                           const LookupIP& lookup,
                                                           std::chrono::milliseconds deadline);
// Lookups still running, those whose callers gave up included.
size_t lookupsInFlight();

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
// address and port-range pairs. Names are looked up together, within deadline.
Result<std::vector<NodeAddr>> nodesFromConfigs(const std::vector<std::string>& configs,
                                               const LookupIP& lookup = LookupIP(
                                                   [](std::string_view h) { return systemLookupIP(h); }),
                                               std::chrono::milliseconds deadline = kLookupDeadline);

// The distinct networks of the TUN inbounds' addresses, in order of appearance.
std::vector<IPPrefix> tunPrefixes(const std::vector<std::string>& configs);

std::string portSpec(const NodeAddr& node);

// The nftables script that replaces the table "inet corvane_ks" in one step.
std::string nftRuleset(const ksPolicy& policy);

}  // namespace corvane
