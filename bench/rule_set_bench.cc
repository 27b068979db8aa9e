// Matching one connection against a country-sized rule set (50,000 items:
// 25,000 domain suffixes and 25,000 IPv4 prefixes): through the rule set's
// snapshot, which indexes them once, and as the same lists in a plain route
// rule, which are scanned per connection.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/router/rule_match.h"

namespace {

using namespace corvane::engine;

constexpr int kItems = 25000;

RuleMatch bigMatch() {
  RuleMatch m;
  for (int i = 0; i < kItems; ++i) {
    m.domain_suffix.push_back("site" + std::to_string(i) + ".example");
    AddressPrefix p;
    p.address.family = IpFamily::v4;
    // 10.x.y.0/24 spread over 10.0.0.0/8.
    p.address.bytes[0] = 10;
    p.address.bytes[1] = static_cast<uint8_t>(i / 256);
    p.address.bytes[2] = static_cast<uint8_t>(i % 256);
    p.length = 24;
    m.ip_cidr.push_back(p);
  }
  return m;
}

ConnectionInfo connection(const std::string& domain, const std::string& address) {
  ConnectionInfo c;
  c.destination = {asio::ip::make_address(address), 443};
  c.domain = domain;
  return c;
}

struct Case {
  const char* name;
  ConnectionInfo conn;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"domain hit", connection("www.site24999.example", "192.0.2.1")},
      {"address hit", connection("", "10.97.168.9")},
      {"miss", connection("www.other.example", "192.0.2.1")},
  };
  return all;
}

void BM_IndexedSet(benchmark::State& state) {
  RuleSet set;
  set.tag = "geo";
  InlineRuleSet rules;
  rules.rules.resize(1);
  rules.rules[0].match = bigMatch();
  set.settings = std::move(rules);
  RuleMatcher matcher(nullptr, std::make_shared<RuleSetStore>(std::vector<RuleSet>{set}));
  Rule rule;
  rule.match.rule_set = {"geo"};
  const Case& c = cases()[state.range(0)];
  state.SetLabel(c.name);
  for (auto _ : state) benchmark::DoNotOptimize(matcher.matches(rule, c.conn));
}
BENCHMARK(BM_IndexedSet)->DenseRange(0, 2);

void BM_ScannedRouteRule(benchmark::State& state) {
  RuleMatcher matcher(nullptr);
  Rule rule;
  rule.match = bigMatch();
  const Case& c = cases()[state.range(0)];
  state.SetLabel(c.name);
  for (auto _ : state) benchmark::DoNotOptimize(matcher.matches(rule, c.conn));
}
BENCHMARK(BM_ScannedRouteRule)->DenseRange(0, 2);

// Building the snapshot (and its index) once per refresh.
void BM_BuildSnapshot(benchmark::State& state) {
  Rule rule;
  rule.match = bigMatch();
  for (auto _ : state) {
    RuleSetSnapshot snapshot({rule});
    benchmark::DoNotOptimize(snapshot.indexOf(snapshot.rules[0].match));
  }
}
BENCHMARK(BM_BuildSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
