// The tunnel configuration document as typed values. parseOptions fills these
// from JSON; every field keeps the format's key name. Defaults below are the
// values a missing key (or JSON null) leaves in place. Deprecated spellings are
// merged into their current field while reading, so consumers see one form.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::engine {

using std::chrono::nanoseconds;

// ---------------------------------------------------------------------------
// Small value types

enum class IpFamily : uint8_t { v4, v6 };

// A parsed IP address; text keeps the spelling from the document for messages.
struct IpAddress {
  IpFamily family = IpFamily::v4;   // address family
  std::array<uint8_t, 16> bytes{};  // network order; IPv4 uses the first 4 bytes
  std::string text;                 // as written in the document
  bool operator==(const IpAddress&) const = default;
};

// An address with a prefix length, e.g. 172.19.0.1/30. Host bits are kept as
// written: a TUN address is an address plus its subnet, not a network.
struct AddressPrefix {
  IpAddress address;   // the address part, host bits unchanged
  uint8_t length = 0;  // prefix length; 32 or 128 for a bare address in rules
  std::string text;    // as written in the document
  bool operator==(const AddressPrefix&) const = default;
};

// Inclusive port range from "a:b", ":b" (from 0) or "a:" (to 65535).
struct PortRange {
  uint16_t first = 0;  // lowest port
  uint16_t last = 0;   // highest port
  bool operator==(const PortRange&) const = default;
};

// Inclusive uid range from "a:b".
struct UidRange {
  uint32_t first = 0;  // lowest uid
  uint32_t last = 0;   // highest uid
  bool operator==(const UidRange&) const = default;
};

enum class Network : uint8_t { tcp, udp };

// How a domain destination is resolved to addresses.
enum class DomainStrategy : uint8_t { as_is, prefer_ipv4, prefer_ipv6, ipv4_only, ipv6_only };

// HTTP header name → values (a single string becomes one value), in document order.
using HttpHeaders = std::vector<std::pair<std::string, std::vector<std::string>>>;

// ---------------------------------------------------------------------------
// log

struct LogOptions {
  bool disabled = false;   // no log output at all; default false
  std::string level;       // trace..panic; empty means trace
  std::string output;      // "", "stderr", "stdout" or a file path; only ""/stderr honoured
  bool timestamp = false;  // time on every line; default false
};

// ---------------------------------------------------------------------------
// Dial fields and DNS resolution of server names

// How a dialer resolves a host name: a DNS server tag plus query options.
struct DomainResolver {
  std::string server;                              // DNS server tag; required
  DomainStrategy strategy = DomainStrategy::as_is;  // address family preference; default as is
  bool disable_cache = false;                      // bypass the DNS cache; default false
  std::optional<uint32_t> rewrite_ttl;             // TTL forced on answers; default unchanged
  std::optional<AddressPrefix> client_subnet;           // EDNS client subnet; default none
  bool operator==(const DomainResolver&) const = default;
};

// Socket options shared by direct, vless, hysteria2 and new-format DNS servers.
struct DialOptions {
  std::string detour;                               // dial through this outbound tag; default none
  std::string bind_interface;                       // SO_BINDTODEVICE; default none
  std::optional<IpAddress> inet4_bind_address;      // IPv4 source address; default any
  std::optional<IpAddress> inet6_bind_address;      // IPv6 source address; default any
  uint32_t routing_mark = 0;                        // SO_MARK; 0 = route.default_mark
  bool reuse_addr = false;                          // SO_REUSEADDR; default false
  std::string netns;                                // network namespace path; default current
  nanoseconds connect_timeout{0};                   // connect limit; 0 = system default
  bool tcp_fast_open = false;                       // TCP Fast Open; default false
  bool tcp_multi_path = false;                      // MPTCP; default false
  std::optional<bool> udp_fragment;                 // allow UDP fragmentation; default per outbound
  std::optional<DomainResolver> domain_resolver;    // resolver for server names; default route's
  DomainStrategy domain_strategy = DomainStrategy::as_is;  // deprecated resolver strategy; as is
  nanoseconds fallback_delay{0};                    // happy-eyeballs delay; 0 = 300ms
  std::string network_strategy;                     // mobile platforms only; ignored
  std::vector<std::string> network_type;            // mobile platforms only; ignored
  std::vector<std::string> fallback_network_type;   // mobile platforms only; ignored
  bool operator==(const DialOptions&) const = default;
};

