// The configuration reader: strict keys with exact paths, the format's
// value rules, deprecated aliases, references between sections and the
// support table of this release.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "engine/engine.h"
#include "engine/options/options.h"
#include "engine/options/parse.h"
#include "engine/options/reader.h"

namespace corvane::engine {
namespace {

using namespace std::chrono_literals;

// A TUN inbound and a direct outbound: the smallest document this release runs.
std::string doc(const std::string& inbound, const std::string& outbounds,
                const std::string& extra = "") {
  return R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"])" + inbound + R"(}],)" +
         R"("outbounds":[)" + outbounds + "]" + extra + "}";
}
// Tagged "direct" so that rules, detours and DNS servers in other cases have an outbound they can
// name.
const std::string kDirect = R"({"type":"direct","tag":"direct"})";

// The deprecation and ignore notes are dropped here. Tests that check notes call readOptions with
// their own vector.
Result<std::shared_ptr<Options>> readDoc(const std::string& text) {
  std::vector<std::string> notes;
  return options::readOptions(text, notes);
}

// Success maps to "". An EXPECT_EQ against a message therefore fails both when the document is
// accepted and when it fails for another reason.
std::string errorOf(const std::string& text) {
  auto r = readDoc(text);
  return r ? "" : r.error().text;
}

// Goes through parseOptions rather than readOptions. The support-table cases below go through this
// path, and the example documents are checked both ways.
std::string parseErrorOf(const std::string& text) {
  auto r = parseOptions(text);
  return r ? "" : r.error().text;
}

// at() and std::get throw when the index is missing or the outbound is of another kind. A wrong
// document then fails the test instead of reading the wrong settings.
const VlessOutbound& vless(const Options& o, size_t i = 0) {
  return std::get<VlessOutbound>(o.outbounds.at(i).settings);
}

// kVless ends in "}}", closing tls and then the outbound. Cases cut one character to append
// members to the outbound, or two to append members inside tls. Such a tls insert must then close
// with "}}" itself.
const std::string kVless =
    R"({"type":"vless","tag":"proxy","server":"203.0.113.10","server_port":443,)"
    R"("uuid":"21a95e88-77de-4d5c-bb60-582d4a9cc467","tls":{"enabled":true}})";
// Left open with no closing brace. Each case appends kTls, other members or both, and closes the
// object with "}".
const std::string kHy2Head =
    R"({"type":"hysteria2","tag":"proxy","server":"hy2.example.org","server_port":443,)"
    R"("password":"p")";
// Starts with a comma so it can follow kHy2Head directly.
const std::string kTls = R"(,"tls":{"enabled":true,"server_name":"hy2.example.org"})";

// Documents that must fail while reading, with the exact message.
struct Failure {
  // Labels the failing case in the test output, since every case runs in one loop.
  const char* name;
  std::string text;
  // The whole expected message, including its path prefix. In WrongTypesAndValues an empty string
  // means that any error will do.
  std::string error;
};

// Each case fails at a different stage: an unknown key at the top or inside an outbound kind, a
// value rule, TLS requirements, a cross-field check, and tags. In the last case the untagged
// direct outbound takes its index "0" as its tag, which collides with the block outbound tagged
// "0". Port ranges need a colon, so both "20000-30000" and a bare "443" are refused.
TEST(OptionsRead, FormatCaseTableFailures) {
  const std::vector<Failure> cases = {
      {"unknown top-level key", R"({"outbound_providers":[]})",
       R"(outbound_providers: json: unknown field "outbound_providers")"},
      {"flow on hysteria2", doc("", kHy2Head + kTls + R"(,"flow":"xtls-rprx-vision"})"),
       R"(outbounds[0].flow: json: unknown field "flow")"},
      {"tls on direct", doc("", kDirect + R"(,{"type":"direct","tag":"d2","tls":{}})"),
       R"(outbounds[1].tls: json: unknown field "tls")"},
      {"unknown packet encoding",
       doc("", kVless.substr(0, kVless.size() - 1) + R"(,"packet_encoding":"foo"})"),
       "outbounds[0]: unknown packet encoding: foo"},
      {"port range with a hyphen",
       doc("", kHy2Head + kTls + R"(,"server_ports":["20000-30000"]})"),
       "outbounds[0].server_ports[0]: bad port range: 20000-30000"},
      {"port range without colon", doc("", kHy2Head + kTls + R"(,"server_ports":["443"]})"),
       "outbounds[0].server_ports[0]: bad port range: 443"},
      {"hysteria2 without tls", doc("", kHy2Head + "}"), "outbounds[0]: TLS required"},
      {"hysteria2 with tls disabled", doc("", kHy2Head + R"(,"tls":{"server_name":"x"}})"),
       "outbounds[0]: TLS required"},
      {"reality without utls",
       doc("", kVless.substr(0, kVless.size() - 2) +
                   R"(,"reality":{"enabled":true,"public_key":"MmcY2POwD5FdMejrMVwnonYEKP7ifZBQ0cxdSlbR4n4"}}})"),
       "outbounds[0].tls: uTLS is required by reality client"},
      {"new-format DNS server detouring to an empty direct",
       doc("", kDirect, R"(,"dns":{"servers":[{"type":"udp","tag":"d","server":"9.9.9.9","detour":"direct"}]})"),
       "dns.servers[0]: detour to an empty direct outbound makes no sense"},
      {"duplicate outbound tag", doc("", kVless + "," + kVless),
       "outbounds[1]: duplicate outbound/endpoint tag: proxy"},
      {"untagged outbound takes its index as tag",
       doc("", R"({"type":"direct"},{"type":"block","tag":"0"})"),
       "outbounds[1]: duplicate outbound/endpoint tag: 0"},
  };
  // The name after << tells which row failed, because the loop goes on after an EXPECT failure.
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.error) << c.name;
}

// Checks the defaults and alternate spellings the reader accepts, each against the value it
// stores.
TEST(OptionsRead, FormatCaseTableAccepted) {
  // Inserts the member just before the outbound's closing brace, leaving the tls object intact.
  auto withEncoding = [](const std::string& member) {
    return doc("", kVless.substr(0, kVless.size() - 1) + member + "}");
  };
  // Three variants differ only in packet_encoding: absent, explicitly empty, and named.
  auto absent = readDoc(withEncoding(""));
  auto empty = readDoc(withEncoding(R"(,"packet_encoding":"")"));
  auto packetaddr = readDoc(withEncoding(R"(,"packet_encoding":"packetaddr")"));
  ASSERT_TRUE(absent && empty && packetaddr);
  // An absent key and an empty string are not the same here. Absent gives xudp, while "" gives
  // none.
  EXPECT_EQ(vless(**absent).packet_encoding, PacketEncoding::xudp);
  EXPECT_EQ(vless(**empty).packet_encoding, PacketEncoding::none);
  EXPECT_EQ(vless(**packetaddr).packet_encoding, PacketEncoding::packetaddr);

  // Either end of a range may be left open. ":3000" becomes {0, 3000} and "4000:" becomes {4000,
  // 65535}, as the expected vector shows.
  auto hy2 = readDoc(doc("", kHy2Head + kTls + R"(,"server_ports":["20000:30000",":3000","4000:"]})"));
  ASSERT_TRUE(hy2) << hy2.error().text;
  const auto& ports = std::get<Hysteria2Outbound>((*hy2)->outbounds[0].settings).server_ports;
  EXPECT_EQ(ports, (std::vector<PortRange>{{20000, 30000}, {0, 3000}, {4000, 65535}}));

  // udp_timeout accepts a bare number read as seconds, so 300 becomes 5min, or a duration string
  // such as "5m". The bare number is prefixed with a comma so it can be spliced as an inbound
  // member.
  for (const char* timeout : {"300", R"("5m")"}) {
    auto o = readDoc(doc(std::string(R"(,"udp_timeout":)") + timeout, kDirect));
    ASSERT_TRUE(o) << o.error().text;
    EXPECT_EQ((*o)->inbounds[0].tun.udp_timeout, 5min) << timeout;
  }

  // A rule with only a legacy "outbound" key still ends up holding a RouteAction, while
  // action_given records that no action was written.
  auto legacyRule = readDoc(doc("", kDirect, R"(,"route":{"rules":[{"ip_is_private":true,"outbound":"direct"}]})"));
  ASSERT_TRUE(legacyRule) << legacyRule.error().text;
  const RouteRule& rule = (*legacyRule)->route.rules[0];
  EXPECT_FALSE(rule.action_given);
  ASSERT_TRUE(std::holds_alternative<RouteAction>(rule.action));
  EXPECT_EQ(std::get<RouteAction>(rule.action).outbound, "direct");

  // The legacy DNS server form with "address":"local" is accepted, even with a detour to the empty
  // direct outbound that the new-format server refuses.
  auto legacyDns = readDoc(doc("", kDirect, R"(,"dns":{"servers":[{"tag":"l","address":"local","detour":"direct"}]})"));
  EXPECT_TRUE(legacyDns) << legacyDns.error().text;

  // With no format given, it is taken from the name. The remote URL ends in .srs before its query
  // string, so it is read as binary; the local .json path is read as source. A URL with neither
  // extension fails with "missing format" in WrongTypesAndValues.
  auto srs = readDoc(doc("", kDirect, R"(,"route":{"rule_set":[{"type":"remote","tag":"g","url":"https://rules.example.net/g.srs?x=1"},{"type":"local","tag":"h","path":"/etc/h.json"}]})"));
  ASSERT_TRUE(srs) << srs.error().text;
  EXPECT_EQ(std::get<RemoteRuleSet>((*srs)->route.rule_set[0].settings).format, RuleSetFormat::binary);
  EXPECT_EQ(std::get<LocalRuleSet>((*srs)->route.rule_set[1].settings).format, RuleSetFormat::source);
}

// Error paths run through nested objects, array indexes, logical sub-rules and rule-set rules.
// Keys are checked against the schema of the specific variant: a ws transport refuses
// service_name, a reject rule refuses outbound, and a headless rule-set rule refuses the
// route-only ip_is_private.
TEST(OptionsRead, UnknownKeysAtDepthNameTheFullPath) {
  const std::vector<Failure> cases = {
      {"utls", doc("", kVless.substr(0, kVless.size() - 2) + R"(,"utls":{"fingerprnt":"chrome"}}})"),
       R"(outbounds[0].tls.utls.fingerprnt: json: unknown field "fingerprnt")"},
      {"tun listener key", doc(R"(,"listen_port":1080)", kDirect),
       R"(inbounds[0].listen_port: json: unknown field "listen_port")"},
      {"logical sub-rule",
       doc("", kDirect, R"(,"route":{"rules":[{"type":"logical","mode":"and","rules":[{"domain":"a"},{"domian":"b"}],"outbound":"direct"}]})"),
       R"(route.rules[0].rules[1].domian: json: unknown field "domian")"},
      {"route-only key in a headless rule",
       doc("", kDirect, R"(,"route":{"rule_set":[{"tag":"s","rules":[{"ip_is_private":true}]}]})"),
       R"(route.rule_set[0].rules[0].ip_is_private: json: unknown field "ip_is_private")"},
      {"legacy DNS server", doc("", kDirect, R"(,"dns":{"servers":[{"tag":"a","address":"local"},{"tag":"b","adress":"local"}]})"),
       R"(dns.servers[1].adress: json: unknown field "adress")"},
      {"field of another transport",
       doc("", kVless.substr(0, kVless.size() - 1) + R"(,"transport":{"type":"ws","service_name":"x"}})"),
       R"(outbounds[0].transport.service_name: json: unknown field "service_name")"},
      {"action field of another action",
       doc("", kDirect, R"(,"route":{"rules":[{"action":"reject","outbound":"direct"}]})"),
       R"(route.rules[0].outbound: json: unknown field "outbound")"},
      {"clash_api", doc("", kDirect, R"(,"experimental":{"clash_api":{"external_controler":""}})"),
       R"(experimental.clash_api.external_controler: json: unknown field "external_controler")"},
  };
  // Every message must match exactly, path included.
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.error) << c.name;
}

// Keys match regardless of case, and a later duplicate overrides an earlier one. Thus mtu 1400
// then MTU 1500 gives 1500, Server then SERVER gives b.example, and enabled false then Enabled
// true gives true. The address is a single string and the uuid has no hyphens, yet both are read.
TEST(OptionsRead, KeysMatchWithoutCaseAndTheLastDuplicateWins) {
  auto o = readDoc(R"({"Inbounds":[{"TYPE":"tun","Address":"10.0.0.1/24","mtu":1400,"MTU":1500}],
      "outbounds":[{"type":"vless","Server":"a.example","SERVER":"b.example","server_port":1,
        "uuid":"21a95e8877de4d5cbb60582d4a9cc467","tls":{"enabled":false,"Enabled":true}}]})");
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_EQ((*o)->inbounds[0].tun.mtu, 1500u);
  EXPECT_EQ((*o)->inbounds[0].tun.address.at(0).text, "10.0.0.1/24");
  EXPECT_EQ(vless(**o).server, "b.example");
  EXPECT_TRUE(vless(**o).tls.enabled);
  // The uuid's 16 bytes come from its hex digits in order, so the first is 0x21 and the last is
  // 0x67.
  EXPECT_EQ(vless(**o).uuid_bytes[0], 0x21);
  EXPECT_EQ(vless(**o).uuid_bytes[15], 0x67);
}

// Each field here is a list in the schema, but the document gives it a single scalar, and the
// reader wraps that scalar into a one-element list.
TEST(OptionsRead, ListsAcceptASingleValue) {
  auto o = readDoc(doc(R"(,"route_exclude_address":"192.0.2.0/24","include_uid":1000)",
                       kVless.substr(0, kVless.size() - 2) + R"(,"alpn":"h2"}})",
                       R"(,"route":{"rules":[{"domain_suffix":"ru","port":443,"network":"udp","outbound":"proxy"}]})"));
  ASSERT_TRUE(o) << o.error().text;
  const TunInbound& tun = (*o)->inbounds[0].tun;
  ASSERT_EQ(tun.address.size(), 1u);
  EXPECT_EQ(tun.address[0].address.family, IpFamily::v4);
  EXPECT_EQ(tun.address[0].length, 30);
  EXPECT_EQ(tun.route_exclude_address.at(0).text, "192.0.2.0/24");
  EXPECT_EQ(tun.include_uid, std::vector<uint32_t>{1000});
  EXPECT_EQ(vless(**o).tls.alpn, std::vector<std::string>{"h2"});
  const RuleMatch& m = (*o)->route.rules[0].rule.match;
  EXPECT_EQ(m.domain_suffix, std::vector<std::string>{"ru"});
  EXPECT_EQ(m.port, std::vector<uint16_t>{443});
  EXPECT_EQ(m.network, std::vector<Network>{Network::udp});
}

// Marks accept a number, a decimal string or a hex string. "0x5163" and "20835" both give 20835.
// Durations combine units, so "1h30m" gives 90min, and "1d" gives 24h.
TEST(OptionsRead, DurationsMarksAndTheirErrors) {
  auto o = readDoc(doc("", R"({"type":"direct","tag":"direct","routing_mark":"0x5163","connect_timeout":"1h30m","fallback_delay":"250ms"})",
                       R"(,"route":{"default_mark":"20835","rule_set":[{"type":"remote","tag":"g","format":"binary","url":"u","update_interval":"1d"}]})"));
  ASSERT_TRUE(o) << o.error().text;
  const auto& dial = std::get<DirectOutbound>((*o)->outbounds[0].settings).dial;
  EXPECT_EQ(dial.routing_mark, 20835u);
  EXPECT_EQ(dial.connect_timeout, 90min);
  EXPECT_EQ(dial.fallback_delay, 250ms);
  EXPECT_EQ((*o)->route.default_mark, 20835u);
  EXPECT_EQ(std::get<RemoteRuleSet>((*o)->route.rule_set[0].settings).update_interval, 24h);

  // Places one raw JSON value as route.default_mark and returns the error, if any.
  auto mark = [](const std::string& value) {
    return errorOf(doc("", kDirect, R"(,"route":{"default_mark":)" + value + "}"));
  };
  EXPECT_EQ(mark("20835"), "");
  EXPECT_EQ(mark(R"("0xzz")"), R"(route.default_mark: invalid mark: "0xzz")");
  // Marks are 32-bit, so both -1 and 2^32 fall outside 0 to 4294967295 and the message echoes the
  // number as written.
  EXPECT_EQ(mark("-1"), "route.default_mark: expected integer 0 to 4294967295, got -1");
  EXPECT_EQ(mark("4294967296"), "route.default_mark: expected integer 0 to 4294967295, got 4294967296");
  EXPECT_EQ(mark("true"), "route.default_mark: expected number or string, got bool");

  // A duration string must use unit suffixes, so "5 minutes" is refused.
  EXPECT_EQ(errorOf(doc(R"(,"udp_timeout":"5 minutes")", kDirect)),
            R"(inbounds[0].udp_timeout: invalid duration: "5 minutes")");
  // Unlike udp_timeout, sniff_timeout accepts no bare number.
  EXPECT_EQ(errorOf(doc(R"(,"sniff_timeout":300)", kDirect)),
            "inbounds[0].sniff_timeout: expected duration string, got number");
}

// Type mismatches name the expected and the found JSON kind. Enumerated values name the unknown
// word. Integer fields give their allowed range: mtu 0 to 4294967295, and server_port 0 to 65535,
// so 70000 and 1500.5 are both refused. "not JSON" expects any non-empty message, because its text
// comes from the JSON layer.
TEST(OptionsRead, WrongTypesAndValues) {
  const std::vector<Failure> cases = {
      {"number for a string", doc("", kVless.substr(0, kVless.size() - 2) + R"(,"server_name":443}})"),
       "outbounds[0].tls.server_name: expected string, got number"},
      {"string for a number", doc(R"(,"mtu":"1500")", kDirect),
       "inbounds[0].mtu: expected number, got string"},
      {"fraction for an integer", doc(R"(,"mtu":1500.5)", kDirect),
       "inbounds[0].mtu: expected integer 0 to 4294967295, got 1500.5"},
      {"port out of range", doc("", R"({"type":"vless","server":"a","server_port":70000})"),
       "outbounds[0].server_port: expected integer 0 to 65535, got 70000"},
      {"object for a list", R"({"outbounds":{}})", "outbounds: expected array, got object"},
      {"list element of the wrong type", doc("", R"("direct")"),
       "outbounds[0]: expected object, got string"},
      {"prefix without length", R"({"inbounds":[{"type":"tun","address":["172.19.0.1"]}]})",
       R"(inbounds[0].address[0]: invalid prefix: "172.19.0.1")"},
      {"unknown outbound type", doc("", kDirect + "," + R"({"type":"block"},{"type":"vmesss"})"),
       "outbounds[2]: unknown outbound type: vmesss"},
      {"unknown inbound type", R"({"inbounds":[{"type":"tunnel"}]})",
       "inbounds[0]: unknown inbound type: tunnel"},
      {"unknown rule action", doc("", kDirect, R"(,"route":{"rules":[{"action":"bypass"}]})"),
       "route.rules[0]: unknown rule action: bypass"},
      {"unknown DNS rule action", doc("", kDirect, R"(,"dns":{"rules":[{"action":"answer"}]})"),
       "dns.rules[0]: unknown DNS rule action: answer"},
      {"unknown DNS server type", doc("", kDirect, R"(,"dns":{"servers":[{"type":"doh"}]})"),
       "dns.servers[0]: unknown transport type: doh"},
      {"unknown legacy DNS scheme", doc("", kDirect, R"(,"dns":{"servers":[{"address":"sdns://x"}]})"),
       "dns.servers[0]: unsupported DNS server scheme: sdns"},
      {"missing transport type", doc("", kVless.substr(0, kVless.size() - 1) + R"(,"transport":{"path":"/"}})"),
       "outbounds[0].transport: missing transport type"},
      {"unknown network", doc("", kVless.substr(0, kVless.size() - 1) + R"(,"network":["tcp","icmp"]})"),
       "outbounds[0].network[1]: unknown network: icmp"},
      {"unknown domain strategy", doc("", R"({"type":"direct","domain_strategy":"ipv5_only"})"),
       "outbounds[0].domain_strategy: unknown domain strategy: ipv5_only"},
      {"unknown rule-set format", doc("", kDirect, R"(,"route":{"rule_set":[{"type":"local","tag":"a","path":"a","format":"text"}]})"),
       "route.rule_set[0]: unknown rule-set format: text"},
      {"rule set without a usable format", doc("", kDirect, R"(,"route":{"rule_set":[{"type":"remote","tag":"a","url":"https://x/list"}]})"),
       "route.rule_set[0]: missing format"},
      {"unknown uTLS fingerprint", doc("", kVless.substr(0, kVless.size() - 2) + R"(,"utls":{"enabled":true,"fingerprint":"opera"}}})"),
       "outbounds[0].tls.utls: unknown uTLS fingerprint: opera"},
      {"bad REALITY key", doc("", kVless.substr(0, kVless.size() - 2) + R"(,"utls":{"enabled":true},"reality":{"enabled":true,"public_key":"c2hvcnQ"}}})"),
       "outbounds[0].tls.reality: invalid public_key"},
      {"obfs without password", doc("", kHy2Head + kTls + R"(,"obfs":{"type":"salamander"}})"),
       "outbounds[0].obfs: missing obfs password"},
      {"bad uuid", doc("", R"({"type":"vless","server":"a","server_port":1,"uuid":"not-a-uuid"})"),
       R"(outbounds[0]: invalid uuid: "not-a-uuid")"},
      {"log level", doc("", kDirect, R"(,"log":{"level":"verbose"})"),
       "log: parse log level: invalid level: verbose"},
      {"unknown stack", doc(R"(,"stack":"lwip")", kDirect), "inbounds[0].stack: unknown stack: lwip"},
      {"not JSON", "{\"inbounds\":[", ""},
      {"top level not an object", "[1]", "expected object, got array"},
  };
  // An empty expected message only asks for some error, not a particular one.
  for (const auto& c : cases) {
    std::string got = errorOf(c.text);
    if (c.error.empty()) EXPECT_NE(got, "") << c.name;
    else EXPECT_EQ(got, c.error) << c.name;
  }
}

// Each name a section uses must be defined elsewhere: detours, selector members and defaults,
// route final, rule sets in sub-rules, rule outbounds, download detours, and DNS rule servers and
// final. The rcode case shows that the error path keeps the document index [1] even though the
// rcode server itself is dropped during conversion.
TEST(OptionsRead, ReferencesMustExist) {
  const std::vector<Failure> cases = {
      {"dial detour", doc("", kDirect + R"(,{"type":"direct","tag":"d2","detour":"nowhere"})"),
       "outbounds[1]: outbound detour not found: nowhere"},
      {"selector default", doc("", kDirect + R"(,{"type":"selector","tag":"s","outbounds":["direct"],"default":"proxy"})"),
       "outbounds[1]: default outbound not found: proxy"},
      {"selector member", doc("", kDirect + R"(,{"type":"urltest","tag":"s","outbounds":["direct","nl"]})"),
       "outbounds[1]: outbound not found: nl"},
      {"route final", doc("", kDirect, R"(,"route":{"final":"proxy"})"),
       "route: default outbound not found: proxy"},
      {"rule set in a logical sub-rule",
       doc("", kDirect, R"(,"route":{"rules":[{"type":"logical","mode":"or","rules":[{"rule_set":"geo"}],"outbound":"direct"}]})"),
       "route.rules[0].rules[0]: rule-set not found: geo"},
      {"rule outbound", doc("", kDirect, R"(,"route":{"rules":[{"action":"route","outbound":"proxy"}]})"),
       "route.rules[0]: outbound not found: proxy"},
      {"download detour", doc("", kDirect, R"(,"route":{"rule_set":[{"type":"remote","tag":"g","url":"a.srs","download_detour":"proxy"}]})"),
       "route.rule_set[0]: download detour not found: proxy"},
      {"DNS rule server", doc("", kDirect, R"(,"dns":{"servers":[{"tag":"l","address":"local"}],"rules":[{"outbound":"any","server":"remote"}]})"),
       "dns.rules[0]: DNS server not found: remote"},
      {"DNS final", doc("", kDirect, R"(,"dns":{"servers":[{"type":"local","tag":"l"}],"final":"remote"})"),
       "dns: default DNS server not found: remote"},
      {"DNS server after a dropped rcode server",
       doc("", kDirect, R"(,"dns":{"servers":[{"tag":"r","address":"rcode://success"},{"tag":"u","address":"8.8.8.8","detour":"nowhere"}]})"),
       "dns.servers[1]: outbound detour not found: nowhere"},
      {"route_address_set", doc(R"(,"route_address_set":"geo")", kDirect),
       "inbounds[0]: parse route_address_set: rule-set not found: geo"},
  };
  // Reference errors are checked by exact message, path included.
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.error) << c.name;
}

TEST(OptionsRead, DeprecatedAliasesMergeAndAreNotedOnce) {
  std::vector<std::string> notes;
  auto o = options::readOptions(
      R"({"inbounds":[{"type":"tun","inet4_address":"172.19.0.1/30","inet6_address":["fdfe::1/126"],
           "address":"10.9.0.1/24","sniff":true}],
          "outbounds":[{"type":"direct","tag":"direct"}],
          "route":{"rules":[{"rule_set_ipcidr_match_source":true,"outbound":"direct"},
                            {"ip_is_private":true,"outbound":"direct"}]}})",
      notes);
  ASSERT_TRUE(o) << o.error().text;
  const auto& address = (*o)->inbounds[0].tun.address;
  ASSERT_EQ(address.size(), 3u);
  EXPECT_EQ(address[0].text, "10.9.0.1/24");
  EXPECT_EQ(address[1].text, "172.19.0.1/30");
  EXPECT_EQ(address[2].address.family, IpFamily::v6);
  EXPECT_TRUE((*o)->route.rules[0].rule.match.rule_set_ip_cidr_match_source);
  // The note order follows the document: the tun aliases, then the legacy sniff field, then the
  // rule field, then the missing action.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "engine: deprecated: tun inet4_address/inet6_address (deprecated in 1.10)",
                       "engine: deprecated: legacy inbound fields (sniff) (deprecated in 1.11)",
                       "engine: deprecated: rule_set_ipcidr_match_source (deprecated in 1.10)",
                       "engine: deprecated: rule without action (deprecated in 1.11)"}));
}

