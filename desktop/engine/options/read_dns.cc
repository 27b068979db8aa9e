#include <array>
#include <charconv>
#include <map>
#include <span>

#include "engine/options/address.h"
#include "engine/options/read.h"

namespace corvane::engine::options {
namespace {

// Maps a name to a numeric rcode. Both tables use this pair, and lookup searches them.
struct NamedCode {
  std::string_view name;
  uint16_t code;
};
constexpr std::array<NamedCode, 6> kRcodeNames = {{{"NOERROR", 0}, {"FORMERR", 1},
                                                    {"SERVFAIL", 2}, {"NXDOMAIN", 3},
                                                    {"NOTIMP", 4}, {"REFUSED", 5}}};
// The legacy "rcode://<name>" servers.
constexpr std::array<NamedCode, 6> kLegacyRcodes = {{{"success", 0}, {"format_error", 1},
                                                     {"server_failure", 2}, {"name_error", 3},
                                                     {"not_implemented", 4}, {"refused", 5}}};

// The search is linear and the match is exact and case-sensitive: "NXDOMAIN" finds 3 in
// kRcodeNames, but "nxdomain" gives nullopt.
std::optional<uint16_t> lookup(std::span<const NamedCode> table, std::string_view name) {
  for (const auto& e : table)
    if (e.name == name) return e.code;
  return std::nullopt;
}

std::vector<Field> addressFields(Reader& r, std::string& server, uint16_t& port) {
  return {key(r, "server", server), key(r, "server_port", port)};
}

Field bindTls(Reader& r, TlsOptions& tls) {
  return Field{"tls", [&r, &tls](const Value& v) { return readTls(r, v, tls); }};
}

// The value must be an object whose member names are hosts. Null members are skipped, the list is
// cleared first and follows the member order, and PathScope makes an address error name its host.
Field bindPredefinedHosts(Reader& r,
                          std::vector<std::pair<std::string, std::vector<IpAddress>>>& out) {
  return Field{"predefined", [&r, &out](const Value& v) -> Status {
                 if (v.kind != Value::Kind::object) return r.fail("expected object, got " +
                                                                  std::string(kindName(v)));
                 out.clear();
                 for (const auto& [name, value] : v.members) {
                   if (value.isNull()) continue;
                   PathScope at(r, name);
                   std::vector<IpAddress> addresses;
                   if (auto s = readListable(r, value, addresses); !s) return s;
                   out.emplace_back(name, std::move(addresses));
                 }
                 return {};
               }};
}

// The caller has already set out.type from readKind. The settings alternative is emplaced before
// its fields are bound, because the fields keep references into it. For example, {"type":"tls"}
// without a server reads successfully but then fails with "missing server address".
Status readNewServer(Reader& r, const Value& v, DnsServer& out) {
  std::vector<Field> fields{knownKey(r, "type"), key(r, "tag", out.tag)};
  const std::string& t = out.type;
  const std::string* server = nullptr;
  if (t == "local") {
    append(fields, dialFields(r, out.settings.emplace<LocalDnsServer>().dial));
  } else if (t == "udp" || t == "tcp") {
    auto& s = out.settings.emplace<PlainDnsServer>();
    append(fields, dialFields(r, s.dial));
    append(fields, addressFields(r, s.server, s.server_port));
    server = &s.server;
  } else if (t == "tls" || t == "quic") {
    auto& s = out.settings.emplace<TlsDnsServer>();
    append(fields, dialFields(r, s.dial));
    append(fields, addressFields(r, s.server, s.server_port));
    fields.push_back(bindTls(r, s.tls));
    server = &s.server;
  } else if (t == "https" || t == "h3") {
    auto& s = out.settings.emplace<HttpsDnsServer>();
    append(fields, dialFields(r, s.dial));
    append(fields, addressFields(r, s.server, s.server_port));
    append(fields, {key(r, "path", s.path), key(r, "headers", s.headers), bindTls(r, s.tls)});
    server = &s.server;
  } else if (t == "fakeip") {
    auto& s = out.settings.emplace<FakeIpDnsServer>();
    // Each range is parsed into a temporary first, so the optional is set only when the read
    // succeeds.
    append(fields, {Field{"inet4_range", [&r, &s](const Value& value) -> Status {
                            AddressPrefix p;
                            if (auto st = read(r, value, p); !st) return st;
                            s.inet4_range = std::move(p);
                            return {};
                          }},
                    Field{"inet6_range", [&r, &s](const Value& value) -> Status {
                            AddressPrefix p;
                            if (auto st = read(r, value, p); !st) return st;
                            s.inet6_range = std::move(p);
                            return {};
                          }}});
  } else if (t == "hosts") {
    auto& s = out.settings.emplace<HostsDnsServer>();
    append(fields, {key(r, "path", s.path), bindPredefinedHosts(r, s.predefined)});
  } else if (t == "dhcp") {
    // dhcp, resolved and tailscale share SystemDnsServer, but each accepts only its own keys.
    auto& s = out.settings.emplace<SystemDnsServer>();
    append(fields, dialFields(r, s.dial));
    fields.push_back(key(r, "interface", s.interface));
  } else if (t == "resolved") {
    auto& s = out.settings.emplace<SystemDnsServer>();
    append(fields, {key(r, "service", s.service),
                    key(r, "accept_default_resolvers", s.accept_default_resolvers)});
  } else if (t == "tailscale") {
    auto& s = out.settings.emplace<SystemDnsServer>();
    append(fields, {key(r, "endpoint", s.endpoint),
                    key(r, "accept_default_resolvers", s.accept_default_resolvers)});
  } else {
    // An unknown type fails before any key of the object is read.
    return r.fail("unknown transport type: " + t);
  }
  if (auto s = readObject(r, v, fields); !s) return s;
  if (server && server->empty()) return r.fail("missing server address");
  return {};
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 literal
// has no port. False when the text is not a usable host.
bool splitHostPort(std::string_view text, std::string& host, std::optional<uint16_t>& port) {
  std::string_view h = text, p;
  if (!text.empty() && text.front() == '[') {
    // "[::1" with no closing bracket fails, and "[]" fails later because its host is empty.
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    h = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      p = rest.substr(1);
      if (p.empty()) return false;
    }
  } else if (size_t colon = text.rfind(':');
             colon != std::string_view::npos && text.find(':') == colon) {
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    if (p.empty()) return false;
  }
  if (h.empty() || h.find_first_of("/?#@ ") != std::string_view::npos) return false;
  if (!p.empty()) {
    unsigned n = 0;
    // The end check rejects trailing text such as "53x", and the bound check rejects "70000".
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (ec != std::errc() || end != p.data() + p.size() || n > 65535) return false;
    port = static_cast<uint16_t>(n);
  }
  host = std::string(h);
  return true;
}

// Holds the legacy keys that have no direct place in DnsServer, until upgradeLegacy turns them
// into dial options and a typed server.
struct LegacyFields {
  std::string address;
  std::string address_resolver;
  DomainStrategy address_strategy = DomainStrategy::as_is;
  nanoseconds address_fallback_delay{0};
  std::string detour;
};

// Rewrites a legacy server into the typed form its address names.
Status upgradeLegacy(Reader& r, const LegacyFields& f, DnsServer& out,
                     std::map<std::string, uint16_t>& rcodeServers) {
  DialOptions dial;
  dial.detour = f.detour;
  dial.fallback_delay = f.address_fallback_delay;
  if (!f.address_resolver.empty())
    dial.domain_resolver = DomainResolver{f.address_resolver, f.address_strategy, false, {}, {}};
  const std::string& a = f.address;
  if (a.empty()) return r.fail("missing address");
  if (a == "local") {
    out.type = "local";
    out.settings = LocalDnsServer{dial};
    return {};
  }
  if (a == "fakeip") {
    out.type = "fakeip";
    // The ranges stay empty here; readDns fills them from dns.fakeip after the section has been
    // read.
    out.settings = FakeIpDnsServer{};
    return {};
  }
  std::string_view scheme, rest = a;
  if (size_t sep = a.find("://"); sep != std::string::npos) {
    scheme = std::string_view(a).substr(0, sep);
    rest = std::string_view(a).substr(sep + 3);
  }
  if (scheme == "rcode") {
    auto code = lookup(kLegacyRcodes, rest);
    if (!code) return r.fail("unknown rcode: " + std::string(rest));
    out.type = "rcode";
    rcodeServers[out.tag] = *code;
    return {};
  }
  if (scheme == "dhcp") {
    out.type = "dhcp";
    SystemDnsServer s;
    s.dial = dial;
    if (rest != "auto") s.interface = std::string(rest);
    out.settings = std::move(s);
    return {};
  }
  std::string_view hostPort = rest, path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    hostPort = rest.substr(0, slash);
    path = rest.substr(slash);
  }
  std::string host;
  std::optional<uint16_t> port;
  if (!splitHostPort(hostPort, host, port)) return r.fail("invalid server address");
  bool pathAllowed = scheme == "https" || scheme == "h3";
  if (!path.empty() && !pathAllowed) return r.fail("invalid server address");
  if (scheme.empty() || scheme == "udp" || scheme == "tcp") {
    out.type = scheme.empty() ? "udp" : std::string(scheme);
    out.settings = PlainDnsServer{dial, host, port.value_or(53)};
  } else if (scheme == "tls" || scheme == "quic") {
    out.type = std::string(scheme);
    out.settings = TlsDnsServer{dial, host, port.value_or(853), TlsOptions{}};
  } else if (pathAllowed) {
    out.type = std::string(scheme);
    HttpsDnsServer s{dial, host, port.value_or(443), "/dns-query", {}, TlsOptions{}};
    if (!path.empty()) s.path = std::string(path);
    out.settings = std::move(s);
  } else {
    return r.fail("unsupported DNS server scheme: " + std::string(scheme));
  }
  return {};
}

Status readLegacyServer(Reader& r, const Value& v, DnsServer& out,
                        std::map<std::string, uint16_t>& rcodeServers) {
  LegacyFields f;
  auto s = readObject(r, v,
                      {key(r, "type", out.type), key(r, "tag", out.tag),
                       key(r, "address", f.address),
                       key(r, "address_resolver", f.address_resolver),
                       key(r, "address_strategy", f.address_strategy),
                       key(r, "address_fallback_delay", f.address_fallback_delay),
                       key(r, "strategy", out.strategy), key(r, "detour", f.detour),
                       key(r, "client_subnet", out.client_subnet)});
  if (!s) return s;
  // legacy and the raw address are kept for the later fake-IP upgrade, and a deprecation note is
  // added for each legacy server read.
  out.legacy = true;
  out.address = f.address;
  r.deprecated("legacy DNS servers", "1.12");
  return upgradeLegacy(r, f, out, rcodeServers);
}

// Picks the action alternative and binds its keys. A missing action means route. "action" is a
// knownKey so that readObject accepts it without reading it again, and an unknown action fails
// before any field is read.
Result<std::vector<Field>> dnsActionFields(Reader& r, const std::string& kind,
                                           DnsRuleAction& action) {
  std::vector<Field> fields{knownKey(r, "action")};
  auto cacheFields = [&r](bool& disable_cache, std::optional<uint32_t>& rewrite_ttl,
                          std::optional<AddressPrefix>& client_subnet) {
    return std::vector<Field>{key(r, "disable_cache", disable_cache),
                              key(r, "rewrite_ttl", rewrite_ttl),
                              key(r, "client_subnet", client_subnet)};
  };
  if (kind.empty() || kind == "route") {
    auto& a = action.emplace<DnsRouteAction>();
    append(fields, {key(r, "server", a.server), key(r, "strategy", a.strategy)});
    append(fields, cacheFields(a.disable_cache, a.rewrite_ttl, a.client_subnet));
  } else if (kind == "route-options") {
    auto& a = action.emplace<DnsRouteOptionsAction>();
    append(fields, cacheFields(a.disable_cache, a.rewrite_ttl, a.client_subnet));
  } else if (kind == "reject") {
    auto& a = action.emplace<DnsRejectAction>();
    append(fields,
           {Field{"method",
                  [&r, &a](const Value& v) -> Status {
                    std::string s;
                    if (auto st = read(r, v, s); !st) return st;
                    // "" and "default" both select default_, "drop" selects drop, and any other
                    // text fails.
                    if (s.empty() || s == "default") a.method = RejectMethod::default_;
                    else if (s == "drop") a.method = RejectMethod::drop;
                    else return r.fail("unknown reject method: " + s);
                    return {};
                  }},
            key(r, "no_drop", a.no_drop)});
  } else if (kind == "predefined") {
    auto& a = action.emplace<DnsPredefinedAction>();
    append(fields, {Field{"rcode",
                          [&r, &a](const Value& v) -> Status {
                            std::string s;
                            if (auto st = read(r, v, s); !st) return st;
                            // The name is looked up in kRcodeNames, so "REFUSED" sets 5.
                            auto code = lookup(kRcodeNames, s);
                            if (!code) return r.fail("unknown rcode: " + s);
                            a.rcode = *code;
                            return {};
                          }},
                    key(r, "answer", a.answer), key(r, "ns", a.ns), key(r, "extra", a.extra)});
  } else {
    return r.fail("unknown DNS rule action: " + kind);
  }
  return fields;
}

Status readDnsRule(Reader& r, const Value& v, DnsRule& out) {
  // The object check comes first, so readKind looks up "action" only in an object.
  if (auto s = expectObject(r, v); !s) return s;
  auto kind = readKind(r, v, "action");
  if (!kind) return kind.error();
  auto fields = dnsActionFields(r, *kind, out.action);
  if (!fields) return fields.error();
  // action_given is true only when "action" was present and not null.
  out.action_given = !kind->empty();
  return readRuleWith(r, v, RulePlace::dns, out.rule, std::move(*fields));
}

// A deprecation note is added only when enabled is true. Each range is set only after it parses.
Status readLegacyFakeIp(Reader& r, const Value& v, LegacyFakeIp& out) {
  auto prefix = [&r](std::string_view name, std::optional<AddressPrefix>& into) {
    return Field{name, [&r, &into](const Value& value) -> Status {
                   AddressPrefix p;
                   if (auto s = read(r, value, p); !s) return s;
                   into = std::move(p);
                   return {};
                 }};
  };
  auto s = readObject(r, v, {key(r, "enabled", out.enabled), prefix("inet4_range", out.inet4_range),
                             prefix("inet6_range", out.inet6_range)});
  if (!s) return s;
  if (out.enabled) r.deprecated("legacy fake-ip options (dns.fakeip)", "1.12");
  return {};
}

}  // namespace