// ---------------------------------------------------------------------------
// TLS (client side)

struct UtlsOptions {
  bool enabled = false;     // imitate a browser ClientHello; default false
  std::string fingerprint;  // chrome (also when empty), firefox, edge, safari, 360, qq, ios,
                            // android, random, randomized; legacy chrome_* read as chrome
  bool operator==(const UtlsOptions&) const = default;
};

struct RealityOptions {
  bool enabled = false;                     // REALITY handshake; default false
  std::string public_key;                   // server X25519 key, URL-safe base64 without padding
  std::array<uint8_t, 32> public_key_bytes{};  // public_key decoded (set when enabled)
  std::string short_id;                     // hex, up to 16 digits; default empty
  std::vector<uint8_t> short_id_bytes;      // short_id decoded
  bool operator==(const RealityOptions&) const = default;
};

struct EchOptions {
  bool enabled = false;                         // encrypted ClientHello; default false
  std::vector<std::string> config;              // ECH config PEM lines (L); default none
  std::string config_path;                      // ECH config file; default none
  bool pq_signature_schemes_enabled = false;    // deprecated; default false
  bool dynamic_record_sizing_disabled = false;  // deprecated; default false
  bool operator==(const EchOptions&) const = default;
};

struct TlsOptions {
  bool enabled = false;                     // use TLS; default false
  bool disable_sni = false;                 // omit SNI; default false
  std::string server_name;                  // SNI and certificate name; default the server
  bool insecure = false;                    // accept any certificate; default false
  std::vector<std::string> alpn;            // ALPN in preference order (L); default none
  std::string min_version;                  // "1.0".."1.3"; empty = 1.2
  std::string max_version;                  // "1.0".."1.3"; empty = 1.3
  std::vector<std::string> cipher_suites;   // TLS ≤1.2 suites (L); default safe set
  std::vector<std::string> certificate;     // extra trusted PEM (L of lines); default none
  std::string certificate_path;             // extra trusted PEM file; default none
  bool fragment = false;                    // split the ClientHello; default false
  nanoseconds fragment_fallback_delay{std::chrono::milliseconds(500)};  // default 500ms
  bool record_fragment = false;             // split into TLS records; default false
  EchOptions ech;                           // ECH; default off
  UtlsOptions utls;                         // uTLS; default off
  RealityOptions reality;                   // REALITY; default off
  bool operator==(const TlsOptions&) const = default;
};

// The trusted certificates of a tls object as one PEM text; "" when it names
// none and the system store applies.
std::string certificatePem(const TlsOptions& tls);

// ---------------------------------------------------------------------------
// V2Ray-style transports (vless)

struct HttpTransport {
  std::vector<std::string> host;  // Host values, one picked at random (L); default server
  std::string path;               // request path; default "/"
  std::string method;             // request method; default PUT
  HttpHeaders headers;            // extra headers; default none
  nanoseconds idle_timeout{0};    // health check after idle; 0 = off
  nanoseconds ping_timeout{std::chrono::seconds(15)};  // health check limit; default 15s
};

struct WsTransport {
  std::string path;                    // request path; default "/"
  HttpHeaders headers;                 // extra headers; default none
  uint32_t max_early_data = 0;         // early data bytes; 0 = off
  std::string early_data_header_name;  // header carrying early data; empty = in the path
};

struct QuicTransport {};

struct GrpcTransport {
  std::string service_name;             // gRPC service name; default empty
  nanoseconds idle_timeout{0};          // keepalive after idle; 0 = off
  nanoseconds ping_timeout{0};          // keepalive limit; 0 = 20s, gRPC's own default
  bool permit_without_stream = false;   // keepalive without streams; moot: one stream each
};

struct HttpUpgradeTransport {
  std::string host;      // Host header; default the server
  std::string path;      // request path; default "/"
  HttpHeaders headers;   // extra headers; default none
};