// log.output is noted as ignored, while clash_api's external_controller produces no note. The
// notes list therefore holds exactly one line.
TEST(OptionsRead, ObservationalKeysAreNotedAsIgnored) {
  std::vector<std::string> notes;
  auto o = options::readOptions(
      doc("", kDirect, R"(,"log":{"output":"/var/log/engine.log"},
          "experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"}})"),
      notes);
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_EQ(notes, (std::vector<std::string>{"engine: ignored: log.output"}));
}

TEST(OptionsRead, LegacyDnsServersBecomeTheNewForm) {
  auto o = readDoc(doc("", kDirect + R"(,{"type":"block","tag":"block"})",
                       R"(,"dns":{"servers":[
      {"tag":"remote","address":"https://1.1.1.1/dns-query","detour":"direct"},
      {"tag":"custom","address":"h3://dns.example:8443/q","address_resolver":"local"},
      {"tag":"plain","address":"[2001:db8::1]:5353"},
      {"tag":"block","address":"rcode://refused"},
      {"tag":"local","address":"local"},
      {"tag":"fake","address":"fakeip"}],
    "rules":[{"domain":"ads.example","server":"block"},{"outbound":"any","server":"local"}],
    "fakeip":{"enabled":true,"inet4_range":"198.18.0.0/15"}})"));
  ASSERT_TRUE(o) << o.error().text;
  const DnsOptions& dns = *(*o)->dns;
  ASSERT_EQ(dns.servers.size(), 5u);  // the rcode server is gone
  const auto& remote = std::get<HttpsDnsServer>(dns.servers[0].settings);
  EXPECT_EQ(dns.servers[0].type, "https");
  EXPECT_TRUE(dns.servers[0].legacy);
  EXPECT_EQ(remote.server, "1.1.1.1");
  EXPECT_EQ(remote.server_port, 443);
  EXPECT_EQ(remote.path, "/dns-query");
  EXPECT_EQ(remote.dial.detour, "direct");
  const auto& custom = std::get<HttpsDnsServer>(dns.servers[1].settings);
  EXPECT_EQ(dns.servers[1].type, "h3");
  EXPECT_EQ(custom.server_port, 8443);
  EXPECT_EQ(custom.path, "/q");
  // The legacy address_resolver becomes the dial's domain_resolver.
  EXPECT_EQ(custom.dial.domain_resolver->server, "local");
  const auto& plain = std::get<PlainDnsServer>(dns.servers[2].settings);
  EXPECT_EQ(dns.servers[2].type, "udp");
  EXPECT_EQ(plain.server, "2001:db8::1");
  EXPECT_EQ(plain.server_port, 5353);
  EXPECT_EQ(std::get<FakeIpDnsServer>(dns.servers[4].settings).inet4_range->text, "198.18.0.0/15");
  const auto& predefined = std::get<DnsPredefinedAction>(dns.rules[0].action);
  EXPECT_EQ(predefined.rcode, 5);
  EXPECT_EQ(dns.rules[1].rule.match.outbound, std::vector<std::string>{"any"});
}

