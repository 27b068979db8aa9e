// References between sections: tags must be unique and every tag a field
// names must exist. Runs on the fully read document; messages name the object
// that holds the reference.
#include <algorithm>
#include <set>
#include <string>

#include "engine/options/read.h"

namespace corvane::engine::options {
namespace {

using Tags = std::set<std::string, std::less<>>;

// Formats an error as "<path>: <text>", for example "outbounds[2]: outbound not found: proxy".
Error at(const std::string& path, const std::string& text) { return Error{path + ": " + text}; }

std::string indexed(std::string_view list, size_t i) {
  return std::string(list) + "[" + std::to_string(i) + "]";
}

// Looks only at the first outbound with this tag. It is true when that outbound is a direct one
// with default dial options and no override address or port; an unknown tag gives false.
bool isEmptyDirect(const Options& o, std::string_view tag) {
  for (const auto& out : o.outbounds) {
    if (out.tag != tag) continue;
    const auto* d = std::get_if<DirectOutbound>(&out.settings);
    return d && d->dial == DialOptions{} && d->override_address.empty() && d->override_port == 0;
  }
  return false;
}

// Shared by the checks below. checkReferences fills ruleSets and dnsServers and checkOutbounds
// fills outbounds before the inbound, route and DNS checks read them, so the order of the calls
// matters.
struct Context {
  const Options& options;
  Tags outbounds;
  Tags ruleSets;
  Tags dnsServers;
};

// emptyDirectDetourFails rejects a detour to an outbound that isEmptyDirect accepts. Legacy DNS
// servers pass false and may use such a detour.
Status checkDial(const Context& c, const std::string& path, const DialOptions& dial,
                 bool emptyDirectDetourFails) {
  if (!dial.detour.empty()) {
    if (!c.outbounds.count(dial.detour))
      return at(path, "outbound detour not found: " + dial.detour);
    if (emptyDirectDetourFails && isEmptyDirect(c.options, dial.detour))
      return at(path, "detour to an empty direct outbound makes no sense");
  }
  if (dial.domain_resolver && !c.dnsServers.count(dial.domain_resolver->server))
    return at(path, "domain resolver not found: " + dial.domain_resolver->server);
  return {};
}

// Recurses into nested rules, extending the path, for example "route.rules[0].rules[1]".
Status checkRuleSets(const Context& c, const std::string& path, const Rule& rule) {
  for (const auto& tag : rule.match.rule_set)
    if (!c.ruleSets.count(tag)) return at(path, "rule-set not found: " + tag);
  for (size_t i = 0; i < rule.rules.size(); i++)
    if (auto s = checkRuleSets(c, path + ".rules[" + std::to_string(i) + "]", rule.rules[i]); !s)
      return s;
  return {};
}

Status checkOutbounds(Context& c) {
  const auto& outs = c.options.outbounds;
  // All tags are inserted before any reference is checked, so a member or detour may name an
  // outbound later in the list. Empty tags are inserted too, so two untagged outbounds count as
  // duplicates.
  for (size_t i = 0; i < outs.size(); i++)
    if (!c.outbounds.insert(outs[i].tag).second)
      return at(indexed("outbounds", i), "duplicate outbound/endpoint tag: " + outs[i].tag);
  for (size_t i = 0; i < outs.size(); i++) {
    std::string path = indexed("outbounds", i);
    if (const DialOptions* dial = dialOptions(outs[i]))
      if (auto s = checkDial(c, path, *dial, true); !s) return s;
    const std::vector<std::string>* members = nullptr;
    if (auto* g = std::get_if<SelectorOutbound>(&outs[i].settings)) {
      members = &g->outbounds;
      // The default must be one of the group's own members, not merely some outbound.
      if (!g->default_outbound.empty() &&
          std::find(members->begin(), members->end(), g->default_outbound) == members->end())
        return at(path, "default outbound not found: " + g->default_outbound);
    } else if (auto* u = std::get_if<UrlTestOutbound>(&outs[i].settings)) {
      members = &u->outbounds;
    }
    if (members)
      for (const auto& tag : *members)
        if (!c.outbounds.count(tag)) return at(path, "outbound not found: " + tag);
  }
  return {};
}

Status checkInbounds(const Context& c) {
  Tags tags;
  const auto& ins = c.options.inbounds;
  for (size_t i = 0; i < ins.size(); i++) {
    std::string path = indexed("inbounds", i);
    // Untagged inbounds are skipped, so any number of them may have no tag.
    if (!ins[i].tag.empty() && !tags.insert(ins[i].tag).second)
      return at(path, "duplicate inbound tag: " + ins[i].tag);
    for (const auto* sets : {&ins[i].tun.route_address_set, &ins[i].tun.route_exclude_address_set})
      for (const auto& tag : *sets)
        if (!c.ruleSets.count(tag)) {
          // Picks which list's name goes into the message, depending on the set the missing tag
          // came from.
          std::string_view key = sets == &ins[i].tun.route_address_set
                                     ? "route_address_set"
                                     : "route_exclude_address_set";
          return at(path, "parse " + std::string(key) + ": rule-set not found: " + tag);
        }
  }
  return {};
}

Status checkRoute(const Context& c) {
  const RouteOptions& route = c.options.route;
  if (!route.final.empty() && !c.outbounds.count(route.final))
    return at("route", "default outbound not found: " + route.final);
  if (route.default_domain_resolver && !c.dnsServers.count(route.default_domain_resolver->server))
    return at("route", "domain resolver not found: " + route.default_domain_resolver->server);
  for (size_t i = 0; i < route.rule_set.size(); i++)
    if (auto* remote = std::get_if<RemoteRuleSet>(&route.rule_set[i].settings))
      if (!remote->download_detour.empty() && !c.outbounds.count(remote->download_detour))
        return at(indexed("route.rule_set", i),
                  "download detour not found: " + remote->download_detour);
  for (size_t i = 0; i < route.rules.size(); i++) {
    std::string path = indexed("route.rules", i);
    const RouteRule& rule = route.rules[i];
    if (auto s = checkRuleSets(c, path, rule.rule); !s) return s;
    if (auto* a = std::get_if<RouteAction>(&rule.action)) {
      // A route action must name an outbound; an empty one is an error here.
      if (a->outbound.empty()) return at(path, "missing outbound");
      if (!c.outbounds.count(a->outbound)) return at(path, "outbound not found: " + a->outbound);
    } else if (auto* a = std::get_if<ResolveAction>(&rule.action)) {
      // A resolve action with an empty server passes.
      if (!a->server.empty() && !c.dnsServers.count(a->server))
        return at(path, "DNS server not found: " + a->server);
    } else if (auto* a = std::get_if<DirectAction>(&rule.action)) {
      if (auto s = checkDial(c, path, a->dial, true); !s) return s;
    }
  }
  return {};
}

Status checkDns(const Context& c) {
  if (!c.options.dns) return {};
  const DnsOptions& dns = *c.options.dns;
  for (size_t i = 0; i < dns.servers.size(); i++) {
    if (const DialOptions* dial = dialOptions(dns.servers[i]))
      if (auto s = checkDial(c, indexed("dns.servers", dns.servers[i].position), *dial,
                             !dns.servers[i].legacy);
          !s)
        return s;
  }
  for (size_t i = 0; i < dns.rules.size(); i++) {
    std::string path = indexed("dns.rules", i);
    const DnsRule& rule = dns.rules[i];
    if (auto s = checkRuleSets(c, path, rule.rule); !s) return s;
    for (const auto& tag : rule.rule.match.outbound)
      if (tag != "any" && !c.outbounds.count(tag)) return at(path, "outbound not found: " + tag);
    if (auto* a = std::get_if<DnsRouteAction>(&rule.action)) {
      // A DNS route action must name a server; an empty one is an error.
      if (a->server.empty()) return at(path, "missing server");
      if (!c.dnsServers.count(a->server)) return at(path, "DNS server not found: " + a->server);
    }
  }
  if (!dns.final.empty() && !c.dnsServers.count(dns.final))
    return at("dns", "default DNS server not found: " + dns.final);
  return {};
}

}  // namespace

Status checkReferences(const Options& options) {
  // Rule-set and DNS server tags are collected first, because the dial and rule checks that follow
  // look them up.
  Context c{options, {}, {}, {}};
  const auto& sets = options.route.rule_set;
  for (size_t i = 0; i < sets.size(); i++)
    if (!c.ruleSets.insert(sets[i].tag).second)
      return at(indexed("route.rule_set", i), "duplicate rule-set tag: " + sets[i].tag);
  if (options.dns) {
    const auto& servers = options.dns->servers;
    for (size_t i = 0; i < servers.size(); i++)
      if (!servers[i].tag.empty() && !c.dnsServers.insert(servers[i].tag).second)
        return at(indexed("dns.servers", servers[i].position),
                  "duplicate DNS server tag: " + servers[i].tag);
  }
  if (auto s = checkOutbounds(c); !s) return s;
  if (auto s = checkInbounds(c); !s) return s;
  if (auto s = checkRoute(c); !s) return s;
  // The checks stop at the first error, so only one message is returned.
  return checkDns(c);
}

}  // namespace corvane::engine::options
