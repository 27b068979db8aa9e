/*
 * Tests RuleMatcher::matches on rules built field by field against fixed connections. The
 * expectations show how it combines fields: the destination fields (domain kinds, CIDRs,
 * referenced rule sets) are or-ed within their group, and separate groups such as port or protocol
 * must all hold. Invert and logical rules wrap those results. Clash mode comes from a shared
 * string given to the matcher. A rule set's indexed snapshot is checked against a plain scan of
 * the same lists, and isPrivateAddress against known ranges.
 */
#include "engine/router/rule_match.h"

#include <functional>

#include <gtest/gtest.h>

namespace corvane::engine {
namespace {

// An IPv4 network fills the first four bytes of the 16-byte array, and the rest stays zero. The
// length is not checked against the family.
AddressPrefix prefix(const std::string& network, int length) {
  auto a = asio::ip::make_address(network);
  AddressPrefix p;
  p.address.family = a.is_v4() ? IpFamily::v4 : IpFamily::v6;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), p.address.bytes.begin());
  } else {
    p.address.bytes = a.to_v6().to_bytes();
  }
  p.length = static_cast<uint8_t>(length);
  return p;
}

TEST(RuleMatch, FieldGroupsAndCombinations) {
  ConnectionInfo conn{"tun-in", Network::tcp, {asio::ip::make_address("172.19.0.1"), 40000},
                      {asio::ip::make_address("198.51.100.7"), 443}, "api.example.com", "tls"};
  struct Case {
    std::string name;
    std::function<void(Rule&)> build;
    bool want;
  };
  // Wraps an edit of the match fields into a builder for a whole Rule, so plain field cases need
  // no Rule code.
  auto field = [](std::function<void(RuleMatch&)> f) { return [f](Rule& r) { f(r.match); }; };
  std::vector<Case> cases{
      {"empty rule matches", field([](RuleMatch&) {}), true},
      {"exact domain", field([](RuleMatch& m) { m.domain = {"API.example.com"}; }), true},
      {"suffix with its own name", field([](RuleMatch& m) { m.domain_suffix = {"example.com"}; }), true},
      {"dotted suffix only below", field([](RuleMatch& m) { m.domain_suffix = {".api.example.com"}; }), false},
      {"keyword", field([](RuleMatch& m) { m.domain_keyword = {"xampl"}; }), true},
      {"regex", field([](RuleMatch& m) { m.domain_regex = {"^api\\.[a-z]+\\.com$"}; }), true},
      {"broken regex never matches", field([](RuleMatch& m) { m.domain_regex = {"(("}; }), false},
      {"domain or cidr: cidr hits", field([](RuleMatch& m) {
         // other.org misses, but the CIDR covers 198.51.100.7. Fields of the destination group are
         // or-ed.
         m.domain = {"other.org"};
         m.ip_cidr = {prefix("198.51.100.0", 24)};
       }), true},
      {"destination group and port group", field([](RuleMatch& m) {
         // The domain matches, but port 80 is not 443, and separate groups must each hold.
         m.domain = {"api.example.com"};
         m.port = {80};
       }), false},
      {"port range", field([](RuleMatch& m) { m.port_range = {{400, 500}}; }), true},
      {"source private", field([](RuleMatch& m) { m.source_ip_is_private = true; }), true},
      {"destination not private", field([](RuleMatch& m) { m.ip_is_private = true; }), false},
      {"source port", field([](RuleMatch& m) { m.source_port = {40001}; }), false},
      {"ip version", field([](RuleMatch& m) { m.ip_version = 6; }), false},
      {"network", field([](RuleMatch& m) { m.network = {Network::udp, Network::tcp}; }), true},
      {"protocol", field([](RuleMatch& m) { m.protocol = {"quic"}; }), false},
      {"inbound", field([](RuleMatch& m) { m.inbound = {"tun-in"}; }), true},
      {"clash mode without clash api", field([](RuleMatch& m) { m.clash_mode = "rule"; }), false},
      {"other platforms never", field([](RuleMatch& m) { m.wifi_ssid = {"home"}; }), false},
      {"processes are not looked up", field([](RuleMatch& m) { m.process_name = {"curl"}; }), false},
      {"invert", [](Rule& r) { r.invert = true; r.match.protocol = {"quic"}; }, true},
      {"logical or", [](Rule& r) {
         // In or mode, the port part fails and the suffix part matches, so the rule matches.
         r.kind = RuleKind::logical;
         r.mode = LogicalMode::or_;
         r.rules.resize(2);
         r.rules[0].match.port = {80};
         r.rules[1].match.domain_suffix = {"example.com"};
       }, true},
      {"logical and", [](Rule& r) {
         // With mode left at its default, the same two parts give false: both would have to match.
         r.kind = RuleKind::logical;
         r.rules.resize(2);
         r.rules[0].match.port = {80};
         r.rules[1].match.domain_suffix = {"example.com"};
       }, false},
  };
  // With no clash mode string, clash_mode rules never match.
  RuleMatcher matcher(nullptr);
  for (const auto& c : cases) {
    Rule rule;
    c.build(rule);
    EXPECT_EQ(matcher.matches(rule, conn), c.want) << c.name;
  }
  // "Rule" matches the rule's "rule", so the comparison ignores case.
  RuleMatcher withClash(std::make_shared<const std::string>("Rule"));
  Rule clash;
  clash.match.clash_mode = "rule";
  EXPECT_TRUE(withClash.matches(clash, conn)) << "clash mode compares without case";
}