// The JSON layer under the reader: strict syntax, exact integers, decoded
// escapes, duplicates kept in order, bounded nesting.
TEST(OptionsJson, AcceptsExactlyStrictJson) {
  // The JSON layer accepts only strict JSON. It refuses an empty text, two documents in a row,
  // single quotes, trailing commas, leading zeros, a bare dot or minus, and partial literals. It
  // also refuses raw control characters, unknown escapes, broken surrogates and bad UTF-8. Nesting
  // is allowed to 128 levels; 129 levels fail, as do 100000 unclosed brackets.
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"a":[1,-2,3.5e1,true,false,null,"x"]})", true},
      {" \t\n{}\r\n", true},
      {"", false},
      {"{} {}", false},
      {"{'a':1}", false},
      {R"({"a":1,})", false},
      {"[01]", false},
      {"[1.]", false},
      {"[-]", false},
      {"[tru]", false},
      {"[\"a\tb\"]", false},           // raw control character
      {R"(["\x"])", false},
      {R"(["\ud800"])", false},        // unpaired high surrogate
      {R"(["\udc00\ud800"])", false},  // reversed pair
      {"[\"\xC0\xAF\"]", false},       // overlong encoding
      {"[\"\xED\xA0\x80\"]", false},   // encoded surrogate
      {"[\"\xF4\x90\x80\x80\"]", false},  // beyond U+10FFFF
      {"[\"\xF0\x9F\x98\x80\"]", true},
      {std::string(128, '[') + std::string(128, ']'), true},
      {std::string(129, '[') + std::string(129, ']'), false},
      {std::string(100000, '['), false},
  };
  // Only the first 40 characters label a case, since the deepest inputs run to 100000 characters.
  for (const auto& c : cases) {
    auto v = options::parseDocument(c.text);
    EXPECT_EQ(v.ok(), c.ok) << c.text.substr(0, 40) << (v ? "" : " " + v.error().text);
  }
}

