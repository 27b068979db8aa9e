// Reading configuration documents of the daemon's size limit (256 KiB): the
// JSON layer alone, and the whole reader on route rules and on an inline rule
// set, the two shapes that make documents large.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/options/parse.h"
#include "engine/options/reader.h"

namespace {

constexpr size_t kLimit = 256 * 1024;

std::string head() {
  return R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]}],)"
         R"("outbounds":[{"type":"direct","tag":"direct"}],"route":{)";
}

// Route rules that each match a few domains, a prefix and two ports.
std::string rulesDocument() {
  std::string doc = head() + R"("rules":[)";
  for (int i = 0; doc.size() < kLimit - 200; i++) {
    if (i) doc += ",";
    doc += R"({"domain_suffix":["example)" + std::to_string(i) +
           R"(.com","ru","xn--p1ai"],"ip_cidr":["10.)" + std::to_string(i % 256) +
           R"(.0.0/16"],"port":[443,80],"outbound":"direct"})";
  }
  return doc + "]}}";
}

// One inline rule set with long domain and prefix lists.
std::string ruleSetDocument() {
  std::string doc = head() + R"("rule_set":[{"tag":"big","rules":[{"domain_suffix":[)";
  int i = 0;
  for (; doc.size() < kLimit / 2; i++)
    doc += (i ? ",\"" : "\"") + std::to_string(i) + "-site.example\"";
  doc += R"(]},{"ip_cidr":[)";
  for (int j = 0; doc.size() < kLimit - 200; j++)
    doc += (j ? ",\"" : "\"") + std::to_string(j / 256 % 256) + "." + std::to_string(j % 256) +
           ".0.0/16\"";
  return doc + "]}]}]}}";
}

void readDocument(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    std::vector<std::string> notes;
    auto options = corvane::engine::options::readOptions(doc, notes);
    if (!options) state.SkipWithError(options.error().text.c_str());
    benchmark::DoNotOptimize(options);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_JsonTree(benchmark::State& state) {
  std::string doc = rulesDocument();
  for (auto _ : state) {
    auto tree = corvane::engine::options::parseDocument(doc);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_ReadRouteRules(benchmark::State& state) { readDocument(state, rulesDocument()); }
void BM_ReadInlineRuleSet(benchmark::State& state) { readDocument(state, ruleSetDocument()); }

BENCHMARK(BM_JsonTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRouteRules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadInlineRuleSet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
