#include "engine/autoroute/route_plan.h"

#include <algorithm>

#include "engine/autoroute/prefix_cover.h"

namespace corvane::engine::autoroute {
namespace {

constexpr uint32_t kMainTable = 254;
constexpr uint32_t kBlockLength = 10;

AddressPrefix networkOf(const AddressPrefix& p) {
  std::vector<AddressPrefix> one{p};
  return coverPrefixes(one, {}, p.address.is_v6()).front();
}

RuleSpec rule(bool v6, uint32_t priority, RuleSpec::Action action) {
  RuleSpec r;
  r.v6 = v6;
  r.priority = priority;
  r.action = action;
  return r;
}

RuleSpec lookup(bool v6, uint32_t priority, uint32_t table) {
  RuleSpec r = rule(v6, priority, RuleSpec::Action::lookup);
  r.table = table;
  return r;
}

RuleSpec jump(bool v6, uint32_t priority, uint32_t target) {
  RuleSpec r = rule(v6, priority, RuleSpec::Action::jump);
  r.target = target;
  return r;
}

void planFamily(const AutoRouteSettings& s, bool v6, RoutePlan& plan) {
  std::vector<AddressPrefix> own;
  for (const AddressPrefix& a : s.addresses) {
    if (a.address.is_v6() == v6) own.push_back(networkOf(a));
  }
  uint32_t p = s.rulePriority;
  if (own.empty() && !s.strictRoute) return;
  uint32_t end = p + kBlockLength + (s.bypassMark != 0 ? 1 : 0);
  // The end of the block goes in first so that jumps never point at nothing.
  plan.rules.push_back(rule(v6, end, RuleSpec::Action::nop));
  // The engine's own sockets skip the block, the unreachable rule of a family
  // the device cannot carry included: their traffic is the tunnel itself (a
  // server or nameserver of that family), not a leak.
  if (s.bypassMark != 0) {
    RuleSpec bypass = jump(v6, p, end);
    bypass.fwmark = s.bypassMark;
    plan.rules.push_back(bypass);
    ++p;
  }
  if (own.empty()) {
    plan.rules.push_back(rule(v6, p, RuleSpec::Action::unreachable));
    return;
  }
  for (const AddressPrefix& r : coverPrefixes(s.routeAddress, s.routeExcludeAddress, v6)) {
    plan.routes.push_back(r);
  }
  for (const AddressPrefix& a : own) {
    RuleSpec toDevice = lookup(v6, p, s.table);
    toDevice.to = a;
    plan.rules.push_back(toDevice);
  }
  RuleSpec specific = lookup(v6, p + 1, s.table);
  specific.suppressPrefixLength = 0;
  plan.rules.push_back(specific);

  RuleSpec mainExceptDns = lookup(v6, p + 2, kMainTable);
  mainExceptDns.invert = true;
  mainExceptDns.dport = 53;
  mainExceptDns.suppressPrefixLength = 0;
  plan.rules.push_back(mainExceptDns);

  RuleSpec fromDevice = jump(v6, p + 2, end);
  fromDevice.iif = s.interfaceName;
  plan.rules.push_back(fromDevice);

  RuleSpec forwarded = lookup(v6, p + 3, s.table);
  forwarded.iif = "lo";
  forwarded.invert = true;
  plan.rules.push_back(forwarded);

  // IPv4 asks with no source before choosing one. IPv6 checks a rule's source
  // against the source it would pick for the route and skips the rule when
  // they differ, so an unspecified-source rule never matches there; a plain
  // "iif lo" rule after the prefix rules takes all other local traffic.
  if (!v6) {
    RuleSpec unsourced = lookup(v6, p + 3, s.table);
    unsourced.from = AddressPrefix{asio::ip::address_v4(), 32};
    unsourced.iif = "lo";
    plan.rules.push_back(unsourced);
  }
  for (const AddressPrefix& a : own) {
    RuleSpec fromOwn = lookup(v6, p + 3, s.table);
    fromOwn.from = a;
    fromOwn.iif = "lo";
    plan.rules.push_back(fromOwn);
  }
  // The kernel takes "iif lo" and "not iif lo" at one priority for the same rule.
  if (v6) {
    RuleSpec local = lookup(v6, p + 4, s.table);
    local.iif = "lo";
    plan.rules.push_back(local);
  }
}

}  // namespace

RoutePlan planAutoRoute(const AutoRouteSettings& settings) {
  RoutePlan plan;
  planFamily(settings, false, plan);
  planFamily(settings, true, plan);
  return plan;
}

}  // namespace corvane::engine::autoroute