// UINT64_MAX stays unsigned and INT64_MIN stays negative. One past UINT64_MAX falls back to the
// fraction kind, and -0 counts as unsigned. All three "k"/"K" members are kept in order, making
// eight in all.
TEST(OptionsJson, KeepsValuesExactly) {
  auto v = options::parseDocument(
      R"({"s":"\u00e9\ud83d\ude00\n\"\\\/","big":18446744073709551615,"neg":-9223372036854775808,
          "over":18446744073709551616,"zero":-0,"k":1,"K":2,"k":3})");
  ASSERT_TRUE(v) << v.error().text;
  const auto& m = v->members;
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(m[0].value.text, "\xC3\xA9\xF0\x9F\x98\x80\n\"\\/");
  EXPECT_EQ(m[1].value.unsigned_, 18446744073709551615u);
  EXPECT_EQ(m[2].value.negative, INT64_MIN);
  EXPECT_EQ(m[3].value.num, options::Value::Num::fraction);
  EXPECT_EQ(m[4].value.num, options::Value::Num::unsigned_);
  EXPECT_EQ(m[5].key, "k");
  EXPECT_EQ(m[6].key, "K");
  // member() returns 3, the value of the last "k".
  EXPECT_EQ(options::member(*v, "k")->unsigned_, 3u);
}

