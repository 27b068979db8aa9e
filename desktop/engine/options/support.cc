// The support table of this engine release. Each line names a key the format
// defines, below the object it sits in, and says when its value is one this
// release does not run. A key at its default or empty value always passes, so
// documents that spell out defaults keep working. Lines are grouped by the
// release that builds them; a release that lands deletes its lines.
#include "engine/options/support.h"

#include <algorithm>
#include <array>
#include <functional>

#include "common/quote.h"

namespace corvane::engine::options {
namespace {

using std::chrono::milliseconds;

// A key refused by name when set: "unsupported by this engine: <name>". The
// name is the key's last path component unless given.
template <class T>
struct KeyLine {
  std::string_view key;
  bool (*set)(const T&);
  std::string_view name = {};
};

// A value refused by kind: "unsupported by this engine: <field> "<value>"".
// refused returns the offending value, or nothing.
template <class T>
struct ValueLine {
  std::string_view key;
  std::string_view field;
  std::optional<std::string> (*refused)(const T&);
};

std::string joinPath(std::string_view base, std::string_view key) {
  if (base.empty()) return std::string(key);
  return std::string(base) + "." + std::string(key);
}

std::string lastComponent(std::string_view key) {
  size_t dot = key.rfind('.');
  return std::string(dot == std::string_view::npos ? key : key.substr(dot + 1));
}

template <class T, size_t N>
Status applyKeys(const std::array<KeyLine<T>, N>& lines, const T& obj, std::string_view base) {
  for (const auto& line : lines)
    if (line.set(obj))
      return Error{joinPath(base, line.key) + ": " +
                   unsupported(line.name.empty() ? lastComponent(line.key) : line.name)};
  return {};
}

template <class T, size_t N>
Status applyValues(const std::array<ValueLine<T>, N>& lines, const T& obj, std::string_view base) {
  for (const auto& line : lines)
    if (auto value = line.refused(obj))
      return Error{joinPath(base, line.key) + ": " +
                   unsupported(std::string(line.field) + " " + quote(*value))};
  return {};
}

// The protocols the router's sniffers recognise (router/sniffers.cc): every
// sniffer the format names. A rule naming another protocol would never match.
constexpr std::array<std::string_view, 10> kSniffedProtocols = {
    "tls", "http", "quic", "dns", "bittorrent", "stun", "dtls", "ssh", "rdp", "ntp"};

std::optional<std::string> firstUnsniffed(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (std::find(kSniffedProtocols.begin(), kSniffedProtocols.end(), name) ==
        kSniffedProtocols.end())
      return name;
  return std::nullopt;
}

// ---- top level ------------------------------------------------------------

const std::array<KeyLine<Options>, 4> kTop = {{
    // not planned
    {"ntp.enabled", [](const Options& o) { return o.ntp.enabled; }, "ntp"},
    {"certificate",
     [](const Options& o) {
       const auto& c = o.certificate;
       return !c.store.empty() || !c.certificate.empty() || !c.certificate_path.empty() ||
              !c.certificate_directory_path.empty();
     }},
    // never run by this client (the daemon refuses them too)
    {"endpoints", [](const Options& o) { return o.endpoints > 0; }},
    {"services", [](const Options& o) { return o.services > 0; }},
}};

// ---- tun inbound ----------------------------------------------------------

const std::array<KeyLine<TunInbound>, 14> kTun = {{
    // packet path
    {"domain_strategy",
     [](const TunInbound& t) { return t.domain_strategy != DomainStrategy::as_is; }},
    // extras
    {"route_address_set", [](const TunInbound& t) { return !t.route_address_set.empty(); }},
    {"route_exclude_address_set",
     [](const TunInbound& t) { return !t.route_exclude_address_set.empty(); }},
    {"include_interface", [](const TunInbound& t) { return !t.include_interface.empty(); }},
    {"exclude_interface", [](const TunInbound& t) { return !t.exclude_interface.empty(); }},
    {"include_uid", [](const TunInbound& t) { return !t.include_uid.empty(); }},
    {"exclude_uid", [](const TunInbound& t) { return !t.exclude_uid.empty(); }},
    {"include_uid_range", [](const TunInbound& t) { return !t.include_uid_range.empty(); }},
    {"exclude_uid_range", [](const TunInbound& t) { return !t.exclude_uid_range.empty(); }},
    // not planned
    {"auto_redirect", [](const TunInbound& t) { return t.auto_redirect; }},
    {"auto_redirect_input_mark",
     [](const TunInbound& t) { return t.auto_redirect_input_mark != 0x2023; }},
    {"auto_redirect_output_mark",
     [](const TunInbound& t) { return t.auto_redirect_output_mark != 0x2024; }},
    {"auto_redirect_iproute2_fallback_rule_index",
     [](const TunInbound& t) { return t.auto_redirect_iproute2_fallback_rule_index != 32768; }},
    {"detour", [](const TunInbound& t) { return !t.detour.empty(); }},
}};

// ---- outbounds ------------------------------------------------------------

const std::array<KeyLine<DialOptions>, 1> kDial = {{
    // not planned
    {"netns", [](const DialOptions& d) { return !d.netns.empty(); }},
}};

const std::array<KeyLine<DirectOutbound>, 2> kDirect = {{
    // not planned
    {"override_address", [](const DirectOutbound& d) { return !d.override_address.empty(); }},
    {"override_port", [](const DirectOutbound& d) { return d.override_port != 0; }},
}};

const std::array<KeyLine<TlsOptions>, 1> kTls = {{
    // not planned
    {"ech", [](const TlsOptions& t) { return t.ech != EchOptions{}; }},
}};

// uTLS, REALITY and the ClientHello cut into TCP segments or records shape
// the VLESS handshake; QUIC has its own, and the DNS servers' TLS none of them.
const std::array<KeyLine<TlsOptions>, 5> kVlessOnlyTls = {{
    // not planned
    {"utls", [](const TlsOptions& t) { return t.utls.enabled; }},
    {"reality", [](const TlsOptions& t) { return t.reality.enabled; }},
    {"fragment", [](const TlsOptions& t) { return t.fragment; }},
    {"fragment_fallback_delay",
     [](const TlsOptions& t) { return t.fragment_fallback_delay != milliseconds(500); }},
    {"record_fragment", [](const TlsOptions& t) { return t.record_fragment; }},
}};

const std::array<KeyLine<Hysteria2Outbound>, 6> kHysteria2 = {{
    // not planned: the QUIC connection opens its own sockets and names the server itself
    {"detour", [](const Hysteria2Outbound& h) { return !h.dial.detour.empty(); }},
    {"tcp_fast_open", [](const Hysteria2Outbound& h) { return h.dial.tcp_fast_open; }},
    {"tcp_multi_path", [](const Hysteria2Outbound& h) { return h.dial.tcp_multi_path; }},
    // QUIC's path MTU discovery needs the DF bit the option would clear
    {"udp_fragment",
     [](const Hysteria2Outbound& h) { return h.dial.udp_fragment.value_or(false); }},
    // the connection goes to the first address the strategy orders; no race
    // between the families
    {"fallback_delay",
     [](const Hysteria2Outbound& h) {
       auto d = h.dial.fallback_delay;
       return d.count() != 0 && d != milliseconds(300);
     }},
    {"tls.disable_sni", [](const Hysteria2Outbound& h) { return h.tls.disable_sni; }},
}};

const std::array<ValueLine<VlessOutbound>, 1> kVlessValues = {{
    // not planned: the quic transport
    {"transport.type", "transport type",
     [](const VlessOutbound& v) -> std::optional<std::string> {
       if (!v.transport || v.transport->type != "quic") return std::nullopt;
       return v.transport->type;
     }},
}};

const std::array<KeyLine<VlessOutbound>, 2> kVless = {{
    // extras: WebSocket early data
    {"transport.max_early_data",
     [](const VlessOutbound& v) {
       const auto* ws = v.transport ? std::get_if<WsTransport>(&v.transport->settings) : nullptr;
       return ws && ws->max_early_data != 0;
     }},
    // not planned
    {"multiplex", [](const VlessOutbound& v) { return v.multiplex.enabled; }},
}};

// ---- route ----------------------------------------------------------------

const std::array<KeyLine<RuleMatch>, 10> kRuleMatch = {{
    // extras
    {"client", [](const RuleMatch& m) { return !m.client.empty(); }},
    {"rule_set_ip_cidr_match_source",
     [](const RuleMatch& m) { return m.rule_set_ip_cidr_match_source; }},
    // not planned (geoip and geosite were removed from the format)
    {"process_name", [](const RuleMatch& m) { return !m.process_name.empty(); }},
    {"process_path", [](const RuleMatch& m) { return !m.process_path.empty(); }},
    {"process_path_regex", [](const RuleMatch& m) { return !m.process_path_regex.empty(); }},
    {"user", [](const RuleMatch& m) { return !m.user.empty(); }},
    {"user_id", [](const RuleMatch& m) { return !m.user_id.empty(); }},
    {"geosite", [](const RuleMatch& m) { return !m.geosite.empty(); }},
    {"geoip", [](const RuleMatch& m) { return !m.geoip.empty(); }},
    {"source_geoip", [](const RuleMatch& m) { return !m.source_geoip.empty(); }},
}};

const std::array<ValueLine<RuleMatch>, 1> kRuleMatchValues = {{
    // protocols without a sniffer
    {"protocol", "protocol",
     [](const RuleMatch& m) { return firstUnsniffed(m.protocol); }},
}};

const std::array<ValueLine<RouteRule>, 1> kRouteRuleValues = {{
    // not planned: the undocumented direct action
    {"action", "rule action",
     [](const RouteRule& r) -> std::optional<std::string> {
       if (std::holds_alternative<DirectAction>(r.action)) return "direct";
       return std::nullopt;
     }},
}};

const std::array<KeyLine<RouteOptions>, 3> kRoute = {{
    // not planned
    {"find_process", [](const RouteOptions& r) { return r.find_process; }},
    {"geoip", [](const RouteOptions& r) { return r.geoip_set; }},
    {"geosite", [](const RouteOptions& r) { return r.geosite_set; }},
}};

// ---- dns ------------------------------------------------------------------

// DNS server kinds. A legacy server names its kind with "address", so the
// refusal points there instead of at "type".
const std::array<ValueLine<DnsServer>, 1> kDnsServerValues = {{
    // extras: quic, h3, fakeip, hosts; not planned: dhcp, resolved, tailscale
    {"type", "DNS server type",
     [](const DnsServer& s) -> std::optional<std::string> {
       if (s.type == "local" || s.type == "udp" || s.type == "tcp" || s.type == "tls" ||
           s.type == "https")
         return std::nullopt;
       return s.type;
     }},
}};
const std::array<ValueLine<DnsServer>, 1> kLegacyDnsServerValues = {{
    {"address", kDnsServerValues[0].field, kDnsServerValues[0].refused},
}};



// DNS rules: actions and fields beyond route and reject.
const std::array<ValueLine<DnsRule>, 1> kDnsRuleValues = {{
    // extras: route-options and predefined answers
    {"action", "DNS rule action",
     [](const DnsRule& r) -> std::optional<std::string> {
       if (std::holds_alternative<DnsRouteOptionsAction>(r.action)) return "route-options";
       if (std::holds_alternative<DnsPredefinedAction>(r.action)) return "predefined";
       return std::nullopt;
     }},
}};
const std::array<KeyLine<DnsRule>, 4> kDnsRule = {{
    // extras: the filters on answer addresses
    {"ip_cidr", [](const DnsRule& r) { return !r.rule.match.ip_cidr.empty(); }},
    {"ip_is_private", [](const DnsRule& r) { return r.rule.match.ip_is_private; }},
    {"rule_set_ip_cidr_accept_empty",
     [](const DnsRule& r) { return r.rule.match.rule_set_ip_cidr_accept_empty; }},
    {"ip_accept_any", [](const DnsRule& r) { return r.rule.match.ip_accept_any; }},
}};

const std::array<KeyLine<DnsOptions>, 2> kDns = {{
    // extras
    {"reverse_mapping", [](const DnsOptions& d) { return d.reverse_mapping; }},
    {"fakeip", [](const DnsOptions& d) { return d.fakeip.enabled; }},
}};

// ---- experimental ---------------------------------------------------------

const std::array<KeyLine<ExperimentalOptions>, 8> kExperimental = {{
    // not planned: the control interface serves no static dashboard
    {"clash_api.external_ui",
     [](const ExperimentalOptions& e) { return e.clash_api && !e.clash_api->external_ui.empty(); }},
    {"clash_api.external_ui_download_url",
     [](const ExperimentalOptions& e) {
       return e.clash_api && !e.clash_api->external_ui_download_url.empty();
     }},
    {"clash_api.external_ui_download_detour",
     [](const ExperimentalOptions& e) {
       return e.clash_api && !e.clash_api->external_ui_download_detour.empty();
     }},
    // extras
    {"cache_file.store_fakeip",
     [](const ExperimentalOptions& e) { return e.cache_file && e.cache_file->store_fakeip; }},
    {"cache_file.store_rdrc",
     [](const ExperimentalOptions& e) { return e.cache_file && e.cache_file->store_rdrc; }},
    {"cache_file.rdrc_timeout",
     [](const ExperimentalOptions& e) {
       return e.cache_file && e.cache_file->rdrc_timeout != std::chrono::hours(24 * 7);
     }},
    // not planned
    {"v2ray_api", [](const ExperimentalOptions& e) { return e.v2ray_api.has_value(); }},
    {"debug", [](const ExperimentalOptions& e) { return e.debug_set; }},
}};

// Kinds the format defines that this engine does not read at all.
constexpr std::array kUnreadInbounds = {"direct", "mixed", "socks", "http", "shadowsocks",
                                        "vmess", "trojan", "naive", "hysteria", "shadowtls",
                                        "tuic", "hysteria2", "vless", "anytls", "redirect",
                                        "tproxy"};
constexpr std::array kUnreadOutbounds = {"socks", "http", "shadowsocks", "vmess", "trojan",
                                         "wireguard", "hysteria", "tor", "ssh", "shadowtls",
                                         "tuic", "anytls", "dns"};

// ---------------------------------------------------------------------------

Status checkRule(const Rule& rule, const std::string& path) {
  if (rule.kind == RuleKind::match) {
    if (auto s = applyKeys(kRuleMatch, rule.match, path); !s) return s;
    return applyValues(kRuleMatchValues, rule.match, path);
  }
  for (size_t i = 0; i < rule.rules.size(); i++)
    if (auto s = checkRule(rule.rules[i], path + ".rules[" + std::to_string(i) + "]"); !s)
      return s;
  return {};
}

std::string indexed(std::string_view list, size_t i) {
  return std::string(list) + "[" + std::to_string(i) + "]";
}

Status checkTls(const OutboundOptions& out, const std::string& path) {
  if (auto* v = std::get_if<VlessOutbound>(&out.settings))
    return applyKeys(kTls, v->tls, path + ".tls");
  if (auto* h = std::get_if<Hysteria2Outbound>(&out.settings)) {
    if (auto s = applyKeys(kVlessOnlyTls, h->tls, path + ".tls"); !s) return s;
    return applyKeys(kTls, h->tls, path + ".tls");
  }
  return {};
}

Status checkOutbound(const OutboundOptions& out, const std::string& path) {
  if (const DialOptions* dial = dialOptions(out))
    if (auto s = applyKeys(kDial, *dial, path); !s) return s;
  if (auto* d = std::get_if<DirectOutbound>(&out.settings))
    if (auto s = applyKeys(kDirect, *d, path); !s) return s;
  if (auto* v = std::get_if<VlessOutbound>(&out.settings)) {
    if (auto s = applyValues(kVlessValues, *v, path); !s) return s;
    if (auto s = applyKeys(kVless, *v, path); !s) return s;
  }
  if (auto* h = std::get_if<Hysteria2Outbound>(&out.settings))
    if (auto s = applyKeys(kHysteria2, *h, path); !s) return s;
  return checkTls(out, path);
}

Status checkDnsServer(const DnsServer& server) {
  std::string path = indexed("dns.servers", server.position);
  const auto& lines = server.legacy ? kLegacyDnsServerValues : kDnsServerValues;
  if (auto s = applyValues(lines, server, path); !s) return s;
  return std::visit(
      [&path](const auto& settings) -> Status {
        if constexpr (requires { settings.dial; })
          if (auto s = applyKeys(kDial, settings.dial, path); !s) return s;
        if constexpr (requires { settings.tls; }) {
          if (auto s = applyKeys(kVlessOnlyTls, settings.tls, path + ".tls"); !s) return s;
          return applyKeys(kTls, settings.tls, path + ".tls");
        }
        return Status{};
      },
      server.settings);
}

Status checkDns(const DnsOptions& dns) {
  for (const DnsServer& server : dns.servers)
    if (auto s = checkDnsServer(server); !s) return s;
  for (size_t i = 0; i < dns.rules.size(); i++) {
    std::string path = indexed("dns.rules", i);
    if (auto s = checkRule(dns.rules[i].rule, path); !s) return s;
    if (auto s = applyValues(kDnsRuleValues, dns.rules[i], path); !s) return s;
    if (auto s = applyKeys(kDnsRule, dns.rules[i], path); !s) return s;
  }
  return applyKeys(kDns, dns, "dns");
}

Status checkRoute(const RouteOptions& route) {
  for (size_t i = 0; i < route.rules.size(); i++) {
    std::string path = indexed("route.rules", i);
    if (auto s = checkRule(route.rules[i].rule, path); !s) return s;
    if (auto s = applyValues(kRouteRuleValues, route.rules[i], path); !s) return s;
  }
  return applyKeys(kRoute, route, "route");
}

}  // namespace

std::string unsupported(std::string_view what) {
  return "unsupported by this engine: " + std::string(what);
}

bool isUnreadKind(std::string_view category, std::string_view type) {
  auto has = [type](const auto& list) {
    return std::find(list.begin(), list.end(), type) != list.end();
  };
  if (category == "inbound") return has(kUnreadInbounds);
  if (category == "outbound") return has(kUnreadOutbounds);
  return false;
}

Status checkSupport(const Options& o) {
  if (auto s = applyKeys(kTop, o, ""); !s) return s;
  if (o.dns)
    if (auto s = checkDns(*o.dns); !s) return s;
  for (size_t i = 0; i < o.inbounds.size(); i++)
    if (auto s = applyKeys(kTun, o.inbounds[i].tun, indexed("inbounds", i)); !s) return s;
  for (size_t i = 0; i < o.outbounds.size(); i++)
    if (auto s = checkOutbound(o.outbounds[i], indexed("outbounds", i)); !s) return s;
  if (auto s = checkRoute(o.route); !s) return s;
  return applyKeys(kExperimental, o.experimental, "experimental");
}

}  // namespace corvane::engine::options
