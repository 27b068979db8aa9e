/*
 * Tests the policy side of the kill switch. It covers IP literal parsing and canonical text,
 * port-range parsing, and collecting proxy server endpoints from engine configurations with names
 * resolved through an injectable LookupIP. It also covers the limits on concurrent lookups,
 * collecting tun prefixes, and the nft ruleset text built from a ksPolicy. Resolution is faked by
 * a table-driven resolver, except in ResolveHost, which queries the system resolver inside a
 * throwaway network namespace. The lookup-limit test needs lookupsInFlight to be zero when it
 * begins, and it relies on abandoned lookups keeping their places until they return.
 */
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "corvaned/killswitch_policy.h"
#include "corvaned/tests/killswitch_netns.h"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

NodeAddr node(const char* ip, uint16_t port, uint16_t to = 0) {
  return NodeAddr{*IPAddr::parse(ip), port, to ? to : port};
}

// Resolves only the names in the table; anything else fails like a lookup
// that found nothing.
LookupIP fakeResolver(std::map<std::string, std::vector<const char*>> names) {
  // The table is captured by value, so the returned function outlives its argument. An unknown
  // name yields the exact error text that NodesFromConfigsErrors expects after its prefix.
  return [names](std::string_view host) -> Result<std::vector<IPAddr>> {
    auto it = names.find(std::string(host));
    if (it == names.end()) return Error{"lookup " + std::string(host) + ": no such host"};
    std::vector<IPAddr> out;
    for (const char* a : it->second) out.push_back(*IPAddr::parse(a));
    return out;
  };
}

TEST(KillSwitchAddr, CanonicalText) {
  struct Case {
    const char* in;
    const char* out;
    bool v6;
  } cases[] = {
      {"203.0.113.5", "203.0.113.5", false},
      {"::ffff:203.0.113.5", "203.0.113.5", false},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", true},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", true},  // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", true},  // a single zero group stays
      {"::", "::", true},
      {"::1.2.3.4", "::102:304", true},
  };
  for (const auto& c : cases) {
    auto a = IPAddr::parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->text(), c.out) << c.in;
    EXPECT_EQ(a->v6, c.v6) << c.in;
  }
  // A host name and an address with a zone suffix are not literals, so parse must fail for both.
  EXPECT_FALSE(IPAddr::parse("example.com"));
  EXPECT_FALSE(IPAddr::parse("fe80::1%eth0"));
}

// Spaces around numbers and around the separator are trimmed, and both '-' and ':' separate. Port
// 0, a reversed range, a sign, a value above 65535, a missing bound and a third part are all
// refused.
TEST(KillSwitchPolicy, ParsePortRange) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t first, last;
  } cases[] = {
      {"443", true, 443, 443},           {" 443 ", true, 443, 443},
      {"20000-30000", true, 20000, 30000}, {"20000:30000", true, 20000, 30000},
      {" 1 - 65535 ", true, 1, 65535},   {"500-500", true, 500, 500},
      {"0", false, 0, 0},                      {"500-400", false, 0, 0},
      {"1-2-3", false, 0, 0},                  {"https", false, 0, 0},
      {"", false, 0, 0},                       {"65536", false, 0, 0},
      {"0-10", false, 0, 0},                   {"-5", false, 0, 0},
      {"+5", false, 0, 0},                     {"10:", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parsePortRange(c.text);
    // ok is checked for every case, but first and last only when parsing succeeds; their values
    // after a failure are not part of the contract tested here.
    EXPECT_EQ(r.ok, c.ok) << "\"" << c.text << "\"";
    if (c.ok) {
      EXPECT_EQ(r.first, c.first) << c.text;
      EXPECT_EQ(r.last, c.last) << c.text;
    }
  }
}