// The support table: what this release refuses by name, and what it lets
// through at default values.
TEST(OptionsSupport, RefusesWhatThisReleaseDoesNotRun) {
  // These features are refused by name, with the path of the first offending key. In the protocol
  // case "ssh" and "ntp" pass, and the message names "smtp" under rules[1]. Some refusals depend
  // on the value: endpoints:[] and netns:"" pass in the next test, while a non-empty endpoints
  // list or netns path is refused here.
  const std::vector<Failure> cases = {
      {"auto_redirect", doc(R"(,"auto_redirect":true)", kDirect),
       "inbounds[0].auto_redirect: unsupported by this engine: auto_redirect"},
      {"include_interface", doc(R"(,"include_interface":"eth0")", kDirect),
       "inbounds[0].include_interface: unsupported by this engine: include_interface"},
      {"quic transport", doc("", kVless.substr(0, kVless.size() - 1) + R"(,"transport":{"type":"quic"}})"),
       R"(outbounds[0].transport.type: unsupported by this engine: transport type "quic")"},
      {"ws early data", doc("", kVless.substr(0, kVless.size() - 1) + R"(,"transport":{"type":"ws","max_early_data":2048}})"),
       "outbounds[0].transport.max_early_data: unsupported by this engine: max_early_data"},
      {"utls over QUIC", doc("", kHy2Head + R"(,"tls":{"enabled":true,"server_name":"hy2.example.org","utls":{"enabled":true}}})"),
       "outbounds[0].tls.utls: unsupported by this engine: utls"},
      {"fragment over QUIC", doc("", kHy2Head + R"(,"tls":{"enabled":true,"server_name":"hy2.example.org","fragment":true}})"),
       "outbounds[0].tls.fragment: unsupported by this engine: fragment"},
      {"protocol without a sniffer", doc("", kDirect, R"(,"route":{"rules":[{"type":"logical","mode":"or","rules":[{"protocol":"ssh"},{"protocol":["ntp","smtp"]}],"action":"reject"}]})"),
       R"(route.rules[0].rules[1].protocol: unsupported by this engine: protocol "smtp")"},
      {"removed geoip rule item", doc("", kDirect, R"(,"route":{"rules":[{"geoip":"ru","outbound":"direct"}]})"),
       "route.rules[0].geoip: unsupported by this engine: geoip"},
      {"process rule in a logical rule",
       doc("", kDirect, R"(,"route":{"rules":[{"type":"logical","mode":"and","rules":[{"process_name":"curl"}],"outbound":"direct"}]})"),
       "route.rules[0].rules[0].process_name: unsupported by this engine: process_name"},
      {"predefined DNS answer", doc("", kDirect, R"(,"dns":{"servers":[{"type":"local","tag":"l"}],"rules":[{"domain":"a.example","action":"predefined"}]})"),
       R"(dns.rules[0].action: unsupported by this engine: DNS rule action "predefined")"},
      {"DNS answer filter", doc("", kDirect, R"(,"dns":{"servers":[{"type":"local","tag":"l"}],"rules":[{"ip_is_private":true,"server":"l"}]})"),
       "dns.rules[0].ip_is_private: unsupported by this engine: ip_is_private"},
      {"DNS over QUIC not built", doc("", kDirect, R"(,"dns":{"servers":[{"type":"quic","tag":"q","server":"192.0.2.53"}]})"),
       R"(dns.servers[0].type: unsupported by this engine: DNS server type "quic")"},
      {"legacy DNS over HTTP/3 not built", doc("", kDirect, R"(,"dns":{"servers":[{"tag":"h","address":"h3://192.0.2.53/dns-query"}]})"),
       R"(dns.servers[0].address: unsupported by this engine: DNS server type "h3")"},
      {"ntp", doc("", kDirect, R"(,"ntp":{"enabled":true,"server":"time.example"})"),
       "ntp.enabled: unsupported by this engine: ntp"},
      {"non-empty endpoints", doc("", kDirect, R"(,"endpoints":[{"type":"wireguard"}])"),
       "endpoints: unsupported by this engine: endpoints"},
      {"cache file with fake IPs", doc("", kDirect, R"(,"experimental":{"cache_file":{"enabled":true,"store_fakeip":true}})"),
       "experimental.cache_file.store_fakeip: unsupported by this engine: store_fakeip"},
      {"control interface dashboard files", doc("", kDirect, R"(,"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","external_ui":"ui"}})"),
       "experimental.clash_api.external_ui: unsupported by this engine: external_ui"},
      {"control interface dashboard download", doc("", kDirect, R"(,"experimental":{"clash_api":{"external_ui_download_url":"https://ui.example/ui.zip"}})"),
       "experimental.clash_api.external_ui_download_url: unsupported by this engine: external_ui_download_url"},
      {"v2ray_api", doc("", kDirect, R"(,"experimental":{"v2ray_api":{}})"),
       "experimental.v2ray_api: unsupported by this engine: v2ray_api"},
      {"netns", doc("", R"({"type":"direct","netns":"/run/netns/x"})"),
       "outbounds[0].netns: unsupported by this engine: netns"},
      {"hysteria2 through a detour", doc("", kHy2Head + kTls + R"(,"detour":"m"},{"type":"direct","tag":"m","routing_mark":7})"),
       "outbounds[0].detour: unsupported by this engine: detour"},
      {"hysteria2 without SNI", doc("", kHy2Head + R"(,"tls":{"enabled":true,"disable_sni":true}})"),
       "outbounds[0].tls.disable_sni: unsupported by this engine: disable_sni"},
      {"known outbound kind not read", doc("", R"({"type":"vmess","server":"a"})"),
       R"(outbounds[0].type: unsupported by this engine: outbound type "vmess")"},
      {"known inbound kind not read", R"({"inbounds":[{"type":"mixed","listen_port":1080}]})",
       R"(inbounds[0].type: unsupported by this engine: inbound type "mixed")"},
  };
  // parseErrorOf is used because these refusals come from the support table.
  for (const auto& c : cases) EXPECT_EQ(parseErrorOf(c.text), c.error) << c.name;
}

// Every key here is present at a value this release can run, including auto_redirect false, gso
// false, empty endpoints and an empty netns. The only log line expected is the domain_strategy
// deprecation.
TEST(OptionsSupport, AcceptsDefaultsAndTheFirstReleaseFeatures) {
  std::string text = doc(
      R"(,"interface_name":"corvane0","mtu":1400,"stack":"gvisor","auto_redirect":false,
         "iproute2_table_index":2022,"udp_timeout":"5m","endpoint_independent_nat":true,"gso":false)",
      R"({"type":"direct","tag":"direct","bind_interface":"eth0","inet4_bind_address":"192.0.2.2",
          "routing_mark":20835,"reuse_addr":true,"connect_timeout":"5s","domain_strategy":"prefer_ipv4",
          "fallback_delay":"300ms","tcp_fast_open":true,"udp_fragment":true,"netns":""},
         {"type":"block","tag":"block"},
         {"type":"selector","tag":"proxy","outbounds":["direct","block"],"default":"block"},
         {"type":"urltest","tag":"auto","outbounds":["direct"]},
         {"type":"vless","tag":"v","server":"203.0.113.10","server_port":443,
          "uuid":"21a95e88-77de-4d5c-bb60-582d4a9cc467","flow":"",
          "tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":false},
                 "fragment":true,"record_fragment":true,"fragment_fallback_delay":"200ms"}})",
      R"(,"$schema":"x","log":{"level":"warn","output":"stderr"},"endpoints":[],"services":[],
         "ntp":{"enabled":false},"certificate":{},
         "route":{"rules":[],"final":"proxy","auto_detect_interface":true,"default_interface":"eth0",
                  "default_mark":"0x5163","rule_set":[{"type":"local","tag":"g","path":"/etc/g.srs"}]},
         "experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","default_mode":"Rule"},
                         "cache_file":{"enabled":false}})");
  std::vector<std::string> lines;
  // The sink captures lines by reference. It is reset before any ASSERT can return, so it never
  // outlives the local vector.
  setLogSink([&lines](std::string_view line) { lines.emplace_back(line); });
  auto o = parseOptions(text);
  setLogSink({});
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_EQ((*o)->route.final, "proxy");
  // The selector's explicit default "block" is kept, not replaced by its first member.
  EXPECT_EQ(std::get<SelectorOutbound>((*o)->outbounds[2].settings).default_outbound, "block");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("engine: deprecated: dial field domain_strategy (deprecated in 1.12)"),
            std::string::npos);
}

