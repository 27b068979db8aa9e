/*
 * Rejects a configuration in which a name lookup could depend on itself. It builds a directed
 * graph over outbounds and DNS servers, where an edge means reaching the source needs the target.
 * Edges arise from a group member, a detour, or the DNS server that resolves a host name. Outbound
 * edges come from selector and URL-test members, detours and, for VLESS and Hysteria2 with a named
 * server, the resolving servers. DNS server edges come from their resolver and the outbound they
 * dial through. A depth-first search then reports the first cycle found as a chain of node names.
 */
#include "engine/dns/resolution_cycles.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

#include <asio/ip/address.hpp>

#include "engine/dns/dns_message.h"
#include "engine/router/rule_match.h"

namespace corvane::engine::dns {
namespace {

// Nodes are "outbound <tag>" and "DNS server <tag>".
using Graph = std::map<std::string, std::vector<std::string>>;

std::string outboundNode(const std::string& tag) { return "outbound " + tag; }
std::string serverNode(const std::string& tag) { return "DNS server " + tag; }

// True when host parses as an IPv4 or IPv6 literal, which needs no lookup.
bool isLiteral(const std::string& host) {
  std::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Recursive over nested rules: a rule_set anywhere makes the rule's outcome uncertain at check
// time.
bool usesRuleSets(const Rule& rule) {
  if (!rule.match.rule_set.empty()) return true;
  return std::any_of(rule.rules.begin(), rule.rules.end(), usesRuleSets);
}

// Whether the rule, or any rule nested in it, looks at the destination name or address; with no
// host to test, such a rule cannot be decided.
bool usesDestination(const Rule& rule) {
  const RuleMatch& m = rule.match;
  if (!m.domain.empty() || !m.domain_suffix.empty() || !m.domain_keyword.empty() ||
      !m.domain_regex.empty() || !m.ip_cidr.empty() || m.ip_is_private || !m.rule_set.empty())
    return true;
  return std::any_of(rule.rules.begin(), rule.rules.end(), usesDestination);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Every DNS server the rules could pick for host (empty: any name, as for a
// direct outbound's destinations) looked up for outbound. Rule sets change
// while running, so a rule that uses one may or may not hold.
std::vector<std::string> serversByRules(const DnsOptions& dns, const std::string& finalTag,
                                        const std::string& host, const std::string& outbound,
                                        const ClashMode& clashMode) {
  // One ConnectionInfo serves both query types; only queryType changes between passes.
  RuleMatcher matcher(clashMode);
  ConnectionInfo c;
  c.domain = lower(host);
  c.outbound = outbound;
  std::vector<std::string> out;
  auto add = [&out](const std::string& server) {
    if (std::find(out.begin(), out.end(), server) == out.end()) out.push_back(server);
  };
  // The A and the AAAA question may each meet another rule.
  for (uint16_t type : {kTypeA, kTypeAAAA}) {
    c.queryType = type;
    bool decided = false;
    // Rules are tried in order as at run time; actions other than route and reject are passed
    // over.
    for (const DnsRule& rule : dns.rules) {
      bool reject = std::holds_alternative<DnsRejectAction>(rule.action);
      const auto* route = std::get_if<DnsRouteAction>(&rule.action);
      if (!route && !reject) continue;
      // An uncertain rule adds its server but does not stop the search, so later rules and the
      // final server stay possible.
      bool maybe = usesRuleSets(rule.rule) || (host.empty() && usesDestination(rule.rule));
      if (!maybe && !matcher.matches(rule.rule, c)) continue;
      if (route) add(route->server);
      // A certain match ends the search for this type, and a certain reject adds no server.
      if (!maybe) {
        decided = true;
        break;
      }
    }
    // When no rule surely matched, the final server is reachable too: a single rule-set rule
    // routing to s1 gives {s1, finalTag}.
    if (!decided) add(finalTag);
  }
  return out;
}

}  // namespace

Status checkResolutionCycles(const Options& options, const std::vector<std::string>& tags,
                             const ClashMode& clashMode) {
  // With no DNS servers, lookups have no server to depend on, so there can be no cycle.
  if (!options.dns || options.dns->servers.empty()) return {};
  const DnsOptions& dns = *options.dns;
  // A server without a tag is named by its index, such as "0" for the first.
  auto serverTag = [&](size_t i) {
    return dns.servers[i].tag.empty() ? std::to_string(i) : dns.servers[i].tag;
  };
  std::string finalTag = dns.final.empty() ? serverTag(0) : dns.final;
  // The default outbound is route.final, or the first outbound tag when route.final is empty.
  std::string defaultOutbound =
      options.route.final.empty() && !tags.empty() ? tags.front() : options.route.final;
  const auto& defaultResolver = options.route.default_domain_resolver;

  // The DNS servers that name host for a dialer of outbound with these dial fields.
  auto namedBy = [&](const DialOptions& dial, const std::string& host, const std::string& outbound) {
    std::vector<std::string> nodes;
    // A resolver in the dial fields, or else the route's default, names the host outright; the DNS
    // rules decide only when neither is set.
    const auto& resolver = dial.domain_resolver ? dial.domain_resolver : defaultResolver;
    if (resolver) nodes.push_back(serverNode(resolver->server));
    else
      for (const auto& server : serversByRules(dns, finalTag, host, outbound, clashMode))
        nodes.push_back(serverNode(server));
    return nodes;
  };
  auto outboundIndex = [&](const std::string& tag) {
    // Returns tags.size() for an unknown tag, which the caller checks before indexing.
    return static_cast<size_t>(std::find(tags.begin(), tags.end(), tag) - tags.begin());
  };

  // A direct outbound names only what it is asked to dial, so it has no
  // edges of its own; a DNS server with a host name and no resolver that
  // dials through one gets the edges of that lookup.
  Graph graph;
  // Only outbounds that have a tag at the same index are walked.
  for (size_t i = 0; i < options.outbounds.size() && i < tags.size(); i++) {
    const OutboundOptions& o = options.outbounds[i];
    // operator[] creates the node even when it gets no edges, so the final sweep visits it.
    auto& edges = graph[outboundNode(tags[i])];
    if (auto* s = std::get_if<SelectorOutbound>(&o.settings))
      for (const auto& m : s->outbounds) edges.push_back(outboundNode(m));
    if (auto* u = std::get_if<UrlTestOutbound>(&o.settings))
      for (const auto& m : u->outbounds) edges.push_back(outboundNode(m));
    const DialOptions* dial = dialOptions(o);
    if (!dial) continue;
    // A detour edge takes the place of this outbound's own host-lookup edges.
    if (!dial->detour.empty()) {
      edges.push_back(outboundNode(dial->detour));
      continue;
    }
    std::string host;
    if (auto* v = std::get_if<VlessOutbound>(&o.settings)) host = v->server;
    if (auto* h = std::get_if<Hysteria2Outbound>(&o.settings)) host = h->server;
    // Only VLESS and Hysteria2 server hosts are looked at, and literal addresses need no lookup.
    if (host.empty() || isLiteral(host)) continue;
    for (auto& node : namedBy(*dial, host, tags[i])) edges.push_back(std::move(node));
  }
  for (size_t i = 0; i < dns.servers.size(); i++) {
    const DnsServer& server = dns.servers[i];
    auto& edges = graph[serverNode(serverTag(i))];
    const DialOptions* dial = dialOptions(server);
    if (!dial) continue;
    std::string host;
    if (auto* p = std::get_if<PlainDnsServer>(&server.settings)) host = p->server;
    if (auto* t = std::get_if<TlsDnsServer>(&server.settings)) host = t->server;
    if (auto* h = std::get_if<HttpsDnsServer>(&server.settings)) host = h->server;
    bool named = !host.empty() && !isLiteral(host);
    bool local = std::holds_alternative<LocalDnsServer>(server.settings);
    // The server's resolver names its host, through the detour or not.
    std::optional<std::string> resolver;
    // The default resolver is not applied to the server it names, which would otherwise get an
    // edge to itself.
    if (dial->domain_resolver) resolver = dial->domain_resolver->server;
    else if (defaultResolver && defaultResolver->server != serverTag(i))
      resolver = defaultResolver->server;
    if (named && resolver) edges.push_back(serverNode(*resolver));
    std::string via = dial->detour;
    // A legacy server without a detour dials through the default outbound, unless it is a local
    // server.
    if (via.empty() && server.legacy && !local) via = defaultOutbound;
    if (via.empty()) continue;
    edges.push_back(outboundNode(via));
    size_t at = outboundIndex(via);
    // When the server's host is a name with no resolver and it dials through a direct outbound,
    // that outbound's dialer does the lookup, so its resolver or the DNS rules supply the edges.
    if (named && !resolver && at < options.outbounds.size())
      if (auto* d = std::get_if<DirectOutbound>(&options.outbounds[at].settings))
        for (auto& node : namedBy(d->dial, host, via)) edges.push_back(std::move(node));
  }

  // Three-state depth-first search: active marks nodes on the current path, done marks fully
  // explored ones.
  enum class Mark { none, active, done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::function<Status(const std::string&)> visit = [&](const std::string& node) -> Status {
    // operator[] gives none to unseen nodes, including nodes that appear only as edge targets.
    Mark& mark = marks[node];
    if (mark == Mark::done) return {};
    path.push_back(node);
    // Reaching an active node closes a cycle. The chain runs from that node's place on path to the
    // end, which repeats it, as in outbound a -> DNS server b -> outbound a.
    if (mark == Mark::active) {
      std::string chain;
      for (auto p = std::find(path.begin(), path.end(), node); p != path.end(); ++p)
        chain += (chain.empty() ? "" : " -> ") + *p;
      return Error{"dns: resolution cycle: " + chain};
    }
    mark = Mark::active;
    if (auto it = graph.find(node); it != graph.end())
      for (const auto& next : it->second)
        if (auto s = visit(next); !s) return s;
    // Reached only when no cycle was found below this node.
    marks[node] = Mark::done;
    path.pop_back();
    return {};
  };
  // Outbounds first, in document order, so a chain reads from the outbound.
  for (const auto& tag : tags)
    if (auto s = visit(outboundNode(tag)); !s) return s;
  // Then every node in the graph, so DNS servers that no outbound reaches are checked too.
  for (const auto& [node, edges] : graph)
    if (auto s = visit(node); !s) return s;
  return {};
}

}  // namespace corvane::engine::dns