// Expected lists are deduplicated and ordered IPv4 first, then by port start. Only vless and
// hysteria2 outbounds with a string server and a numeric port count.
TEST(KillSwitchPolicy, NodesFromConfigs) {
  // hy.test has one address of each family; mapped.test answers only with a mapped address, which
  // must come back as IPv4.
  auto resolver = fakeResolver({{"hy.test", {"198.51.100.20", "2001:db8::20"}},
                                {"mapped.test", {"::ffff:198.51.100.30"}}});
  struct Case {
    const char* name;
    std::vector<std::string> configs;
    std::vector<NodeAddr> want;
  } cases[] = {
      {"one vless beside a direct outbound",
       {R"({"outbounds":[{"type":"vless","server":"203.0.113.5","server_port":443},
                         {"type":"direct","server":"203.0.113.9","server_port":80}]})"},
       {node("203.0.113.5", 443)}},
      {"hysteria2 port hopping, per resolved address, sorted v4 first",
       {R"({"outbounds":[{"type":"hysteria2","server":"hy.test","server_port":443,
            "server_ports":["25000-26000","20000:30000",7,"0","bad"]}]})"},
       {node("198.51.100.20", 443), node("198.51.100.20", 20000, 30000),
        node("198.51.100.20", 25000, 26000), node("2001:db8::20", 443),
        node("2001:db8::20", 20000, 30000), node("2001:db8::20", 25000, 26000)}},
      {"same server in two candidates counts once",
       {R"({"outbounds":[{"type":"vless","server":"203.0.113.5","server_port":443}]})",
        R"({"outbounds":[{"type":"vless","server":"203.0.113.5","server_port":443},
                         {"type":"vless","server":"::ffff:203.0.113.5","server_port":443}]})"},
       {node("203.0.113.5", 443)}},
      {"mapped answers and literals become IPv4; fractions are cut",
       {R"({"outbounds":[{"type":"vless","server":"mapped.test","server_port":8443.9},
                         {"type":"vless","server":"2001:DB8::1","server_port":443}]})"},
       {node("198.51.100.30", 8443), node("2001:db8::1", 443)}},
      {"keys in any case, the last one that is not null, as the engine reads them",
       {R"({"Outbounds":[{"TYPE":"vless","Server":"203.0.113.1","SERVER_PORT":443,
                          "server":"203.0.113.2","Server":"203.0.113.3","server":"203.0.113.4",
                          "Server_Port":null}]})"},
       {node("203.0.113.4", 443)}},
      {"unusable outbounds contribute nothing",
       {R"({"outbounds":[{"type":"vless","server":"203.0.113.5","server_port":"443"},
                         {"type":"vless","server":"","server_port":443},
                         {"type":"vless","server_port":443},
                         {"type":"vless","server":"203.0.113.5","server_port":0},
                         {"type":"vless","server":"203.0.113.5","server_port":0.5},
                         {"type":"vless","server":"203.0.113.5","server_port":65536},
                         {"type":"VLESS","server":"203.0.113.5","server_port":443},
                         {"type":"trojan","server":"203.0.113.5","server_port":443},
                         null]})",
        R"({"inbounds":[]})", "null", R"({"outbounds":null})"},
       {}},
  };
  // All documents of a case go into one call, so duplicates across documents are removed too.
  for (const auto& c : cases) {
    auto got = nodesFromConfigs(c.configs, resolver);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Each case's error must start with its prefix. Every non-conforming shape in the first four cases
// is reported as invalid JSON, while a failed lookup wraps the resolver's own message.
TEST(KillSwitchPolicy, NodesFromConfigsErrors) {
  auto resolver = fakeResolver({});
  struct Case {
    std::string config;
    const char* prefix;
  } cases[] = {
      {"not json", "invalid JSON: "},
      {R"({"outbounds":{"type":"vless"}})", "invalid JSON: "},
      {R"({"outbounds":[1]})", "invalid JSON: "},
      {R"([])", "invalid JSON: "},
      {R"({"outbounds":[{"type":"vless","server":"gone\".test","server_port":443}]})",
       R"(resolve node "gone\".test": lookup gone".test: no such host)"},
  };
  for (const auto& c : cases) {
    // A good document first: one bad document fails the whole call.
    auto got = nodesFromConfigs(
        {R"({"outbounds":[{"type":"vless","server":"203.0.113.5","server_port":443}]})", c.config},
        resolver);
    ASSERT_FALSE(got) << c.config;
    // rfind with position 0 returns 0 only when the text starts with the prefix, so this is a
    // starts-with check.
    EXPECT_EQ(got.error().text.rfind(c.prefix, 0), 0u) << got.error().text;
  }
}