Status readDns(Reader& r, const Value& v, DnsOptions& out) {
  std::map<std::string, uint16_t> rcodeServers;
  auto s = readObject(
      r, v,
      {Field{"servers",
             [&r, &out, &rcodeServers](const Value& value) {
               out.servers.clear();
               rcodeServers.clear();
               return readArray(r, value, [&](const Value& item, size_t i) -> Status {
                 if (auto st = expectObject(r, item); !st) return st;
                 DnsServer server;
                 // position is the array index, including the rcode entries that are dropped, so
                 // servers [udp, rcode, tls] keep positions 0 and 2.
                 server.position = i;
                 auto kind = readKind(r, item, "type");
                 if (!kind) return kind.error();
                 server.type = *kind;
                 Status st = server.type.empty()
                                 ? readLegacyServer(r, item, server, rcodeServers)
                                 : readNewServer(r, item, server);
                 if (!st) return st;
                 // rcode servers do their job only through rcodeServers, since they are never
                 // added to out.servers.
                 if (server.type != "rcode") out.servers.push_back(std::move(server));
                 return {};
               });
             }},
       Field{"rules",
             [&r, &out](const Value& value) {
               // Each rule is read in full before it is appended, so the first bad rule stops the
               // array.
               out.rules.clear();
               return readArray(r, value, [&](const Value& item, size_t) -> Status {
                 DnsRule rule;
                 if (auto st = readDnsRule(r, item, rule); !st) return st;
                 out.rules.push_back(std::move(rule));
                 return {};
               });
             }},
       key(r, "final", out.final), key(r, "strategy", out.strategy),
       key(r, "disable_cache", out.disable_cache), key(r, "disable_expire", out.disable_expire),
       key(r, "independent_cache", out.independent_cache),
       key(r, "cache_capacity", out.cache_capacity),
       key(r, "reverse_mapping", out.reverse_mapping),
       key(r, "client_subnet", out.client_subnet),
       Field{"fakeip",
             [&r, &out](const Value& value) { return readLegacyFakeIp(r, value, out.fakeip); }}});
  if (!s) return s;
  // Legacy upgrades that depend on other keys: fake-IP ranges come from
  // dns.fakeip, and rules routed to an rcode:// server answer that rcode.
  for (auto& server : out.servers)
    if (auto* f = std::get_if<FakeIpDnsServer>(&server.settings); f && server.legacy)
      *f = FakeIpDnsServer{out.fakeip.inet4_range, out.fakeip.inet6_range};
  // For example, with rcodeServers {"block": 3}, a route rule whose server is "block" becomes a
  // predefined action with rcode 3 and empty answer, ns and extra.
  for (auto& rule : out.rules)
    if (auto* a = std::get_if<DnsRouteAction>(&rule.action))
      if (auto it = rcodeServers.find(a->server); it != rcodeServers.end())
        rule.action = DnsPredefinedAction{it->second, {}, {}, {}};
  return {};
}

}  // namespace corvane::engine::options