// Resolvers, client subnets and trusted certificates are built; a DNS
// server's dial and TLS extras that this engine cannot run are refused by name.
TEST(OptionsSupport, ResolversCertificatesAndDnsServerExtras) {
  // SERVER is a six-character placeholder that withServer replaces with one server object. The udp
  // server stays at index 0, so each refused server is reported as dns.servers[1].
  const std::string servers =
      R"(,"dns":{"servers":[{"type":"udp","tag":"u","server":"192.0.2.53"},SERVER]})";
  auto withServer = [&](const std::string& server) {
    std::string extra = servers;
    return doc("", kDirect, extra.replace(extra.find("SERVER"), 6, server));
  };
  const std::vector<Failure> refused = {
      {"DNS server netns", withServer(R"({"type":"tcp","tag":"t","server":"192.0.2.54","netns":"/run/netns/x"})"),
       "dns.servers[1].netns: unsupported by this engine: netns"},
      {"DNS server utls", withServer(R"({"type":"https","tag":"h","server":"192.0.2.54","tls":{"utls":{"enabled":true}}})"),
       "dns.servers[1].tls.utls: unsupported by this engine: utls"},
      {"DNS server ECH", withServer(R"({"type":"tls","tag":"t","server":"192.0.2.54","tls":{"ech":{"enabled":true}}})"),
       "dns.servers[1].tls.ech: unsupported by this engine: ech"},
      {"DNS server record fragments", withServer(R"({"type":"https","tag":"h","server":"192.0.2.54","tls":{"record_fragment":true}})"),
       "dns.servers[1].tls.record_fragment: unsupported by this engine: record_fragment"},
  };
  for (const auto& c : refused) EXPECT_EQ(parseErrorOf(c.text), c.error) << c.name;
  // Cipher suites are checked name by name. The first entry is known, so the error names only
  // TLS_FAKE.
  EXPECT_EQ(parseErrorOf(doc("", kVless.substr(0, kVless.size() - 2) +
                                     R"(,"cipher_suites":["TLS_RSA_WITH_AES_128_CBC_SHA","TLS_FAKE"]}})")),
            "outbounds[0].tls.cipher_suites: unknown cipher suite: TLS_FAKE");

  // This document must parse in full. It sets resolvers as an object or a bare tag, client subnets
  // as a prefix or a bare address, inline and file certificates, and cipher suites on both an
  // outbound and DNS servers.
  auto o = parseOptions(doc(
      "",
      R"({"type":"direct","tag":"direct","domain_resolver":{"server":"u","strategy":"ipv4_only",
          "client_subnet":"198.51.100.0/24"}},
         {"type":"vless","tag":"proxy","server":"node.example","server_port":443,
          "uuid":"21a95e88-77de-4d5c-bb60-582d4a9cc467","domain_resolver":"h",
          "tls":{"enabled":true,"certificate":["-----BEGIN CERTIFICATE-----","-----END CERTIFICATE-----"],
                 "certificate_path":"certificates/ca.pem",
                 "cipher_suites":["TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256","TLS_AES_128_GCM_SHA256"]}})",
      R"(,"dns":{"servers":[{"type":"udp","tag":"u","server":"192.0.2.53","routing_mark":7,"connect_timeout":"2s"},
                           {"type":"https","tag":"h","server":"dns.example","domain_resolver":"u",
                            "tls":{"certificate_path":"certificates/doh.pem","cipher_suites":["TLS_RSA_WITH_AES_256_CBC_SHA"]}},
                           {"tag":"l","address":"tls://dns.example","address_resolver":"u","address_strategy":"ipv4_only",
                            "client_subnet":"203.0.113.1"}],
                "rules":[{"outbound":"any","server":"u","client_subnet":"2001:db8::/56"}],
                "strategy":"prefer_ipv6","client_subnet":"198.51.100.7"},
         "route":{"default_domain_resolver":{"server":"h","disable_cache":true},
                  "rules":[{"action":"resolve","server":"u","client_subnet":"192.0.2.0/24"}]})"));
  ASSERT_TRUE(o) << o.error().text;
  const auto& legacy = std::get<TlsDnsServer>((*o)->dns->servers[2].settings);
  ASSERT_TRUE(legacy.dial.domain_resolver);
  EXPECT_EQ(legacy.dial.domain_resolver->server, "u");
  EXPECT_EQ(legacy.dial.domain_resolver->strategy, DomainStrategy::ipv4_only);
  EXPECT_EQ((*o)->dns->servers[2].client_subnet->length, 32) << "a bare address is a /32";
  // The certificate lines are joined with a newline after each, including the last.
  EXPECT_EQ(certificatePem(vless(**o, 1).tls),
            "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  // The direct outbound carries no TLS. Only the vless outbound, the https server and the legacy
  // tls server do.
  EXPECT_EQ(tlsObjects(**o).size(), 3u) << "the vless outbound's and two DNS servers'";
}

