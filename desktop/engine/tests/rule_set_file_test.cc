#include "engine/router/rule_set_file.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace corvane::engine {
namespace {

TEST(RuleSetFile, ReadsTheSourceFormat) {
  auto rules = readRuleSetSource(
      R"({"version": 2, "rules": [{"domain_suffix": ["example.ru"]},
                                  {"ip_cidr": "203.0.113.0/24", "port": 443},
                                  {"type": "logical", "mode": "or", "rules": [{"domain": "a.example"}]}]})");
  ASSERT_TRUE(rules) << rules.error().text;
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].match.domain_suffix, std::vector<std::string>{"example.ru"});
  EXPECT_EQ((*rules)[1].match.port, std::vector<uint16_t>{443});
  EXPECT_EQ((*rules)[2].kind, RuleKind::logical);

  struct Case {
    std::string document, error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"version": 4, "rules": []})", "unsupported version: 4"},
           {R"({"rules": []})", "missing version"},
           {R"({"version": 1, "rulez": []})", R"(rulez: json: unknown field "rulez")"},
           {R"({"version": 1, "rules": [{"outbound": "direct"}]})", R"(rules[0].outbound: json: unknown field "outbound")"},
           {"[]", "expected object, got array"},
       }) {
    auto r = readRuleSetSource(c.document);
    ASSERT_FALSE(r) << c.document;
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST(RuleSetFile, LocalFileReadsOrNamesItsPath) {
  std::string path = "/tmp/cvp-rule-set-" + std::to_string(::getpid()) + ".json";
  std::ofstream(path) << R"({"version": 1, "rules": [{"domain": ["a.example"]}]})";
  auto loaded = readRuleSetFile(RuleSetFormat::source, path);
  std::remove(path.c_str());
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->at(0).match.domain, std::vector<std::string>{"a.example"});
  auto failed = readRuleSetFile(RuleSetFormat::source, path + ".none");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "open " + path + ".none: No such file or directory");
}

}  // namespace
}  // namespace corvane::engine