struct TransportOptions {
  std::string type;  // "http", "ws", "quic", "grpc" or "httpupgrade"
  std::variant<HttpTransport, WsTransport, QuicTransport, GrpcTransport, HttpUpgradeTransport>
      settings;      // the fields of that type
};

struct BrutalOptions {
  bool enabled = false;   // brutal congestion control; default false
  uint32_t up_mbps = 0;   // upload Mbit/s; default none
  uint32_t down_mbps = 0; // download Mbit/s; default none
};

struct MultiplexOptions {
  bool enabled = false;          // multiplex streams over connections; default false
  std::string protocol;          // smux, yamux, h2mux; empty = h2mux
  uint32_t max_connections = 0;  // connection cap; 0 = library default
  uint32_t min_streams = 0;      // streams before opening another connection; 0 = default
  uint32_t max_streams = 0;      // streams per connection; 0 = default
  bool padding = false;          // padding frames; default false
  BrutalOptions brutal;          // brutal settings; default off
};

// ---------------------------------------------------------------------------
// Outbounds

struct DirectOutbound {
  DialOptions dial;              // dial fields
  std::string override_address;  // deprecated destination override; default none
  uint16_t override_port = 0;    // deprecated destination port override; 0 = none
};

struct BlockOutbound {};

struct SelectorOutbound {
  std::vector<std::string> outbounds;        // member tags; required
  std::string default_outbound;              // key "default": initial choice; empty = first member
  bool interrupt_exist_connections = false;  // close connections on change; default false
};

struct UrlTestOutbound {
  std::vector<std::string> outbounds;        // member tags; required
  std::string url;  // probe URL; empty = https://www.gstatic.com/generate_204
  nanoseconds interval{std::chrono::minutes(3)};      // test period; default 3m
  uint16_t tolerance = 50;                   // ms another member must win by; default 50
  nanoseconds idle_timeout{std::chrono::minutes(30)};  // stop testing when idle; default 30m
  bool interrupt_exist_connections = false;  // close connections on change; default false
};

enum class PacketEncoding : uint8_t { none, packetaddr, xudp };

struct VlessOutbound {
  DialOptions dial;                                  // dial fields
  std::string server;                                // node host name or IP; required
  uint16_t server_port = 0;                          // node port; required
  std::string uuid;                                  // user id as written; required
  std::array<uint8_t, 16> uuid_bytes{};              // uuid decoded
  std::string flow;                                  // "" or "xtls-rprx-vision"
  std::vector<Network> network;                      // enabled networks (L); empty = both
  TlsOptions tls;                                    // TLS; default off
  PacketEncoding packet_encoding = PacketEncoding::xudp;  // UDP encoding; absent = xudp, "" = none
  MultiplexOptions multiplex;                        // multiplex; default off
  std::optional<TransportOptions> transport;         // transport; default raw TCP
};

struct Hysteria2Obfs {
  std::string type;      // "" (off) or "salamander"
  std::string password;  // obfuscation key; required when type is set
};

struct Hysteria2Outbound {
  DialOptions dial;                      // dial fields
  std::string server;                    // node host name or IP; required
  uint16_t server_port = 0;              // node port; unused when server_ports is set
  std::vector<PortRange> server_ports;   // hopping port ranges (L); default none
  nanoseconds hop_interval{std::chrono::seconds(30)};  // port hop period; default 30s
  uint32_t up_mbps = 0;                  // upload hint Mbit/s; 0 = BBR
  uint32_t down_mbps = 0;                // download hint Mbit/s; 0 = BBR
  Hysteria2Obfs obfs;                    // salamander obfuscation; default off
  std::string password;                  // authentication; default empty
  std::vector<Network> network;          // enabled networks (L); empty = both
  TlsOptions tls;                        // TLS; required and enabled
  bool brutal_debug = false;             // congestion debug logging; default false
};

struct OutboundOptions {
  std::string type;  // "direct", "block", "selector", "urltest", "vless" or "hysteria2"
  std::string tag;   // tag; an untagged outbound gets its list index as text
  std::variant<DirectOutbound, BlockOutbound, SelectorOutbound, UrlTestOutbound, VlessOutbound,
               Hysteria2Outbound>
      settings;      // the fields of that type
};