// The three example documents a provider sends. This release reads them
// whole and refuses them at the first feature it does not run yet.
const char* const kExampleA = R"({
  "log": {"level": "warn", "timestamp": true},
  "dns": {
    "servers": [
      {"type": "https", "tag": "dns-remote", "server": "1.1.1.1", "detour": "proxy"},
      {"type": "udp", "tag": "dns-direct", "server": "77.88.8.8"}
    ],
    "rules": [
      {"rule_set": ["geosite-ru"], "server": "dns-direct"},
      {"domain_suffix": ["ru", "xn--p1ai", "su"], "server": "dns-direct"}
    ],
    "final": "dns-remote",
    "strategy": "ipv4_only",
    "independent_cache": true
  },
  "inbounds": [
    {
      "type": "tun", "tag": "tun-in", "interface_name": "tun0",
      "address": ["172.19.0.1/30"], "mtu": 1500,
      "auto_route": true, "strict_route": true, "stack": "system"
    }
  ],
  "outbounds": [
    {
      "type": "vless", "tag": "proxy",
      "server": "203.0.113.10", "server_port": 443,
      "uuid": "21a95e88-77de-4d5c-bb60-582d4a9cc467",
      "flow": "xtls-rprx-vision",
      "tls": {
        "enabled": true, "server_name": "www.example.com",
        "utls": {"enabled": true, "fingerprint": "chrome"},
        "reality": {"enabled": true, "public_key": "MmcY2POwD5FdMejrMVwnonYEKP7ifZBQ0cxdSlbR4n4", "short_id": "45d1cfe2"}
      }
    },
    {"type": "direct", "tag": "direct"},
    {"type": "block", "tag": "block"}
  ],
  "route": {
    "rules": [
      {"action": "sniff"},
      {"protocol": "dns", "action": "hijack-dns"},
      {"network": "udp", "port": 443, "outbound": "block"},
      {"ip_is_private": true, "outbound": "direct"},
      {"rule_set": ["geoip-ru", "geosite-ru"], "outbound": "direct"},
      {"domain_suffix": ["ru", "xn--p1ai", "su"], "outbound": "direct"}
    ],
    "rule_set": [
      {"type": "remote", "tag": "geoip-ru", "format": "binary",
       "url": "https://rules.example.net/geoip-ru.srs", "download_detour": "proxy", "update_interval": "1d"},
      {"type": "remote", "tag": "geosite-ru", "format": "binary",
       "url": "https://rules.example.net/geosite-ru.srs", "download_detour": "proxy"}
    ],
    "final": "proxy",
    "auto_detect_interface": true
  },
  "experimental": {
    "cache_file": {"enabled": true, "path": "cache.db"},
    "clash_api": {"external_controller": "127.0.0.1:9090", "secret": "7SNFByYdd5kob46x"}
  }
})";