TEST(KillSwitchPolicy, ResolveHost) {
  // Literals never reach the resolver.
  LookupIP refuse = [](std::string_view h) -> Result<std::vector<IPAddr>> {
    return Error{"asked for " + std::string(h)};
  };
  auto literal = resolveHost("::ffff:203.0.113.5", refuse);
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->at(0).text(), "203.0.113.5");
  // A name's lookup error is passed through unchanged, with no prefix added.
  EXPECT_EQ(resolveHost("node.test", refuse).error().text, "asked for node.test");

  // The system resolver answers "localhost" from the hosts file; inside an
  // empty namespace a query could not leave the host even if it tried.
  nstest::TestNetns ns("p");
  ASSERT_TRUE(ns.ok());
  // inNetns wraps the callback's result: the outer check is whether the namespace could be
  // entered, and the inner one is the lookup.
  auto local = nstest::inNetns(ns.name(), [] {
    return resolveHost("localhost", [](std::string_view h) { return systemLookupIP(h); });
  });
  ASSERT_TRUE(local) << "could not enter " << ns.name();
  ASSERT_TRUE(*local) << local->error().text;
  EXPECT_NE(std::find((*local)->begin(), (*local)->end(), *IPAddr::parse("127.0.0.1")), (*local)->end());
}

// Names that never resolve: one request waits once for all of them, and the
// lookups left running hold places that later requests cannot exceed.
TEST(KillSwitchPolicy, LookupsAreBoundedInTimeAndNumber) {
  // Both are shared_ptr because abandoned lookups keep running after the 20ms wait and may outlive
  // later statements; the captured copies keep the flag and counter alive.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Every call counts itself and then blocks until release is set, so no lookup can answer within
  // a short timeout.
  LookupIP slow = [release, calls](std::string_view) -> Result<std::vector<IPAddr>> {
    ++*calls;
    while (!*release) std::this_thread::sleep_for(1ms);
    return std::vector<IPAddr>{*IPAddr::parse("203.0.113.5")};
  };
  // config(first, n) names servers n<first>.test onward, so config(10, 4) uses n10.test to
  // n13.test.
  auto config = [](int first, int n) {
    std::string outbounds;
    for (int i = first; i < first + n; i++)
      outbounds += std::string(outbounds.empty() ? "" : ",") + R"({"type":"vless","server":"n)" +
                   std::to_string(i) + R"(.test","server_port":443})";
    return R"({"outbounds":[)" + outbounds + "]}";
  };
  // Lookups left over from another test would occupy places and change every count below.
  ASSERT_EQ(lookupsInFlight(), 0u);

  // The same name in two documents is looked up once.
  auto got = nodesFromConfigs({config(0, 5), config(0, 1)}, slow, 20ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, R"(resolve node "n0.test": lookup n0.test: no answer within 20ms)");
  EXPECT_EQ(lookupsInFlight(), 5u) << "abandoned lookups still hold their places";
  // Lookups start on their own threads, so the test waits up to about five seconds for all five to
  // have entered slow.
  for (int i = 0; i < 5000 && *calls < 5; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*calls, 5);

  // Five are still held and four more are wanted, and 5 + 4 = 9 is more than the limit of 8, so
  // the request is refused before any lookup starts.
  got = nodesFromConfigs({config(10, 4)}, slow, 20ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "resolve nodes: too many name lookups in progress (5 running, 4 wanted, at most 8)");
  // A single request with 9 distinct names exceeds the limit on its own, and the error text
  // differs from the in-flight case.
  got = nodesFromConfigs({config(20, kMaxLookups + 1)}, slow, 20ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "too many node names (9 > 8)");
  EXPECT_EQ(*calls, 5) << "refused requests start no lookup";

  *release = true;
  // Once released, the abandoned lookups return and give their places back; the loop waits up to
  // about five seconds for that.
  for (int i = 0; i < 5000 && lookupsInFlight() > 0; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(lookupsInFlight(), 0u);
  // Exactly kMaxLookups names fit once the places are free, and the long timeout lets them all
  // answer.
  got = nodesFromConfigs({config(30, kMaxLookups)}, slow, 5s);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->size(), 1u) << "every name gave the same address";
}