// The dial fields of an outbound kind that has them, else null.
const DialOptions* dialOptions(const OutboundOptions& outbound);

// ---------------------------------------------------------------------------
// Inbounds

enum class TunStack : uint8_t { system, gvisor, mixed };

struct TunInbound {
  std::string interface_name;                 // device name; empty = first free tunN
  std::vector<AddressPrefix> address;              // TUN addresses (L), inet4/6_address merged in
  uint32_t mtu = 65535;                       // device MTU; default 65535
  bool auto_route = false;                    // install routes and policy rules; default false
  uint32_t iproute2_table_index = 2022;       // routing table for auto_route; default 2022
  uint32_t iproute2_rule_index = 9000;        // first rule priority; default 9000
  bool strict_route = false;                  // unreachable unsupported families; default false
  std::vector<AddressPrefix> route_address;        // routed prefixes (L); default everything
  std::vector<AddressPrefix> route_exclude_address;  // prefixes kept out (L); default none
  std::vector<std::string> route_address_set;   // rule-set tags adding routes (L); default none
  std::vector<std::string> route_exclude_address_set;  // rule-set tags removing routes (L)
  bool auto_redirect = false;                 // nftables redirection; default false
  uint32_t auto_redirect_input_mark = 0x2023;   // mark used by auto_redirect; default 0x2023
  uint32_t auto_redirect_output_mark = 0x2024;  // mark used by auto_redirect; default 0x2024
  uint32_t auto_redirect_iproute2_fallback_rule_index = 32768;  // default 32768
  std::vector<std::string> include_interface;  // captured incoming interfaces (L); default all
  std::vector<std::string> exclude_interface;  // interfaces not captured (L); default none
  std::vector<uint32_t> include_uid;          // captured users (L); default all
  std::vector<uint32_t> exclude_uid;          // users not captured (L); default none
  std::vector<UidRange> include_uid_range;    // captured user ranges (L); default all
  std::vector<UidRange> exclude_uid_range;    // user ranges not captured (L); default none
  bool endpoint_independent_nat = false;      // no effect; default false
  nanoseconds udp_timeout{std::chrono::minutes(5)};  // UDP session expiry; default 5m
  std::optional<TunStack> stack;              // packet stack; default the engine's own
  bool gso = false;                           // deprecated, no effect; default false
  // Deprecated inbound fields, still common in documents.
  bool sniff = false;                         // sniff before the rules; default false
  bool sniff_override_destination = false;   // replace destination by sniffed name; default false
  nanoseconds sniff_timeout{std::chrono::milliseconds(300)};  // sniff limit; default 300ms
  DomainStrategy domain_strategy = DomainStrategy::as_is;  // resolve before routing; as is
  bool udp_disable_domain_unmapping = false;  // irrelevant for TUN; default false
  std::string detour;                         // forward to another inbound; default none
  // Other platforms only; read and ignored on Linux.
  std::vector<uint32_t> include_android_user;   // (L) ignored
  std::vector<std::string> include_package;     // (L) ignored
  std::vector<std::string> exclude_package;     // (L) ignored
  std::vector<IpAddress> loopback_address;      // (L) ignored
  bool platform_set = false;                    // a "platform" object was given; ignored
};

struct Inbound {
  std::string type;  // "tun", the only inbound kind
  std::string tag;   // name matched by rules' inbound; default empty
  TunInbound tun;    // the tun fields
};

// ---------------------------------------------------------------------------
// Rules (route, DNS and headless rule-set rules share the match fields)

