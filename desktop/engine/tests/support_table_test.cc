// One-feature documents, one row per field the format documents: each field
// is either built (read and run, nothing noted as ignored), refused by name
// ("unsupported by this engine"), or noted as ignored on purpose
// (observational keys the format lets an engine skip). A change that builds
// or refuses a field flips its row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "engine/engine.h"
#include "engine/options/options.h"

namespace corvane::engine {
namespace {

// Where a row's fragment goes; each slot is the smallest document around it.
enum class Slot {
  // No DNS server is added here; the fragment must carry everything it needs after the direct
  // outbound.
  top,         // top-level keys beside one direct outbound
  // Log fields are read with only a direct outbound beside them.
  log,         // inside "log"
  // The TUN inbound is inbounds[0], so its refusals are named under that path.
  tun,         // inside the TUN inbound
  // The tested outbound is outbounds[0] and the only outbound, with a local DNS server beside it.
  direct,      // inside a direct outbound
  // The vless outbound is listed first, so refusals in this slot, its TLS and its transport begin
  // with outbounds[0].
  vless,       // inside a vless outbound (tag "proxy")
  // TLS rows for vless are refused under outbounds[0].tls.
  vlessTls,    // inside that outbound's enabled "tls"
  transport,   // that outbound's "transport" object (the fragment names its type)
  // Also outbounds[0]; TLS is enabled before the fragment, so hysteria2 fields are read with TLS
  // present.
  hysteria2,   // inside a hysteria2 outbound with TLS
  // This slot refuses several TLS fields that the vless TLS slot builds, such as utls and
  // disable_sni.
  hy2Tls,      // inside its enabled "tls"
  // Tagged "s" so it does not clash with the direct outbound it selects.
  selector,    // inside a selector over "direct"
  // Tagged "u"; its only member is "direct".
  urltest,     // inside a urltest over "direct"
  route,       // inside "route"
  // The rule is route.rules[0]; the fragment supplies its action or outbound.
  rule,        // a route rule (the fragment carries its action)
  // The rule set is route.rule_set[0]; its tag and type come from the fragment.
  ruleSet,     // a route.rule_set entry
  // Fragments here can name "local", as in "final":"local".
  dns,         // inside "dns", beside one local server tagged "local"
  // The fragment is the whole content of the servers list, so a row can close one object and open
  // another with "},{" to add a second server; the legacy address_resolver and rcode rows do this.
  // No "local" server exists in this slot.
  dnsServer,   // a dns.servers entry
  // The rule is dns.rules[0] and can send queries to "local".
  dnsRule,     // a DNS rule (the fragment carries its action or server)
  // This slot and the two after it keep refusals under experimental.* paths.
  cacheFile,   // inside experimental.cache_file
  clashApi,    // inside experimental.clash_api
  experimental // inside "experimental"
};

// built: the document parses and logs no "engine: ignored:" line. refused: parsing fails with
// exactly detail. noted: the document parses and some log line contains detail.
enum class Outcome { built, refused, noted };

struct Row {
  // A label for failure output; a parenthesised suffix keeps apart rows for the same key.
  const char* field;     // the documented field, as the format writes it
  Slot slot;
  std::string fragment;  // JSON members (or one object for list slots)
  Outcome outcome;
  std::string detail;    // refused: the whole error; noted: part of the note
};

// A minimal complete outbound for slots that only need somewhere to route.
const std::string kDirect = R"({"type":"direct","tag":"direct"})";
// Left without its closing brace so a slot can append members and then close it; the vless slot,
// for example, adds "," + f + "}".
const std::string kVlessHead =
    R"({"type":"vless","tag":"proxy","server":"203.0.113.10","server_port":443,)"
    R"("uuid":"21a95e88-77de-4d5c-bb60-582d4a9cc467")";
// Also unclosed; hysteria2 slots append TLS and the fragment before closing it.
const std::string kHy2Head =
    R"({"type":"hysteria2","tag":"proxy","server":"203.0.113.11","server_port":443,"password":"p")";

// Beside the outbound under test: a direct outbound with a dial field (so
// it may be a detour) and a DNS server "local" for resolvers to name.
const std::string kDetourable = R"({"type":"direct","tag":"direct","reuse_addr":true})";
// A member rather than a document, joined with a leading comma.
const std::string kLocalDns = R"("dns":{"servers":[{"type":"local","tag":"local"}]})";

// Returns a whole document with the fragment spliced in as raw text at the slot's place. The
// fragment's JSON is not checked here, so a malformed row fails only when parsed.
std::string document(Slot slot, const std::string& f) {
  // Puts the tested outbound first and the detourable direct one second, then rest, which starts
  // with its own comma. kLocalDns is added unless rest already has a "dns" key, which would
  // otherwise appear twice.
  auto withOutbounds = [](const std::string& first, const std::string& rest = "") {
    std::string dns = rest.find(R"("dns":)") == std::string::npos ? "," + kLocalDns : "";
    return R"({"outbounds":[)" + first + "," + kDetourable + "]" + dns + rest + "}";
  };
  switch (slot) {
    // Top-level rows place their fragment after the outbounds, so it must be a list of members.
    case Slot::top: return R"({"outbounds":[)" + kDirect + "]," + f + "}";
    // log opens the document, before the outbounds.
    case Slot::log: return R"({"log":{)" + f + R"(},"outbounds":[)" + kDirect + "]}";
    case Slot::tun:
      // The address makes the TUN inbound complete on its own.
      return R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"],)" + f +
             R"(}],"outbounds":[)" + kDirect + "]}";
    case Slot::direct:
      // This slot has no kDetourable, so the tested direct outbound is the whole outbound list.
      return R"({"outbounds":[{"type":"direct","tag":"direct",)" + f + "}]," + kLocalDns + "}";
    case Slot::vless: return withOutbounds(kVlessHead + "," + f + "}");
    // enabled comes before the fragment, so every TLS row is read under an enabled block.
    case Slot::vlessTls: return withOutbounds(kVlessHead + R"(,"tls":{"enabled":true,)" + f + "}}");
    // The fragment opens with its own type member.
    case Slot::transport: return withOutbounds(kVlessHead + R"(,"transport":{)" + f + "}}");
    case Slot::hysteria2:
      return withOutbounds(kHy2Head + R"(,"tls":{"enabled":true},)" + f + "}");
    // Both hysteria2 slots start from enabled TLS; here the fragment lands inside that block
    // instead of beside it.
    case Slot::hy2Tls: return withOutbounds(kHy2Head + R"(,"tls":{"enabled":true,)" + f + "}}");
    case Slot::selector:
      // The group points at "direct", which is the detourable outbound withOutbounds appends.
      return withOutbounds(R"({"type":"selector","tag":"s","outbounds":["direct"],)" + f + "}");
    case Slot::urltest:
      return withOutbounds(R"({"type":"urltest","tag":"u","outbounds":["direct"],)" + f + "}");
    // Route slots close the vless head unchanged and put route in rest; local DNS is still added.
    case Slot::route: return withOutbounds(kVlessHead + "}", R"(,"route":{)" + f + "}");
    // The fragment becomes the single route rule, route.rules[0].
    case Slot::rule: return withOutbounds(kVlessHead + "}", R"(,"route":{"rules":[{)" + f + "}]}");
    case Slot::ruleSet:
      // The fragment becomes route.rule_set[0].
      return withOutbounds(kVlessHead + "}", R"(,"route":{"rule_set":[{)" + f + "}]}");
    case Slot::dns:
      // rest carries its own dns key with a local server, so withOutbounds adds none.
      return withOutbounds(kVlessHead + "}",
                           R"(,"dns":{"servers":[{"type":"local","tag":"local"}],)" + f + "}");
    // No server is added; the fragment supplies every server.
    case Slot::dnsServer: return withOutbounds(kVlessHead + "}", R"(,"dns":{"servers":[{)" + f + "}]}");
    case Slot::dnsRule:
      // The local server comes first so rules can name it.
      return withOutbounds(kVlessHead + "}",
                           R"(,"dns":{"servers":[{"type":"local","tag":"local"}],"rules":[{)" + f +
                               "}]}");
    case Slot::cacheFile:
      // Each of the experimental slots fills one member of a single experimental object.
      return withOutbounds(kVlessHead + "}", R"(,"experimental":{"cache_file":{)" + f + "}}");
    case Slot::clashApi:
      return withOutbounds(kVlessHead + "}", R"(,"experimental":{"clash_api":{)" + f + "}}");
    case Slot::experimental:
      return withOutbounds(kVlessHead + "}", R"(,"experimental":{)" + f + "}");
  }
  // Reached only for a value outside the enumerators; it gives the function a return on every
  // path.
  return {};
}

// refusal("route.geoip", "geoip") gives "route.geoip: unsupported by this engine: geoip". Rows
// whose message quotes a value, such as a transport or DNS server type, spell the text out
// instead.
std::string refusal(const std::string& path, const std::string& what) {
  return path + ": unsupported by this engine: " + what;
}

using enum Slot;
using enum Outcome;

// Built once on first call and shared by both tests. Several keys come in pairs that pin a
// boundary: empty endpoints and services build while non-empty ones are refused. Likewise,
// hysteria2 builds fallback_delay 300ms and udp_fragment false, while 100ms and true are refused.
const std::vector<Row>& rows() {
  // The route_address_set rows use the top slot because they also need a rule set tagged x beside
  // their own TUN inbound. The protocol row with "smtp" is refused naming that value, while "tls"
  // in the same list would be accepted.
  static const std::vector<Row> table = {
      // ---- top level
      {"$schema", top, R"("$schema":"https://example.net/schema.json")", built, ""},
      {"endpoints (empty)", top, R"("endpoints":[])", built, ""},
      {"endpoints", top, R"("endpoints":[{"type":"wireguard"}])", refused, refusal("endpoints", "endpoints")},
      {"services (empty)", top, R"("services":[])", built, ""},
      {"services", top, R"("services":[{"type":"resolved"}])", refused, refusal("services", "services")},
      {"ntp.enabled", top, R"("ntp":{"enabled":true,"server":"time.example"})", refused, refusal("ntp.enabled", "ntp")},
      {"certificate", top, R"("certificate":{"store":"mozilla"})", refused, refusal("certificate", "certificate")},
      // ---- log
      {"log.level", log, R"("level":"warn")", built, ""},
      {"log.disabled", log, R"("disabled":true)", built, ""},
      {"log.timestamp", log, R"("timestamp":true)", built, ""},
      {"log.output stderr", log, R"("output":"stderr")", built, ""},
      {"log.output file", log, R"("output":"/var/log/engine.log")", noted, "engine: ignored: log.output"},
      // ---- tun inbound
      {"tag", tun, R"("tag":"tun-in")", built, ""},
      {"interface_name", tun, R"("interface_name":"tun7")", built, ""},
      {"inet4_address", tun, R"("inet4_address":"172.19.0.5/30")", built, ""},
      {"inet6_address", tun, R"("inet6_address":"fdfe:dcba:9876::1/126")", built, ""},
      {"mtu", tun, R"("mtu":1400)", built, ""},
      {"auto_route", tun, R"("auto_route":true)", built, ""},
      {"iproute2_table_index", tun, R"("iproute2_table_index":2100)", built, ""},
      {"iproute2_rule_index", tun, R"("iproute2_rule_index":9100)", built, ""},
      {"strict_route", tun, R"("strict_route":true)", built, ""},
      {"route_address", tun, R"("route_address":["0.0.0.0/1"])", built, ""},
      {"route_exclude_address", tun, R"("route_exclude_address":["192.168.0.0/16"])", built, ""},
      {"inet4_route_address", tun, R"("inet4_route_address":["0.0.0.0/1"])", built, ""},
      {"inet6_route_address", tun, R"("inet6_route_address":["::/1"])", built, ""},
      {"inet4_route_exclude_address", tun, R"("inet4_route_exclude_address":["10.0.0.0/8"])", built, ""},
      {"inet6_route_exclude_address", tun, R"("inet6_route_exclude_address":["fc00::/7"])", built, ""},
      {"route_address_set", top,
       R"("inbounds":[{"type":"tun","address":["172.19.0.1/30"],"route_address_set":["x"]}],)"
       R"("route":{"rule_set":[{"tag":"x","rules":[{"ip_cidr":"198.51.100.0/24"}]}]})",
       refused, refusal("inbounds[0].route_address_set", "route_address_set")},
      {"route_exclude_address_set", top,
       R"("inbounds":[{"type":"tun","address":["172.19.0.1/30"],"route_exclude_address_set":["x"]}],)"
       R"("route":{"rule_set":[{"tag":"x","rules":[{"ip_cidr":"198.51.100.0/24"}]}]})",
       refused, refusal("inbounds[0].route_exclude_address_set", "route_exclude_address_set")},
      {"auto_redirect", tun, R"("auto_redirect":true)", refused, refusal("inbounds[0].auto_redirect", "auto_redirect")},
      {"auto_redirect_input_mark", tun, R"("auto_redirect_input_mark":"0x1")", refused,
       refusal("inbounds[0].auto_redirect_input_mark", "auto_redirect_input_mark")},
      {"auto_redirect_output_mark", tun, R"("auto_redirect_output_mark":"0x1")", refused,
       refusal("inbounds[0].auto_redirect_output_mark", "auto_redirect_output_mark")},
      {"auto_redirect_iproute2_fallback_rule_index", tun, R"("auto_redirect_iproute2_fallback_rule_index":1)",
       refused, refusal("inbounds[0].auto_redirect_iproute2_fallback_rule_index",
                        "auto_redirect_iproute2_fallback_rule_index")},
      {"include_interface", tun, R"("include_interface":["eth0"])", refused,
       refusal("inbounds[0].include_interface", "include_interface")},
      {"exclude_interface", tun, R"("exclude_interface":["eth0"])", refused,
       refusal("inbounds[0].exclude_interface", "exclude_interface")},
      {"include_uid", tun, R"("include_uid":[1000])", refused, refusal("inbounds[0].include_uid", "include_uid")},
      {"exclude_uid", tun, R"("exclude_uid":[1000])", refused, refusal("inbounds[0].exclude_uid", "exclude_uid")},
      {"include_uid_range", tun, R"("include_uid_range":["1000:2000"])", refused,
       refusal("inbounds[0].include_uid_range", "include_uid_range")},
      {"exclude_uid_range", tun, R"("exclude_uid_range":["1000:2000"])", refused,
       refusal("inbounds[0].exclude_uid_range", "exclude_uid_range")},
      {"endpoint_independent_nat", tun, R"("endpoint_independent_nat":true)", built, ""},
      {"udp_timeout", tun, R"("udp_timeout":"10m")", built, ""},
      {"stack", tun, R"("stack":"gvisor")", built, ""},
      {"gso", tun, R"("gso":true)", built, ""},
      {"sniff", tun, R"("sniff":true)", built, ""},
      {"sniff_override_destination", tun, R"("sniff_override_destination":true)", built, ""},
      {"sniff_timeout", tun, R"("sniff_timeout":"500ms")", built, ""},
      {"domain_strategy (inbound)", tun, R"("domain_strategy":"prefer_ipv4")", refused,
       refusal("inbounds[0].domain_strategy", "domain_strategy")},
      {"udp_disable_domain_unmapping (inbound)", tun, R"("udp_disable_domain_unmapping":true)", built, ""},
      {"detour (inbound)", tun, R"("detour":"other")", refused, refusal("inbounds[0].detour", "detour")},
      {"include_android_user", tun, R"("include_android_user":[0])", built, ""},
      {"include_package", tun, R"("include_package":["a"])", built, ""},
      {"exclude_package", tun, R"("exclude_package":["a"])", built, ""},
      {"platform", tun, R"("platform":{"http_proxy":{"enabled":false}})", built, ""},
      {"loopback_address", tun, R"("loopback_address":["10.7.0.1"])", built, ""},
      // ---- dial fields
      {"bind_interface", direct, R"("bind_interface":"eth0")", built, ""},
      {"inet4_bind_address", direct, R"("inet4_bind_address":"192.0.2.2")", built, ""},
      {"inet6_bind_address", direct, R"("inet6_bind_address":"2001:db8::2")", built, ""},
      {"routing_mark", direct, R"("routing_mark":"0x5163")", built, ""},
      {"reuse_addr", direct, R"("reuse_addr":true)", built, ""},
      {"netns", direct, R"("netns":"/run/netns/x")", refused, refusal("outbounds[0].netns", "netns")},
      {"connect_timeout", direct, R"("connect_timeout":"5s")", built, ""},
      {"tcp_fast_open", direct, R"("tcp_fast_open":true)", built, ""},
      {"tcp_multi_path", direct, R"("tcp_multi_path":true)", built, ""},
      {"udp_fragment", direct, R"("udp_fragment":true)", built, ""},
      {"domain_resolver", vless, R"("domain_resolver":"local")", built, ""},
      {"domain_strategy (dial)", direct, R"("domain_strategy":"prefer_ipv6")", built, ""},
      {"fallback_delay", direct, R"("fallback_delay":"100ms")", built, ""},
      {"network_strategy", direct, R"("network_strategy":"hybrid")", built, ""},
      {"network_type", direct, R"("network_type":["wifi"])", built, ""},
      {"fallback_network_type", direct, R"("fallback_network_type":["cellular"])", built, ""},
      {"detour (dial)", vless, R"("detour":"direct")", built, ""},
      // ---- tls
      {"tls.disable_sni", vlessTls, R"("disable_sni":true)", built, ""},
      {"tls.server_name", vlessTls, R"("server_name":"www.example.com")", built, ""},
      {"tls.insecure", vlessTls, R"("insecure":true)", built, ""},
      {"tls.alpn", vlessTls, R"("alpn":["h2","http/1.1"])", built, ""},
      {"tls.min_version", vlessTls, R"("min_version":"1.3")", built, ""},
      {"tls.max_version", vlessTls, R"("max_version":"1.2")", built, ""},
      {"tls.cipher_suites", vlessTls, R"("cipher_suites":["TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"])", built, ""},
      {"tls.certificate", vlessTls, R"("certificate":["-----BEGIN CERTIFICATE-----"])", built, ""},
      {"tls.certificate_path", vlessTls, R"("certificate_path":"ca.pem")", built, ""},
      {"tls.fragment", vlessTls, R"("fragment":true)", built, ""},
      {"tls.fragment_fallback_delay", vlessTls, R"("fragment_fallback_delay":"1s")", built, ""},
      {"tls.record_fragment", vlessTls, R"("record_fragment":true)", built, ""},
      {"tls.ech", vlessTls, R"("ech":{"enabled":true})", refused, refusal("outbounds[0].tls.ech", "ech")},
      {"tls.utls", vlessTls, R"("utls":{"enabled":true,"fingerprint":"safari"})", built, ""},
      {"tls.reality", vlessTls,
       R"("utls":{"enabled":true},"reality":{"enabled":true,"public_key":"MmcY2POwD5FdMejrMVwnonYEKP7ifZBQ0cxdSlbR4n4","short_id":"45d1cfe2"})",
       built, ""},
      // ---- vless
      {"flow", vless, R"("flow":"xtls-rprx-vision","tls":{"enabled":true})", built, ""},
      {"network (vless)", vless, R"("network":"tcp")", built, ""},
      {"packet_encoding", vless, R"("packet_encoding":"packetaddr")", built, ""},
      {"multiplex", vless, R"("multiplex":{"enabled":true,"protocol":"h2mux"})", refused,
       refusal("outbounds[0].multiplex", "multiplex")},
      {"transport http", transport,
       R"("type":"http","host":["a.example"],"path":"/p","method":"PUT","headers":{"X":"1"})", built, ""},
      {"transport http idle_timeout", transport, R"("type":"http","idle_timeout":"30s")", built, ""},
      {"transport http ping_timeout", transport, R"("type":"http","idle_timeout":"30s","ping_timeout":"5s")",
       built, ""},
      {"transport ws", transport,
       R"("type":"ws","path":"/ws","headers":{"Host":"cdn.example"},"early_data_header_name":"Sec-WebSocket-Protocol")",
       built, ""},
      {"transport ws max_early_data", transport, R"("type":"ws","max_early_data":2048)", refused,
       refusal("outbounds[0].transport.max_early_data", "max_early_data")},
      {"transport quic", transport, R"("type":"quic")", refused,
       "outbounds[0].transport.type: unsupported by this engine: transport type \"quic\""},
      {"transport grpc", transport, R"("type":"grpc","service_name":"Tun")", built, ""},
      {"transport grpc idle_timeout", transport, R"("type":"grpc","idle_timeout":"15s")", built, ""},
      {"transport grpc ping_timeout", transport, R"("type":"grpc","idle_timeout":"15s","ping_timeout":"5s")",
       built, ""},
      {"transport grpc permit_without_stream", transport, R"("type":"grpc","permit_without_stream":true)", built,
       ""},
      {"transport httpupgrade", transport, R"("type":"httpupgrade","host":"a.example","path":"/u","headers":{"X":"1"})",
       built, ""},
      // ---- hysteria2
      {"server_ports", hysteria2, R"("server_ports":["20000:30000"])", built, ""},
      {"hop_interval", hysteria2, R"("server_ports":["20000:30000"],"hop_interval":"10s")", built, ""},
      {"up_mbps", hysteria2, R"("up_mbps":50)", built, ""},
      {"down_mbps", hysteria2, R"("down_mbps":200)", built, ""},
      {"obfs", hysteria2, R"("obfs":{"type":"salamander","password":"k"})", built, ""},
      {"network (hysteria2)", hysteria2, R"("network":"udp")", built, ""},
      {"brutal_debug", hysteria2, R"("brutal_debug":true)", built, ""},
      {"routing_mark (hysteria2)", hysteria2, R"("routing_mark":20835)", built, ""},
      {"bind_interface (hysteria2)", hysteria2, R"("bind_interface":"eth0")", built, ""},
      {"connect_timeout (hysteria2)", hysteria2, R"("connect_timeout":"5s")", built, ""},
      {"detour (hysteria2)", hysteria2, R"("detour":"direct")", refused, refusal("outbounds[0].detour", "detour")},
      {"inet4_bind_address (hysteria2)", hysteria2, R"("inet4_bind_address":"192.0.2.2")", built, ""},
      {"inet6_bind_address (hysteria2)", hysteria2, R"("inet6_bind_address":"2001:db8::2")", built, ""},
      {"reuse_addr (hysteria2)", hysteria2, R"("reuse_addr":true)", built, ""},
      {"domain_resolver (hysteria2)", hysteria2, R"("domain_resolver":"local")", built, ""},
      {"domain_strategy (hysteria2)", hysteria2, R"("domain_strategy":"prefer_ipv6")", built, ""},
      {"fallback_delay (hysteria2)", hysteria2, R"("fallback_delay":"100ms")", refused,
       refusal("outbounds[0].fallback_delay", "fallback_delay")},
      {"fallback_delay default (hysteria2)", hysteria2, R"("fallback_delay":"300ms")", built, ""},
      {"netns (hysteria2)", hysteria2, R"("netns":"/run/netns/x")", refused, refusal("outbounds[0].netns", "netns")},
      {"network_strategy (hysteria2)", hysteria2, R"("network_strategy":"hybrid")", built, ""},
      {"tcp_fast_open (hysteria2)", hysteria2, R"("tcp_fast_open":true)", refused,
       refusal("outbounds[0].tcp_fast_open", "tcp_fast_open")},
      {"tcp_multi_path (hysteria2)", hysteria2, R"("tcp_multi_path":true)", refused,
       refusal("outbounds[0].tcp_multi_path", "tcp_multi_path")},
      {"udp_fragment (hysteria2)", hysteria2, R"("udp_fragment":true)", refused,
       refusal("outbounds[0].udp_fragment", "udp_fragment")},
      {"udp_fragment false (hysteria2)", hysteria2, R"("udp_fragment":false)", built, ""},
      {"tls.alpn (hysteria2)", hy2Tls, R"("alpn":["h3"])", built, ""},
      {"tls.utls (hysteria2)", hy2Tls, R"("utls":{"enabled":true})", refused, refusal("outbounds[0].tls.utls", "utls")},
      // REALITY needs uTLS, which QUIC has no use for.
      {"tls.reality (hysteria2)", hy2Tls,
       R"("utls":{"enabled":true},"reality":{"enabled":true,"public_key":"MmcY2POwD5FdMejrMVwnonYEKP7ifZBQ0cxdSlbR4n4"})",
       refused, refusal("outbounds[0].tls.utls", "utls")},
      {"tls.disable_sni (hysteria2)", hy2Tls, R"("disable_sni":true)", refused,
       refusal("outbounds[0].tls.disable_sni", "disable_sni")},
      // ---- direct, selector, urltest
      {"override_address", direct, R"("override_address":"192.0.2.9")", refused,
       refusal("outbounds[0].override_address", "override_address")},
      {"override_port", direct, R"("override_port":8080)", refused, refusal("outbounds[0].override_port", "override_port")},
      {"selector.default", selector, R"("default":"direct")", built, ""},
      {"selector.interrupt_exist_connections", selector, R"("interrupt_exist_connections":true)", built, ""},
      {"urltest.url", urltest, R"("url":"http://www.example.com/generate_204")", built, ""},
      {"urltest.interval", urltest, R"("interval":"1m")", built, ""},
      {"urltest.tolerance", urltest, R"("tolerance":100)", built, ""},
      {"urltest.idle_timeout", urltest, R"("idle_timeout":"10m")", built, ""},
      {"urltest.interrupt_exist_connections", urltest, R"("interrupt_exist_connections":true)", built, ""},
      // ---- route
      {"route.final", route, R"("final":"direct")", built, ""},
      {"route.auto_detect_interface", route, R"("auto_detect_interface":true)", built, ""},
      {"route.default_interface", route, R"("default_interface":"eth0")", built, ""},
      {"route.default_mark", route, R"("default_mark":20835)", built, ""},
      {"route.default_domain_resolver", route, R"("default_domain_resolver":"local")", built, ""},
      {"route.override_android_vpn", route, R"("override_android_vpn":true)", built, ""},
      {"route.default_network_strategy", route, R"("default_network_strategy":"hybrid")", built, ""},
      {"route.default_network_type", route, R"("default_network_type":["wifi"])", built, ""},
      {"route.default_fallback_network_type", route, R"("default_fallback_network_type":["cellular"])", built, ""},
      {"route.default_fallback_delay", route, R"("default_fallback_delay":"300ms")", built, ""},
      {"route.find_process", route, R"("find_process":true)", refused, refusal("route.find_process", "find_process")},
      {"route.geoip", route, R"("geoip":{"path":"geoip.db"})", refused, refusal("route.geoip", "geoip")},
      {"route.geosite", route, R"("geosite":{"path":"geosite.db"})", refused, refusal("route.geosite", "geosite")},
      // ---- route rule match fields
      {"inbound", rule, R"("inbound":["tun-in"],"outbound":"direct")", built, ""},
      {"ip_version", rule, R"("ip_version":6,"outbound":"direct")", built, ""},
      {"network", rule, R"("network":"udp","outbound":"direct")", built, ""},
      {"protocol tls", rule, R"("protocol":"tls","outbound":"direct")", built, ""},
      {"protocol http", rule, R"("protocol":"http","outbound":"direct")", built, ""},
      {"protocol quic", rule, R"("protocol":"quic","outbound":"direct")", built, ""},
      {"protocol dns", rule, R"("protocol":"dns","outbound":"direct")", built, ""},
      {"protocol bittorrent", rule, R"("protocol":"bittorrent","action":"reject")", built, ""},
      {"protocol stun", rule, R"("protocol":"stun","outbound":"direct")", built, ""},
      {"protocol dtls", rule, R"("protocol":"dtls","outbound":"direct")", built, ""},
      {"protocol ssh", rule, R"("protocol":"ssh","outbound":"direct")", built, ""},
      {"protocol rdp", rule, R"("protocol":"rdp","outbound":"direct")", built, ""},
      {"protocol ntp", rule, R"("protocol":"ntp","outbound":"direct")", built, ""},
      {"protocol (no sniffer)", rule, R"("protocol":["tls","smtp"],"outbound":"direct")", refused,
       "route.rules[0].protocol: unsupported by this engine: protocol \"smtp\""},
      {"client", rule, R"("client":["chromium"],"outbound":"direct")", refused, refusal("route.rules[0].client", "client")},
      {"domain", rule, R"("domain":["a.example"],"outbound":"direct")", built, ""},
      {"domain_suffix", rule, R"("domain_suffix":[".example"],"outbound":"direct")", built, ""},
      {"domain_keyword", rule, R"("domain_keyword":["ads"],"outbound":"direct")", built, ""},
      {"domain_regex", rule, R"("domain_regex":["^a[0-9]+\\.example$"],"outbound":"direct")", built, ""},
      {"ip_cidr", rule, R"("ip_cidr":["198.51.100.0/24"],"outbound":"direct")", built, ""},
      {"ip_is_private", rule, R"("ip_is_private":true,"outbound":"direct")", built, ""},
      {"source_ip_cidr", rule, R"("source_ip_cidr":["172.19.0.0/30"],"outbound":"direct")", built, ""},
      {"source_ip_is_private", rule, R"("source_ip_is_private":true,"outbound":"direct")", built, ""},
      {"port", rule, R"("port":[443],"outbound":"direct")", built, ""},
      {"port_range", rule, R"("port_range":["1000:2000"],"outbound":"direct")", built, ""},
      {"source_port", rule, R"("source_port":[5000],"outbound":"direct")", built, ""},
      {"source_port_range", rule, R"("source_port_range":[":100"],"outbound":"direct")", built, ""},
      {"rule_set_ip_cidr_match_source", rule, R"("rule_set_ip_cidr_match_source":true,"outbound":"direct")",
       refused, refusal("route.rules[0].rule_set_ip_cidr_match_source", "rule_set_ip_cidr_match_source")},
      {"clash_mode", rule, R"("clash_mode":"Direct","outbound":"direct")", built, ""},
      {"process_name", rule, R"("process_name":["curl"],"outbound":"direct")", refused,
       refusal("route.rules[0].process_name", "process_name")},
      {"process_path", rule, R"("process_path":["/usr/bin/curl"],"outbound":"direct")", refused,
       refusal("route.rules[0].process_path", "process_path")},
      {"process_path_regex", rule, R"("process_path_regex":["^/usr"],"outbound":"direct")", refused,
       refusal("route.rules[0].process_path_regex", "process_path_regex")},
      {"user", rule, R"("user":["nobody"],"outbound":"direct")", refused, refusal("route.rules[0].user", "user")},
      {"user_id", rule, R"("user_id":[1000],"outbound":"direct")", refused, refusal("route.rules[0].user_id", "user_id")},
      {"auth_user", rule, R"("auth_user":["u"],"outbound":"direct")", built, ""},
      {"package_name", rule, R"("package_name":["p"],"outbound":"direct")", built, ""},
      {"network_type (rule)", rule, R"("network_type":["wifi"],"outbound":"direct")", built, ""},
      {"network_is_expensive", rule, R"("network_is_expensive":true,"outbound":"direct")", built, ""},
      {"network_is_constrained", rule, R"("network_is_constrained":true,"outbound":"direct")", built, ""},
      {"wifi_ssid", rule, R"("wifi_ssid":["s"],"outbound":"direct")", built, ""},
      {"wifi_bssid", rule, R"("wifi_bssid":["b"],"outbound":"direct")", built, ""},
      {"geosite", rule, R"("geosite":["ru"],"outbound":"direct")", refused, refusal("route.rules[0].geosite", "geosite")},
      {"geoip", rule, R"("geoip":["ru"],"outbound":"direct")", refused, refusal("route.rules[0].geoip", "geoip")},
      {"source_geoip", rule, R"("source_geoip":["ru"],"outbound":"direct")", refused,
       refusal("route.rules[0].source_geoip", "source_geoip")},
      {"invert", rule, R"("invert":true,"port":[80],"outbound":"direct")", built, ""},
      {"logical rule", rule,
       R"("type":"logical","mode":"or","rules":[{"port":[80]},{"domain":["a.example"]}],"outbound":"direct")",
       built, ""},
      // ---- route actions
      {"action route", rule, R"("action":"route","outbound":"direct")", built, ""},
      {"action reject method", rule, R"("action":"reject","method":"drop")", built, ""},
      {"action reject no_drop", rule, R"("action":"reject","no_drop":true)", built, ""},
      {"action hijack-dns", rule, R"("protocol":"dns","action":"hijack-dns")", built, ""},
      {"action sniff sniffer", rule, R"("action":"sniff","sniffer":["tls","bittorrent","rdp"])", built, ""},
      {"action sniff timeout", rule, R"("action":"sniff","timeout":"1s")", built, ""},
      {"action resolve", rule, R"("action":"resolve","server":"local","strategy":"prefer_ipv4")", built, ""},
      {"action resolve client_subnet", rule, R"("action":"resolve","client_subnet":"198.51.100.0/24")", built, ""},
      {"action route-options", rule, R"("action":"route-options","udp_timeout":"1m")", built, ""},
      {"action direct", rule, R"("action":"direct")", refused,
       "route.rules[0].action: unsupported by this engine: rule action \"direct\""},
      {"route override_address", rule, R"("outbound":"direct","override_address":"192.0.2.9")", built, ""},
      {"route override_port", rule, R"("outbound":"direct","override_port":8080)", built, ""},
      {"route udp_timeout", rule, R"("outbound":"direct","udp_timeout":"1m")", built, ""},
      {"route udp_connect", rule, R"("outbound":"direct","udp_connect":true)", built, ""},
      {"route udp_disable_domain_unmapping", rule, R"("outbound":"direct","udp_disable_domain_unmapping":true)", noted,
       "engine: ignored: route.rules[0].udp_disable_domain_unmapping"},
      {"route tls_fragment", rule, R"("outbound":"direct","tls_fragment":true)", built, ""},
      {"route tls_fragment_fallback_delay", rule, R"("outbound":"direct","tls_fragment_fallback_delay":"1s")", built, ""},
      {"route tls_record_fragment", rule, R"("outbound":"direct","tls_record_fragment":true)", built, ""},
      {"route fallback_delay", rule, R"("outbound":"direct","fallback_delay":"1s")", built, ""},
      {"route network_strategy", rule, R"("outbound":"direct","network_strategy":"hybrid")", noted,
       "engine: ignored: route.rules[0].network_strategy"},
      // a rule's network_type is the match item of that name
      {"route network_type", rule, R"("outbound":"direct","network_type":["wifi"])", built, ""},
      {"route fallback_network_type", rule, R"("outbound":"direct","fallback_network_type":["wifi"])", noted,
       "engine: ignored: route.rules[0].fallback_network_type"},
      {"route-options override_address", rule, R"("action":"route-options","override_address":"a.example","override_port":53)",
       built, ""},
      {"route-options tls fragments", rule,
       R"("action":"route-options","tls_fragment":true,"tls_record_fragment":true,"tls_fragment_fallback_delay":"10ms")", built, ""},
      {"route-options network_strategy", rule, R"("action":"route-options","network_strategy":"fallback")", noted,
       "engine: ignored: route.rules[0].network_strategy"},
      // ---- rule sets
      {"rule_set inline", ruleSet, R"("type":"inline","tag":"i","rules":[{"domain":"a.example"}])", built, ""},
      {"rule_set local source", ruleSet, R"("type":"local","tag":"l","format":"source","path":"rule-sets/l.json")",
       built, ""},
      {"rule_set local binary", ruleSet, R"("type":"local","tag":"l","path":"rule-sets/l.srs")", built, ""},
      {"rule_set remote", ruleSet,
       R"("type":"remote","tag":"r","url":"https://rules.example.net/r.srs","download_detour":"direct","update_interval":"12h")",
       built, ""},
      // ---- dns
      {"dns.final", dns, R"("final":"local")", built, ""},
      {"dns.strategy", dns, R"("strategy":"ipv4_only")", built, ""},
      {"dns.disable_cache", dns, R"("disable_cache":true)", built, ""},
      {"dns.disable_expire", dns, R"("disable_expire":true)", built, ""},
      {"dns.independent_cache", dns, R"("independent_cache":true)", built, ""},
      {"dns.cache_capacity", dns, R"("cache_capacity":4096)", built, ""},
      {"dns.reverse_mapping", dns, R"("reverse_mapping":true)", refused, refusal("dns.reverse_mapping", "reverse_mapping")},
      {"dns.client_subnet", dns, R"("client_subnet":"198.51.100.0/24")", built, ""},
      {"dns.fakeip", dns, R"("fakeip":{"enabled":true,"inet4_range":"198.18.0.0/15"})", refused,
       refusal("dns.fakeip", "fakeip")},
      {"dns server local", dnsServer, R"("type":"local","tag":"l")", built, ""},
      {"dns server udp", dnsServer, R"("type":"udp","tag":"u","server":"192.0.2.53","server_port":5353)", built, ""},
      {"dns server tcp", dnsServer, R"("type":"tcp","tag":"t","server":"192.0.2.53")", built, ""},
      {"dns server tls", dnsServer, R"("type":"tls","tag":"t","server":"1.1.1.1","tls":{"server_name":"one.example"})",
       built, ""},
      {"dns server https", dnsServer,
       R"("type":"https","tag":"h","server":"1.1.1.1","path":"/q","headers":{"Accept":"application/dns-message"})",
       built, ""},
      {"dns server detour", dnsServer, R"("type":"udp","tag":"u","server":"192.0.2.53","detour":"proxy")", built, ""},
      {"dns server quic", dnsServer, R"("type":"quic","tag":"q","server":"192.0.2.53")", refused,
       "dns.servers[0].type: unsupported by this engine: DNS server type \"quic\""},
      {"dns server h3", dnsServer, R"("type":"h3","tag":"q","server":"192.0.2.53")", refused,
       "dns.servers[0].type: unsupported by this engine: DNS server type \"h3\""},
      {"dns server fakeip", dnsServer, R"("type":"fakeip","tag":"f","inet4_range":"198.18.0.0/15")", refused,
       "dns.servers[0].type: unsupported by this engine: DNS server type \"fakeip\""},
      {"dns server hosts", dnsServer, R"("type":"hosts","tag":"h","predefined":{"a.example":"192.0.2.1"})", refused,
       "dns.servers[0].type: unsupported by this engine: DNS server type \"hosts\""},
      {"dns server dhcp", dnsServer, R"("type":"dhcp","tag":"d")", refused,
       "dns.servers[0].type: unsupported by this engine: DNS server type \"dhcp\""},
      {"dns server resolved", dnsServer, R"("type":"resolved","tag":"r","service":"s")", refused,
       "dns.servers[0].type: unsupported by this engine: DNS server type \"resolved\""},
      {"dns server tailscale", dnsServer, R"("type":"tailscale","tag":"t","endpoint":"e")", refused,
       "dns.servers[0].type: unsupported by this engine: DNS server type \"tailscale\""},
      {"dns server domain_resolver", dnsServer,
       R"("type":"udp","tag":"u","server":"dns.example","domain_resolver":"u")", built, ""},
      {"dns server netns", dnsServer, R"("type":"udp","tag":"u","server":"192.0.2.53","netns":"/run/netns/x")",
       refused, refusal("dns.servers[0].netns", "netns")},
      {"dns server tls.certificate", dnsServer,
       R"("type":"tls","tag":"t","server":"1.1.1.1","tls":{"certificate_path":"ca.pem"})", built, ""},
      {"legacy address", dnsServer, R"("tag":"l","address":"tls://1.1.1.1")", built, ""},
      {"legacy strategy", dnsServer, R"("tag":"l","address":"192.0.2.53","strategy":"ipv4_only")", built, ""},
      {"legacy detour", dnsServer, R"("tag":"l","address":"192.0.2.53","detour":"direct")", built, ""},
      {"legacy address_resolver", dnsServer,
       R"("tag":"l","address":"tls://dns.example","address_resolver":"l2"},{"tag":"l2","address":"local")", built,
       ""},
      {"legacy address_strategy", dnsServer, R"("tag":"l","address":"192.0.2.53","address_strategy":"ipv4_only")",
       built, ""},
      {"legacy client_subnet", dnsServer, R"("tag":"l","address":"192.0.2.53","client_subnet":"198.51.100.0/24")",
       built, ""},
      {"legacy rcode", dnsServer, R"("tag":"r","address":"rcode://refused"},{"tag":"l","address":"local")", built, ""},
      // ---- dns rules
      {"dns rule outbound", dnsRule, R"("outbound":"any","server":"local")", built, ""},
      {"dns rule query_type", dnsRule, R"("query_type":["A","HTTPS",28],"server":"local")", built, ""},
      {"dns rule route strategy", dnsRule,
       R"("domain":"a.example","server":"local","strategy":"ipv4_only","disable_cache":true,"rewrite_ttl":60)",
       built, ""},
      {"dns rule route client_subnet", dnsRule, R"("domain":"a.example","server":"local","client_subnet":"198.51.100.1")",
       built, ""},
      {"dns rule reject", dnsRule, R"("domain":"a.example","action":"reject","method":"drop")", built, ""},
      {"dns rule reject no_drop", dnsRule, R"("domain":"a.example","action":"reject","no_drop":true)", built, ""},
      {"dns rule route-options", dnsRule, R"("domain":"a.example","action":"route-options","disable_cache":true)",
       refused, "dns.rules[0].action: unsupported by this engine: DNS rule action \"route-options\""},
      {"dns rule predefined", dnsRule, R"("domain":"a.example","action":"predefined","rcode":"NXDOMAIN")", refused,
       "dns.rules[0].action: unsupported by this engine: DNS rule action \"predefined\""},
      {"dns rule ip_cidr", dnsRule, R"("ip_cidr":["198.51.100.0/24"],"server":"local")", refused,
       refusal("dns.rules[0].ip_cidr", "ip_cidr")},
      {"dns rule ip_is_private", dnsRule, R"("ip_is_private":true,"server":"local")", refused,
       refusal("dns.rules[0].ip_is_private", "ip_is_private")},
      {"dns rule rule_set_ip_cidr_accept_empty", dnsRule, R"("rule_set_ip_cidr_accept_empty":true,"server":"local")",
       refused, refusal("dns.rules[0].rule_set_ip_cidr_accept_empty", "rule_set_ip_cidr_accept_empty")},
      {"dns rule ip_accept_any", dnsRule, R"("ip_accept_any":true,"server":"local")", refused,
       refusal("dns.rules[0].ip_accept_any", "ip_accept_any")},
      // ---- experimental
      {"cache_file.enabled", cacheFile, R"("enabled":true)", built, ""},
      {"cache_file.path", cacheFile, R"("enabled":true,"path":"profiles/a.db")", built, ""},
      {"cache_file.cache_id", cacheFile, R"("enabled":true,"cache_id":"a")", built, ""},
      {"cache_file.store_fakeip", cacheFile, R"("enabled":true,"store_fakeip":true)", refused,
       refusal("experimental.cache_file.store_fakeip", "store_fakeip")},
      {"cache_file.store_rdrc", cacheFile, R"("enabled":true,"store_rdrc":true)", refused,
       refusal("experimental.cache_file.store_rdrc", "store_rdrc")},
      {"cache_file.rdrc_timeout", cacheFile, R"("enabled":true,"rdrc_timeout":"1d")", refused,
       refusal("experimental.cache_file.rdrc_timeout", "rdrc_timeout")},
      {"clash_api.external_controller", clashApi, R"("external_controller":"127.0.0.1:9090")", built, ""},
      {"clash_api.default_mode", clashApi, R"("default_mode":"Global")", built, ""},
      {"clash_api.secret", clashApi, R"("secret":"s")", built, ""},
      {"clash_api.access_control_allow_origin", clashApi, R"("access_control_allow_origin":["http://127.0.0.1"])",
       built, ""},
      {"clash_api.access_control_allow_private_network", clashApi, R"("access_control_allow_private_network":true)",
       built, ""},
      {"clash_api.store_selected", clashApi, R"("store_selected":true)", built, ""},
      {"clash_api.external_ui", clashApi, R"("external_ui":"ui")", refused,
       refusal("experimental.clash_api.external_ui", "external_ui")},
      {"v2ray_api", experimental, R"("v2ray_api":{})", refused, refusal("experimental.v2ray_api", "v2ray_api")},
      {"debug", experimental, R"("debug":{"gc_percent":50})", refused, refusal("experimental.debug", "debug")},
  };
  return table;
}

// For each row, the document is parsed with logging captured and then judged by the row's outcome.
TEST(SupportTable, EveryDocumentedFieldIsBuiltOrRefusedByName) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.field);
    // The text is rebuilt per row, so no row's fragment carries into another's document.
    std::string text = document(row.slot, row.fragment);
    std::vector<std::string> lines;
    // The sink captures only the lines parseOptions logs. It is cleared before lines is used, so
    // no later log call reaches a local that will go out of scope.
    setLogSink([&lines](std::string_view line) { lines.emplace_back(line); });
    // Only parsing is checked here: built means parseOptions succeeds.
    auto parsed = parseOptions(text);
    setLogSink({});
    // True when any captured line contains part.
    auto noted = [&](const std::string& part) {
      for (const auto& line : lines)
        if (line.find(part) != std::string::npos) return true;
      return false;
    };
    switch (row.outcome) {
      case Outcome::built:
        // gtest streams the message only on failure, so error() is read only when parsing failed;
        // the document is printed as well.
        EXPECT_TRUE(parsed.ok()) << parsed.error().text << "\n" << text;
        // A built field must also not be dropped with a note.
        EXPECT_FALSE(noted("engine: ignored:"));
        break;
      case Outcome::refused:
        // A document that parses compares as "", so a refused row that starts building fails with
        // an empty actual text.
        EXPECT_EQ(parsed.ok() ? "" : parsed.error().text, row.detail) << text;
        break;
      case Outcome::noted:
        EXPECT_TRUE(parsed.ok()) << parsed.error().text;
        // detail need only be part of the note.
        EXPECT_TRUE(noted(row.detail));
        break;
    }
  }
}

// "unsupported by this engine" names only what the table refuses: no other
// failure of a well-formed document uses the phrase.
TEST(SupportTable, RefusalsNameTheirFieldInTheirPath) {
  for (const Row& row : rows()) {
    // Only refused rows carry an error text to check.
    if (row.outcome != Outcome::refused) continue;
    SCOPED_TRACE(row.field);
    size_t phrase = row.detail.find(": unsupported by this engine: ");
    // Every refused row must use the phrase, so a detail written by hand stays in the format the
    // engine produces.
    ASSERT_NE(phrase, std::string::npos) << row.detail;
    // path is the text before the phrase.
    std::string path = row.detail.substr(0, phrase);
    // 30 is the length of ": unsupported by this engine: ", so what is the text after the phrase.
    std::string what = row.detail.substr(phrase + 30);
    // name is the first word of what: "ech" from "ech", "transport" from the quic transport
    // refusal.
    std::string name = what.substr(0, what.find(' '));
    // last is the path after its final dot, or the whole path: "outbounds[0].tls.ech" gives "ech",
    // and "endpoints" stays "endpoints".
    std::string last = path.substr(path.rfind('.') == std::string::npos ? 0 : path.rfind('.') + 1);
    // Value refusals pass by their quote, since their paths end in "type", "protocol" or "action".
    // The ntp refusal passes by name because its path ends in "enabled".
    EXPECT_TRUE(last == name || what.find('"') != std::string::npos || name == "ntp")
        << "the refusal names the key it is at: " << row.detail;
  }
}

}  // namespace
}  // namespace corvane::engine