TEST(KillSwitchPolicy, TunPrefixes) {
  auto got = tunPrefixes({
      R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30","fdfe:dcba:9876::1/126","bad"]},
                      {"type":"mixed","address":["10.9.9.9/24"]}]})",
      R"({"inbounds":[{"type":"tun","address":["172.19.0.2/30","172.20.0.1/30"]}]})",
      R"({"inbounds":[{"type":"tun","address":"172.21.0.1/30"}]})",  // wrong shape: skipped
      R"({"inbounds":[{"type":"tun","address":["172.22.0.1/30", 5]}]})",
      "not json",
  });
  std::vector<std::string> texts;
  for (const auto& p : got) texts.push_back(p.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"172.19.0.0/30", "fdfe:dcba:9876::/126", "172.20.0.0/30"}));
}

TEST(KillSwitchPolicy, RulesetText) {
  // The fields are nodes, tun interface name, mark and tun prefixes. The mapped node must print as
  // IPv4 under "ip daddr", and the upper-case IPv6 address in lower case under "ip6 daddr".
  ksPolicy policy{{node("203.0.113.5", 443), node("203.0.113.5", 20000, 30000),
                   node("::ffff:198.51.100.1", 8443), node("2001:DB8::1", 443)},
                  "corvane0",
                  0x5163,
                  {*IPPrefix::parse("172.19.0.0/30")}};
  // The text first adds and then deletes the table, so loading it replaces any earlier table
  // without failing when none exists. Since the first matching verdict wins, DNS ports to private
  // ranges are dropped before those ranges are accepted.
  EXPECT_EQ(nftRuleset(policy),
            "add table inet corvane_ks\n"
            "delete table inet corvane_ks\n"
            "table inet corvane_ks {\n"
            "  chain output {\n"
            "    type filter hook output priority -150; policy drop;\n"
            "    oif lo accept\n"
            "    oifname \"corvane0\" accept\n"
            "    meta mark 0x5163 accept\n"
            "    ip daddr 203.0.113.5 meta l4proto { tcp, udp } th dport 443 accept\n"
            "    ip daddr 203.0.113.5 meta l4proto { tcp, udp } th dport 20000-30000 accept\n"
            "    ip daddr 198.51.100.1 meta l4proto { tcp, udp } th dport 8443 accept\n"
            "    ip6 daddr 2001:db8::1 meta l4proto { tcp, udp } th dport 443 accept\n"
            "    udp sport 68 udp dport 67 accept\n"
            "    udp sport 546 udp dport 547 accept\n"
            "    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
            "nd-neighbor-advert } accept\n"
            "    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 } "
            "meta l4proto { tcp, udp } th dport { 53, 853 } drop\n"
            "    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 } "
            "accept\n"
            "    ip6 daddr { fc00::/7, fe80::/10, ff00::/8 } meta l4proto { tcp, udp } th dport { 53, 853 } "
            "drop\n"
            "    ip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept\n"
            "  }\n"
            "}\n");

  // Without interface and mark those two lines are left out; a name that
  // needs quoting is escaped.
  std::string bare = nftRuleset(ksPolicy{{}, "", 0, {}});
  // With an empty interface name and a zero mark, neither accept line is written.
  EXPECT_EQ(bare.find("oifname"), std::string::npos);
  EXPECT_EQ(bare.find("meta mark"), std::string::npos);
  // The quote in the name is escaped inside the quoted oifname, and the mark prints in lower-case
  // hex: 0xABC becomes 0xabc.
  EXPECT_NE(nftRuleset(ksPolicy{{}, "a\"b", 0xABC, {}}).find("oifname \"a\\\"b\" accept\n    meta mark 0xabc accept\n"),
            std::string::npos);
}

}  // namespace