// The match fields of a default rule. Which keys a rule accepts depends on
// where it sits (route, DNS or rule set); absent keys leave fields empty.
struct RuleMatch {
  std::vector<std::string> inbound;          // inbound tags (L)
  uint8_t ip_version = 0;                    // 4 or 6; 0 = any
  std::vector<uint16_t> query_type;          // DNS query types (L; names or numbers)
  std::vector<Network> network;              // tcp/udp (L)
  std::vector<std::string> protocol;         // sniffed protocols (L)
  std::vector<std::string> client;           // sniffed QUIC clients (L)
  std::vector<std::string> domain;           // exact names (L)
  std::vector<std::string> domain_suffix;    // suffixes (L)
  std::vector<std::string> domain_keyword;   // substrings (L)
  std::vector<std::string> domain_regex;     // RE2 expressions (L)
  std::vector<AddressPrefix> ip_cidr;             // destination prefixes or addresses (L)
  bool ip_is_private = false;                // destination non-public
  std::vector<AddressPrefix> source_ip_cidr;      // source prefixes or addresses (L)
  bool source_ip_is_private = false;         // source non-public
  std::vector<uint16_t> port;                // destination ports (L)
  std::vector<PortRange> port_range;         // destination port ranges (L)
  std::vector<uint16_t> source_port;         // source ports (L)
  std::vector<PortRange> source_port_range;  // source port ranges (L)
  std::vector<std::string> rule_set;         // rule-set tags (L)
  bool rule_set_ip_cidr_match_source = false;  // rule-set CIDRs match the source
  bool rule_set_ip_cidr_accept_empty = false;  // DNS: empty answers pass rule-set CIDRs
  bool ip_accept_any = false;                // DNS: any answer address matches
  std::vector<std::string> outbound;         // DNS: outbound tags whose server is resolved (L)
  std::string clash_mode;                    // Clash API mode, case-insensitive
  std::vector<std::string> process_name;     // local process name (L)
  std::vector<std::string> process_path;     // local process path (L)
  std::vector<std::string> process_path_regex;  // local process path expressions (L)
  std::vector<std::string> user;             // local user name (L)
  std::vector<uint32_t> user_id;             // local user id (L)
  std::vector<std::string> auth_user;        // inbound user; never matches here (L)
  std::vector<std::string> package_name;     // Android package; never matches (L)
  std::vector<std::string> network_type;     // mobile network type; never matches (L)
  bool network_is_expensive = false;         // mobile; never matches
  bool network_is_constrained = false;       // mobile; never matches
  std::vector<std::string> wifi_ssid;        // mobile; never matches (L)
  std::vector<std::string> wifi_bssid;       // mobile; never matches (L)
  std::vector<std::string> geosite;          // removed from the format; refused (L)
  std::vector<std::string> geoip;            // removed from the format; refused (L)
  std::vector<std::string> source_geoip;     // removed from the format; refused (L)
  bool operator==(const RuleMatch&) const = default;
};

enum class RuleKind : uint8_t { match, logical };
enum class LogicalMode : uint8_t { and_, or_ };

// A condition: a default rule (match) or a logical combination of rules.
struct Rule {
  RuleKind kind = RuleKind::match;  // key "type": "" or "default" = match, "logical"
  RuleMatch match;                  // fields of a default rule
  LogicalMode mode = LogicalMode::and_;  // logical: "and" or "or"
  std::vector<Rule> rules;          // logical: the combined rules (no actions)
  bool invert = false;              // negate the result; default false
};

// Options a route-options (or route) action sets for the connection.
struct RouteOverrides {
  std::string override_address;               // new destination address or name; default none
  uint16_t override_port = 0;                 // new destination port; 0 = none
  std::string network_strategy;               // mobile platforms only; noted, ignored
  std::vector<std::string> network_type;      // mobile platforms only (L); a rule reads the match item
  std::vector<std::string> fallback_network_type;  // mobile platforms only (L); noted, ignored
  nanoseconds fallback_delay{0};              // happy-eyeballs delay; 0 = the dial fields'
  bool udp_disable_domain_unmapping = false;  // irrelevant for TUN; noted, ignored
  bool udp_connect = false;                   // connect UDP sockets; default false
  nanoseconds udp_timeout{0};                 // UDP expiry; 0 = by protocol
  bool tls_fragment = false;                  // split ClientHello; default false
  nanoseconds tls_fragment_fallback_delay{0};  // 0 = 500ms
  bool tls_record_fragment = false;           // split into TLS records; default false
  bool operator==(const RouteOverrides&) const = default;
};

