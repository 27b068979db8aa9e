// Where the TUN device's connections go. The route rules are evaluated in
// order for each TCP connection and each new UDP session: `sniff` actions
// (and the inbound's legacy `sniff`) read the protocol and server name from
// the client's first bytes, `route` picks an outbound, `reject` refuses,
// `hijack-dns` hands the queries to the engine's DNS client, `resolve` looks
// a sniffed name up with it so that later IP rules (and the dial) use its address;
// unmatched traffic goes to the final outbound (`route.final`, else the first).
// `route-options` and the route action's own fields set how the connection is
// dialed and relayed: another destination, UDP expiry and connect, the
// happy-eyeballs delay, and a cut of the client's ClientHello.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dns/dns_client.h"
#include "engine/options/options.h"
#include "engine/outbound/outbound.h"
#include "engine/control/connection_tracker.h"
#include "engine/router/reject_limit.h"
#include "engine/router/rule_match.h"
#include "engine/stack/tun_handler.h"

namespace corvane::engine {

struct RouterSettings {
  std::string inbound;                       // the TUN inbound's tag
  std::vector<RouteRule> rules;              // route.rules
  std::shared_ptr<const RuleSetStore> ruleSets;  // live route.rule_set, for rule_set references
  bool sniff = false;                        // legacy inbound sniff: sniff before the first rule
  bool sniffOverrideDestination = false;     // dial the sniffed name instead of the address
  std::chrono::nanoseconds sniffTimeout = std::chrono::milliseconds(300);  // per sniff
  ClashMode clashMode;                       // the Clash API mode; null without a Clash API
  std::shared_ptr<control::ConnectionTracker> tracker;  // lists the connections; null = none
};

// How long a UDP session may idle by what it carries: 10 s for dns, ntp and
// stun, 30 s for quic and dtls; unsniffed ports 53, 123, 3478 and 443 count as
// those. nullopt: the inbound's udp_timeout.
std::optional<std::chrono::steady_clock::duration> udpTimeoutFor(const std::string& protocol,
                                                                 uint16_t port);

// Lays the route-options of a later action over the earlier ones: each field
// the later one sets replaces the earlier value; fields it leaves at their
// defaults keep what was there.
void mergeRouteOverrides(RouteOverrides& into, const RouteOverrides& later);

class Router : public stack::TunHandler {
 public:
  Router(RouterSettings settings, std::function<Outbound*(std::string_view)> outbound,
         std::function<Outbound*()> finalOutbound, std::shared_ptr<dns::DnsClient> dns);

  asio::awaitable<void> serveTcp(asio::ip::tcp::socket socket, stack::Endpoint source,
                                 stack::Endpoint destination) override;
  asio::awaitable<Result<stack::UdpRoute>> openUdp(stack::Endpoint source,
                                                   stack::Endpoint destination,
                                                   std::span<const uint8_t> first) override;

  // The verdict of the rules for a connection: an outbound, or a refusal.
  struct Verdict {
    Outbound* outbound = nullptr;  // null with reject
    bool reject = false;
    bool drop = false;             // reject method "drop": no reset, no answer
    bool hijackDns = false;        // answered by the DNS client
    const RouteRule* rule = nullptr;  // the rule that decided; null for the final outbound
    RouteOverrides overrides;      // route-options met on the way, merged in rule order
  };
  // sniff runs a sniff action (null: the legacy inbound sniff) and fills c.
  using SniffStep = std::function<asio::awaitable<void>(const SniffAction* action)>;
  asio::awaitable<Verdict> decide(ConnectionInfo& c, const SniffStep& sniff);

 private:
  Destination dialDestination(const ConnectionInfo& c, const RouteOverrides& o) const;
  control::TrackedInfo trackedInfo(const ConnectionInfo& c, const Verdict& v) const;

  RouterSettings settings_;
  std::function<Outbound*(std::string_view)> outbound_;
  std::function<Outbound*()> final_;
  RuleMatcher matcher_;
  std::shared_ptr<dns::DnsClient> dns_;
  RejectLimit rejects_;
};

}  // namespace corvane::engine
