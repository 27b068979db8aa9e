/*
 * Reads the route object: its rules, rule sets and route-wide settings. For each rule, the
 * "action" key is read first; actionFields emplaces the matching action variant and returns the
 * fields that action accepts, and readRuleWith reads those together with the rule's match keys.
 * After a rule reads successfully, a rule without an action is reported as deprecated and some
 * override fields are reported as ignored. The removed geoip and geosite objects are only recorded
 * as present.
 */
#include <algorithm>
#include <array>

#include "engine/options/read.h"

namespace corvane::engine::options {
namespace {

// The fixed set of names the sniff action's sniffer key accepts.
constexpr std::array kSniffers = {"http", "tls", "quic", "stun", "dns",
                                  "bittorrent", "dtls", "ssh", "rdp", "ntp"};

// Shared by the route and route-options actions, so both accept exactly the same override keys.
std::vector<Field> overrideFields(Reader& r, RouteOverrides& o) {
  return {key(r, "override_address", o.override_address),
          key(r, "override_port", o.override_port),
          key(r, "network_strategy", o.network_strategy),
          key(r, "network_type", o.network_type),
          key(r, "fallback_network_type", o.fallback_network_type),
          key(r, "fallback_delay", o.fallback_delay),
          key(r, "udp_disable_domain_unmapping", o.udp_disable_domain_unmapping),
          key(r, "udp_connect", o.udp_connect),
          key(r, "udp_timeout", o.udp_timeout),
          key(r, "tls_fragment", o.tls_fragment),
          key(r, "tls_fragment_fallback_delay", o.tls_fragment_fallback_delay),
          key(r, "tls_record_fragment", o.tls_record_fragment)};
}

Field bindRejectMethod(Reader& r, RejectMethod& out) {
  return Field{"method", [&r, &out](const Value& v) -> Status {
                 std::string s;
                 if (auto st = read(r, v, s); !st) return st;
                 // An empty string and "default" give the same method.
                 if (s.empty() || s == "default") out = RejectMethod::default_;
                 else if (s == "drop") out = RejectMethod::drop;
                 else return r.fail("unknown reject method: " + s);
                 return {};
               }};
}

Field bindSniffers(Reader& r, std::vector<std::string>& out) {
  return Field{"sniffer", [&r, &out](const Value& v) -> Status {
                 // Names are checked only after the whole list is read, so the first unknown one
                 // fails, e.g. ["tls", "foo"] fails on "foo" with both already stored in out.
                 if (auto s = readListable(r, v, out); !s) return s;
                 for (const auto& name : out)
                   if (std::find(kSniffers.begin(), kSniffers.end(), name) == kSniffers.end())
                     return r.fail("unknown sniffer: " + name);
                 return {};
               }};
}

// The fields of the rule's action, chosen by its "action" key.
Result<std::vector<Field>> actionFields(Reader& r, const std::string& kind, RuleAction& action) {
  // The action key was already consumed by readKind, so it only needs marking as known.
  std::vector<Field> fields{knownKey(r, "action")};
  // A missing or empty action is read as a route action.
  if (kind.empty() || kind == "route") {
    auto& a = action.emplace<RouteAction>();
    fields.push_back(key(r, "outbound", a.outbound));
    append(fields, overrideFields(r, a.overrides));
  } else if (kind == "route-options") {
    append(fields, overrideFields(r, action.emplace<RouteOptionsAction>().overrides));
  } else if (kind == "reject") {
    auto& a = action.emplace<RejectAction>();
    append(fields, {bindRejectMethod(r, a.method), key(r, "no_drop", a.no_drop)});
  } else if (kind == "hijack-dns") {
    // hijack-dns takes no keys beyond the action key itself.
    action.emplace<HijackDnsAction>();
  } else if (kind == "sniff") {
    auto& a = action.emplace<SniffAction>();
    append(fields, {bindSniffers(r, a.sniffer), key(r, "timeout", a.timeout)});
  } else if (kind == "resolve") {
    auto& a = action.emplace<ResolveAction>();
    append(fields, {key(r, "server", a.server), key(r, "strategy", a.strategy),
                    key(r, "disable_cache", a.disable_cache),
                    key(r, "rewrite_ttl", a.rewrite_ttl),
                    key(r, "client_subnet", a.client_subnet)});
  } else if (kind == "direct") {
    append(fields, dialFields(r, action.emplace<DirectAction>().dial));
  } else {
    return r.fail("unknown rule action: " + kind);
  }
  return fields;
}

// The route-options fields the format leaves to mobile platforms, or that
// mean nothing for a TUN: read, run nowhere, and said so once per rule.
void noteIgnoredOverrides(Reader& r, const RuleAction& action) {
  // o stays null for every other action kind, and then nothing is reported.
  const RouteOverrides* o = nullptr;
  if (auto* route = std::get_if<RouteAction>(&action)) o = &route->overrides;
  if (auto* options = std::get_if<RouteOptionsAction>(&action)) o = &options->overrides;
  if (o == nullptr) return;
  // Each field is reported under the reader's current path, at most once per rule.
  if (!o->network_strategy.empty()) r.ignored(r.path() + ".network_strategy");
  if (!o->fallback_network_type.empty()) r.ignored(r.path() + ".fallback_network_type");
  if (o->udp_disable_domain_unmapping) r.ignored(r.path() + ".udp_disable_domain_unmapping");
}

Status readRouteRule(Reader& r, const Value& v, RouteRule& out) {
  if (auto s = expectObject(r, v); !s) return s;
  auto kind = readKind(r, v, "action");
  if (!kind) return kind.error();
  // The action variant is emplaced here, before the rule body is read, because the returned fields
  // write into it.
  auto fields = actionFields(r, *kind, out.action);
  if (!fields) return fields.error();
  // False for both an absent and an empty action, which are both read as route.
  out.action_given = !kind->empty();
  if (auto s = readRuleWith(r, v, RulePlace::route, out.rule, std::move(*fields)); !s) return s;
  // Raised only after the rule has read successfully.
  if (!out.action_given) r.deprecated("rule without action", "1.11");
  noteIgnoredOverrides(r, out.action);
  return {};
}

// The removed geoip/geosite database objects: known, refused later.
Field bindRemovedDatabase(Reader& r, std::string_view name, bool& given) {
  return Field{name, [&r, &given](const Value& v) -> Status {
                 if (auto s = expectObject(r, v); !s) return s;
                 // The object's members are not read; only the key's presence is recorded.
                 given = true;
                 return {};
               }};
}

}  // namespace

Status readRoute(Reader& r, const Value& v, RouteOptions& out) {
  return readObject(
      r, v,
      {Field{"rules",
             [&r, &out](const Value& value) {
               // Clearing first means a repeated rules key replaces the earlier list instead of
               // adding to it.
               out.rules.clear();
               out.rules.reserve(value.items.size());
               return readArray(r, value, [&](const Value& item, size_t) -> Status {
                 RouteRule rule;
                 // A rule is added only after it reads successfully, so a failing rule never
                 // reaches out.rules.
                 if (auto s = readRouteRule(r, item, rule); !s) return s;
                 out.rules.push_back(std::move(rule));
                 return {};
               });
             }},
       Field{"rule_set",
             [&r, &out](const Value& value) {
               // Like rules, a repeated rule_set key replaces the earlier list.
               out.rule_set.clear();
               return readArray(r, value, [&](const Value& item, size_t) -> Status {
                 RuleSet set;
                 if (auto s = readRuleSet(r, item, set); !s) return s;
                 out.rule_set.push_back(std::move(set));
                 return {};
               });
             }},
       key(r, "final", out.final),
       key(r, "auto_detect_interface", out.auto_detect_interface),
       key(r, "default_interface", out.default_interface),
       markKey(r, "default_mark", out.default_mark),
       Field{"default_domain_resolver",
             [&r, &out](const Value& value) {
               return readDomainResolver(r, value, out.default_domain_resolver);
             }},
       key(r, "find_process", out.find_process),
       key(r, "override_android_vpn", out.override_android_vpn),
       key(r, "default_network_strategy", out.default_network_strategy),
       key(r, "default_network_type", out.default_network_type),
       key(r, "default_fallback_network_type", out.default_fallback_network_type),
       key(r, "default_fallback_delay", out.default_fallback_delay),
       bindRemovedDatabase(r, "geoip", out.geoip_set),
       bindRemovedDatabase(r, "geosite", out.geosite_set)});
}

}  // namespace corvane::engine::options