struct RouteAction {
  std::string outbound;       // target outbound tag; required
  RouteOverrides overrides;   // route-options fields
};
struct RouteOptionsAction {
  RouteOverrides overrides;   // options for the eventual route
};
enum class RejectMethod : uint8_t { default_, drop };
struct RejectAction {
  RejectMethod method = RejectMethod::default_;  // "default" (RST/unreachable) or "drop"
  bool no_drop = false;                          // never escalate to drop; default false
};
struct HijackDnsAction {};
struct SniffAction {
  std::vector<std::string> sniffer;  // protocols to sniff (L); empty = all
  nanoseconds timeout{0};            // sniff limit; 0 = 300ms
};
struct ResolveAction {
  std::string server;                              // DNS server tag; empty = default
  DomainStrategy strategy = DomainStrategy::as_is;  // family preference; as is = dns.strategy
  bool disable_cache = false;                      // bypass cache; default false
  std::optional<uint32_t> rewrite_ttl;             // forced TTL; default unchanged
  std::optional<AddressPrefix> client_subnet;           // EDNS client subnet; default none
};
// Undocumented action that dials directly; read so it can be refused by name.
struct DirectAction {
  DialOptions dial;  // dial fields
};

using RuleAction = std::variant<RouteAction, RouteOptionsAction, RejectAction, HijackDnsAction,
                                SniffAction, ResolveAction, DirectAction>;

struct RouteRule {
  Rule rule;                     // the condition
  RuleAction action;             // what a match does; no "action" key = route
  bool action_given = false;     // the rule named its action (false = legacy form)
};

// ---------------------------------------------------------------------------
// Rule sets

enum class RuleSetFormat : uint8_t { source, binary };

struct InlineRuleSet {
  std::vector<Rule> rules;  // headless rules; required
};
struct LocalRuleSet {
  RuleSetFormat format = RuleSetFormat::source;  // from "format" or the path's extension
  std::string path;                              // file path; required
};
struct RemoteRuleSet {
  RuleSetFormat format = RuleSetFormat::source;  // from "format" or the URL's extension
  std::string url;                               // download URL; required
  std::string download_detour;                   // outbound for the download; default final
  nanoseconds update_interval{std::chrono::hours(24)};  // refresh period; default 1d
};

struct RuleSet {
  std::string type;  // "inline" (also when empty), "local" or "remote"
  std::string tag;   // tag; required
  std::variant<InlineRuleSet, LocalRuleSet, RemoteRuleSet> settings;  // fields of that type
};

// ---------------------------------------------------------------------------
// route

struct RouteOptions {
  std::vector<RouteRule> rules;      // evaluated in order; default none
  std::vector<RuleSet> rule_set;     // rule sets; default none
  std::string final;                 // outbound for unmatched traffic; empty = first outbound
  bool auto_detect_interface = false;  // bind sockets to the default interface; default false
  std::string default_interface;     // bind sockets to this interface; default none
  uint32_t default_mark = 0;         // SO_MARK on outbound sockets; 0 = none
  std::optional<DomainResolver> default_domain_resolver;  // default resolver; default none
  bool find_process = false;         // look up local processes; default false
  bool override_android_vpn = false;             // Android only; ignored
  std::string default_network_strategy;          // mobile platforms only; ignored
  std::vector<std::string> default_network_type;           // (L) ignored
  std::vector<std::string> default_fallback_network_type;  // (L) ignored
  nanoseconds default_fallback_delay{0};          // mobile platforms only; ignored
  bool geoip_set = false;            // a removed "geoip" database object was given
  bool geosite_set = false;          // a removed "geosite" database object was given
};

// ---------------------------------------------------------------------------
// dns