// Written in the legacy forms: DNS servers given by address, and sniff on the inbound. The reader
// therefore converts them rather than reading them as they stand.
const char* const kExampleB = R"({
  "log": {"level": "info"},
  "dns": {
    "servers": [
      {"tag": "remote", "address": "https://1.1.1.1/dns-query", "detour": "proxy"},
      {"tag": "local", "address": "local", "detour": "direct"}
    ],
    "rules": [
      {"outbound": "any", "server": "local"}
    ],
    "final": "remote",
    "strategy": "ipv4_only"
  },
  "inbounds": [
    {
      "type": "tun", "tag": "tun-in", "interface_name": "tun0",
      "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "mtu": 1400,
      "auto_route": true, "strict_route": true, "stack": "mixed",
      "sniff": true, "sniff_override_destination": false
    }
  ],
  "outbounds": [
    {
      "type": "hysteria2", "tag": "proxy",
      "server": "hy2.example.org", "server_port": 443,
      "server_ports": ["20000:30000"], "hop_interval": "30s",
      "up_mbps": 50, "down_mbps": 200,
      "obfs": {"type": "salamander", "password": "cry-obfs-3f9a"},
      "password": "user-secret-91c2",
      "tls": {"enabled": true, "server_name": "hy2.example.org", "alpn": ["h3"]}
    },
    {"type": "direct", "tag": "direct"}
  ],
  "route": {
    "rules": [
      {"protocol": "dns", "action": "hijack-dns"},
      {"ip_is_private": true, "outbound": "direct"},
      {"protocol": "bittorrent", "action": "reject"}
    ],
    "final": "proxy",
    "auto_detect_interface": true
  }
})";

// (c) with the member outbounds it leaves out.
const char* const kExampleC = R"({
  "inbounds": [{"type": "tun", "address": "172.19.0.1/30"}],
  "outbounds": [
    {"type": "urltest", "tag": "proxy", "outbounds": ["nl-vless", "nl-hy2"],
     "url": "https://www.example.com/generate_204", "interval": "3m", "tolerance": 50},
    {"type": "selector", "tag": "manual", "outbounds": ["nl-vless", "nl-hy2"], "default": "nl-vless"},
    {"type": "vless", "tag": "nl-vless", "server": "203.0.113.10", "server_port": 443,
     "uuid": "21a95e88-77de-4d5c-bb60-582d4a9cc467", "tls": {"enabled": true, "server_name": "www.example.com"}},
    {"type": "hysteria2", "tag": "nl-hy2", "server": "hy2.example.org", "server_port": 443,
     "password": "p", "tls": {"enabled": true}}
  ]
})";

// Each example is read in full with readOptions and checked on a few values. It is then put
// through parseOptions, whose support table must not refuse it.
TEST(OptionsExamples, ReadWhole) {
  auto a = readDoc(kExampleA);
  ASSERT_TRUE(a) << a.error().text;
  const auto& reality = vless(**a).tls.reality;
  // The hex short_id "45d1cfe2" becomes these four bytes.
  EXPECT_EQ(reality.short_id_bytes, (std::vector<uint8_t>{0x45, 0xd1, 0xcf, 0xe2}));
  EXPECT_EQ(reality.public_key_bytes[0], 0x32);
  // The example has no packet_encoding, so it gets the xudp default.
  EXPECT_EQ(vless(**a).packet_encoding, PacketEncoding::xudp);
  EXPECT_TRUE(std::holds_alternative<SniffAction>((*a)->route.rules[0].action));
  // rules[2] is the udp port 443 rule that sends traffic to block.
  EXPECT_EQ(std::get<RouteAction>((*a)->route.rules[2].action).outbound, "block");
  // REALITY, uTLS and vision are built, so (a) is read without a refusal.
  EXPECT_EQ(parseErrorOf(kExampleA), "");

  auto b = readDoc(kExampleB);
  ASSERT_TRUE(b) << b.error().text;
  const auto& hy2 = std::get<Hysteria2Outbound>((*b)->outbounds[0].settings);
  // The single "20000:30000" entry becomes one range, and "30s" becomes 30 seconds.
  EXPECT_EQ(hy2.server_ports, (std::vector<PortRange>{{20000, 30000}}));
  EXPECT_EQ(hy2.hop_interval, 30s);
  EXPECT_EQ(hy2.obfs.password, "cry-obfs-3f9a");
  EXPECT_TRUE((*b)->inbounds[0].tun.sniff);
  // "mixed" is kept as a TunStack value.
  EXPECT_EQ((*b)->inbounds[0].tun.stack, TunStack::mixed);
  const auto& remote = (*b)->dns->servers[0];
  EXPECT_EQ(remote.type, "https");
  EXPECT_EQ(std::get<HttpsDnsServer>(remote.settings).path, "/dns-query");
  EXPECT_EQ(std::get<HttpsDnsServer>(remote.settings).server, "1.1.1.1");

  // Its DNS over HTTPS server and its hysteria2 outbound are built, so (b) runs.
  EXPECT_TRUE(parseOptions(kExampleB).ok()) << parseErrorOf(kExampleB);

  // Nothing in (c) is refused: vless, hysteria2 and urltest are all built.
  EXPECT_TRUE(parseOptions(kExampleC).ok()) << parseErrorOf(kExampleC);
  auto c = readDoc(kExampleC);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(std::get<UrlTestOutbound>((*c)->outbounds[0].settings).interval, 3min);
  // Cuts everything from the comma before the vless member to the array's closing "\n  ]". This
  // removes both member outbounds and leaves urltest and selector pointing at tags that no longer
  // exist.
  std::string bare = kExampleC;
  bare.erase(bare.find(R"(,
    {"type": "vless")"), bare.find("\n  ]") - bare.find(R"(,
    {"type": "vless")"));
  // The first unresolved name is reported: urltest at outbounds[0] and its first member, nl-vless.
  EXPECT_EQ(parseErrorOf(bare), "outbounds[0]: outbound not found: nl-vless");
}

}  // namespace
}  // namespace corvane::engine