TEST(RuleMatch, InlineRuleSetJoinsTheDestinationGroup) {
  RuleSet set;
  set.tag = "ru";
  InlineRuleSet inlined;
  inlined.rules.resize(2);
  inlined.rules[0].match.domain_suffix = {"example.ru"};
  inlined.rules[1].match.ip_cidr = {prefix("203.0.113.0", 24)};
  set.settings = inlined;
  RuleMatcher matcher(nullptr, std::make_shared<RuleSetStore>(std::vector<RuleSet>{set}));
  ConnectionInfo conn{"tun-in", Network::tcp, {asio::ip::make_address("172.19.0.1"), 40000},
                      {asio::ip::make_address("198.51.100.7"), 443}, "", ""};
  Rule rule;
  rule.match.rule_set = {"ru"};
  rule.match.domain = {"other.example"};
  struct Case {
    std::string domain, address;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"mail.example.ru", "198.51.100.7", true},
                                         {"", "203.0.113.9", true},
                                         {"other.example", "198.51.100.7", true},
                                         {"example.com", "198.51.100.7", false}}) {
    conn.domain = c.domain;
    conn.destination.address = asio::ip::make_address(c.address);
    EXPECT_EQ(matcher.matches(rule, conn), c.want) << c.domain << " " << c.address;
  }
  // Clearing the domain leaves the unknown set as the group's only member. It matches nothing, so
  // the rule fails rather than matching as an empty rule would.
  rule.match.rule_set = {"missing"};
  rule.match.domain.clear();
  EXPECT_FALSE(matcher.matches(rule, conn)) << "an unknown set holds nothing";
}

TEST(RuleMatch, PrivateAddresses) {
  for (const auto& [ip, want] : std::vector<std::pair<std::string, bool>>{
           {"10.1.2.3", true}, {"172.31.255.255", true}, {"172.32.0.1", false},
           {"192.168.0.1", true}, {"127.0.0.1", true}, {"169.254.1.1", true},
           {"100.64.0.1", true}, {"203.0.113.1", false}, {"::1", true}, {"fd00::1", true},
           {"fe80::1", true}, {"2001:db8::1", false}, {"::ffff:10.0.0.1", true}}) {
    EXPECT_EQ(isPrivateAddress(asio::ip::make_address(ip)), want) << ip;
  }
}

// A set's snapshot indexes its domains and prefixes; it must agree with the
// plain scan a route rule does over the same lists.
TEST(RuleMatch, IndexedSetMatchesLikeTheScan) {
  RuleMatch items;
  items.domain = {"Exact.Example"};
  // Suffix forms: a bare suffix matches the name itself and names below it at a dot boundary, and
  // a leading dot matches only names below.
  items.domain_suffix = {"suffix.example", ".sub.example", ""};
  // The prefixes cover edge cases: a /25 nested in a /24, single-address /32s, and prefixes at the
  // very top of each address space, where a computed range end must not wrap.
  items.ip_cidr = {prefix("203.0.113.0", 24), prefix("203.0.113.128", 25),
                   prefix("198.51.100.255", 32), prefix("255.255.255.0", 24),
                   prefix("2001:db8::", 32), prefix("ffff:ffff:ffff:ffff::", 64)};
  RuleSet set;
  set.tag = "big";
  InlineRuleSet inlined;
  inlined.rules.resize(1);
  inlined.rules[0].match = items;
  set.settings = inlined;
  RuleMatcher matcher(nullptr, std::make_shared<RuleSetStore>(std::vector<RuleSet>{set}));
  Rule viaSet, scanned;
  viaSet.match.rule_set = {"big"};
  scanned.match = items;

  struct Case {
    std::string domain, address;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"exact.example", "192.0.2.1", true},
           {"www.exact.example", "192.0.2.1", false},
           {"suffix.example", "192.0.2.1", true},
           {"a.b.suffix.example", "192.0.2.1", true},
           {"notsuffix.example", "192.0.2.1", false},
           {"sub.example", "192.0.2.1", false},
           {"x.sub.example", "192.0.2.1", true},
           {"example", "192.0.2.1", false},
           {"", "203.0.113.200", true},
           {"", "203.0.114.0", false},
           {"", "198.51.100.255", true},
           {"", "198.51.100.254", false},
           {"", "255.255.255.255", true},
           {"", "::ffff:203.0.113.5", true},
           {"", "2001:db8:ffff::1", true},
           {"", "2001:db9::", false},
           {"", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
       }) {
    // Only the domain and destination are set. The items hold nothing but destination fields, so
    // the other fields cannot affect the result.
    ConnectionInfo conn;
    conn.domain = c.domain;
    conn.destination = {asio::ip::make_address(c.address), 443};
    EXPECT_EQ(matcher.matches(viaSet, conn), c.want) << c.domain << " " << c.address;
    // The same case must give the same answer through the set and through the rule's own lists.
    EXPECT_EQ(matcher.matches(scanned, conn), c.want) << "scan: " << c.domain << " " << c.address;
  }
}

}  // namespace
}  // namespace corvane::engine