struct LocalDnsServer {
  DialOptions dial;  // dial fields
};
// udp and tcp
struct PlainDnsServer {
  DialOptions dial;           // dial fields
  std::string server;         // address or host name; required
  uint16_t server_port = 53;  // default 53
};
// tls and quic
struct TlsDnsServer {
  DialOptions dial;            // dial fields
  std::string server;          // address or host name; required
  uint16_t server_port = 853;  // default 853
  TlsOptions tls;              // TLS settings
};
// https and h3
struct HttpsDnsServer {
  DialOptions dial;                  // dial fields
  std::string server;                // address or host name; required
  uint16_t server_port = 443;        // default 443
  std::string path = "/dns-query";   // request path; default /dns-query
  HttpHeaders headers;               // extra headers; default none
  TlsOptions tls;                    // TLS settings
};
struct FakeIpDnsServer {
  std::optional<AddressPrefix> inet4_range;  // IPv4 pool, e.g. 198.18.0.0/15
  std::optional<AddressPrefix> inet6_range;  // IPv6 pool, e.g. fc00::/18
};
struct HostsDnsServer {
  std::vector<std::string> path;  // hosts files (L); empty = /etc/hosts
  std::vector<std::pair<std::string, std::vector<IpAddress>>> predefined;  // name → addresses
};
// dhcp, resolved and tailscale: known kinds this engine refuses.
struct SystemDnsServer {
  DialOptions dial;                       // dhcp: dial fields
  std::string interface;                  // dhcp: interface; empty = default
  std::string service;                    // resolved: service tag
  std::string endpoint;                   // tailscale: endpoint tag
  bool accept_default_resolvers = false;  // resolved/tailscale
};

struct DnsServer {
  std::string type;  // local, udp, tcp, tls, quic, https, h3, fakeip, hosts, dhcp, resolved,
                     // tailscale; legacy servers get the type of their address
  std::string tag;   // tag; default empty
  std::variant<LocalDnsServer, PlainDnsServer, TlsDnsServer, HttpsDnsServer, FakeIpDnsServer,
               HostsDnsServer, SystemDnsServer>
      settings;      // the fields of that type
  size_t position = 0;  // index in the document's dns.servers (rcode:// servers are dropped)
  // Legacy servers (no "type" key) keep their other semantics here.
  bool legacy = false;               // read from the legacy form
  std::string address;               // legacy: the "address" text
  DomainStrategy strategy = DomainStrategy::as_is;  // legacy: per-server strategy
  std::optional<AddressPrefix> client_subnet;            // legacy: EDNS client subnet
};

struct DnsRouteAction {
  std::string server;                              // DNS server tag; required
  DomainStrategy strategy = DomainStrategy::as_is;  // family preference; as is
  bool disable_cache = false;                      // bypass cache; default false
  std::optional<uint32_t> rewrite_ttl;             // forced TTL; default unchanged
  std::optional<AddressPrefix> client_subnet;           // EDNS client subnet; default none
};
struct DnsRouteOptionsAction {
  bool disable_cache = false;             // bypass cache; default false
  std::optional<uint32_t> rewrite_ttl;    // forced TTL; default unchanged
  std::optional<AddressPrefix> client_subnet;  // EDNS client subnet; default none
};
struct DnsRejectAction {
  RejectMethod method = RejectMethod::default_;  // "default" (REFUSED) or "drop"
  bool no_drop = false;                          // never escalate to drop; default false
};
struct DnsPredefinedAction {
  uint16_t rcode = 0;               // response code; default NOERROR
  std::vector<std::string> answer;  // answer records as zone-file text (L)
  std::vector<std::string> ns;      // authority records (L)
  std::vector<std::string> extra;   // additional records (L)
};

using DnsRuleAction =
    std::variant<DnsRouteAction, DnsRouteOptionsAction, DnsRejectAction, DnsPredefinedAction>;

struct DnsRule {
  Rule rule;                  // the condition
  DnsRuleAction action;       // what a match does; no "action" key = route
  bool action_given = false;  // the rule named its action (false = legacy form)
};

struct LegacyFakeIp {
  bool enabled = false;                 // fake-IP answers; default false
  std::optional<AddressPrefix> inet4_range;  // IPv4 pool
  std::optional<AddressPrefix> inet6_range;  // IPv6 pool
};

struct DnsOptions {
  std::vector<DnsServer> servers;   // servers, legacy ones upgraded; default none (system)
  std::vector<DnsRule> rules;       // rules in order; default none
  std::string final;                // server for unmatched queries; empty = first server
  DomainStrategy strategy = DomainStrategy::as_is;  // family preference; as is
  bool disable_cache = false;       // no cache; default false
  bool disable_expire = false;      // never expire cache entries; default false
  bool independent_cache = false;   // a cache per server; default false
  uint32_t cache_capacity = 0;      // LRU size; below 1024 = default
  bool reverse_mapping = false;     // remember IP → name; default false
  std::optional<AddressPrefix> client_subnet;  // EDNS client subnet; default none
  LegacyFakeIp fakeip;              // deprecated fake-IP switch; default off
};

// ---------------------------------------------------------------------------
// Top-level sections the engine knows but mostly refuses

struct NtpOptions {
  bool enabled = false;             // time sync; default false
  std::string server;               // NTP server; default none
  uint16_t server_port = 0;         // 0 = 123
  nanoseconds interval{0};          // sync period; 0 = 30m
  DialOptions dial;                 // dial fields
};

struct CertificateOptions {
  std::string store;                          // "system", "mozilla", "none"; empty = system
  std::vector<std::string> certificate;       // extra PEM (L)
  std::vector<std::string> certificate_path;  // extra PEM files (L)
  std::vector<std::string> certificate_directory_path;  // PEM directories (L)
};

// ---------------------------------------------------------------------------
// experimental

struct CacheFileOptions {
  bool enabled = false;      // persist rule sets and choices; default false
  std::string path;          // store file; empty = cache.db in the working directory
  std::string cache_id;      // separate store per profile; default none
  bool store_fakeip = false;  // keep fake-IP mappings; default false
  bool store_rdrc = false;    // keep rejected DNS answers; default false
  nanoseconds rdrc_timeout{std::chrono::hours(24 * 7)};  // rdrc expiry; default 7d
};

struct ClashApiOptions {
  std::string external_controller;         // listen address; empty = API off
  std::string external_ui;                 // static UI directory; refused
  std::string external_ui_download_url;    // UI download; refused
  std::string external_ui_download_detour;  // UI download outbound; refused
  std::string secret;                      // bearer token; default none
  std::string default_mode;                // mode for clash_mode rules; empty = Rule
  std::vector<std::string> access_control_allow_origin;  // CORS origins (L); empty = *
  bool access_control_allow_private_network = false;     // CORS private network; default false
  bool store_mode = false;                 // deprecated; default false
  bool store_selected = false;             // deprecated; default false
  bool store_fakeip = false;               // deprecated; default false
  std::string cache_file;                  // deprecated; default none
  std::string cache_id;                    // deprecated; default none
};

struct V2rayApiStats {
  bool enabled = false;                // traffic statistics; default false
  std::vector<std::string> inbounds;   // counted inbounds
  std::vector<std::string> outbounds;  // counted outbounds
  std::vector<std::string> users;      // counted users
};
struct V2rayApiOptions {
  std::string listen;   // gRPC listen address
  V2rayApiStats stats;  // statistics
};

struct ExperimentalOptions {
  std::optional<CacheFileOptions> cache_file;  // present when given
  std::optional<ClashApiOptions> clash_api;    // present when given
  std::optional<V2rayApiOptions> v2ray_api;    // present when given (always refused)
  bool debug_set = false;                      // a non-empty "debug" object was given (refused)
};

// ---------------------------------------------------------------------------
// The whole document

struct Options {
  std::string schema;                // "$schema"; ignored
  LogOptions log;                    // logging
  std::optional<DnsOptions> dns;     // DNS; absent = system resolver
  NtpOptions ntp;                    // time sync; refused when enabled
  CertificateOptions certificate;    // trust store; refused unless empty
  size_t endpoints = 0;              // number of endpoints; only 0 is accepted
  std::vector<Inbound> inbounds;     // inbounds (tun only)
  std::vector<OutboundOptions> outbounds;  // outbounds in order; the first is the default
  RouteOptions route;                // routing
  size_t services = 0;               // number of services; only 0 is accepted
  ExperimentalOptions experimental;  // experimental section
};

// Every tls object of outbounds and DNS servers with its document path
// ("outbounds[0].tls"), for the checks and loads that apply to all of them.
std::vector<std::pair<std::string, TlsOptions*>> tlsObjects(Options& options);
std::vector<std::pair<std::string, const TlsOptions*>> tlsObjects(const Options& options);

// The dial fields of a DNS server kind that has them, else null.
const DialOptions* dialOptions(const DnsServer& server);

}  // namespace corvane::engine
