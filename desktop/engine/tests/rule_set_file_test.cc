/*
 * Tests the rule-set file reader in two parts. The first checks readRuleSetSource on a valid JSON
 * document and on several documents it must refuse, each with its exact error text. The second
 * checks readRuleSetFile, which resolves a name relative to a StateDir. It builds a temporary
 * state directory holding a regular file, a FIFO, a character device when mknod is permitted, two
 * symbolic links, an oversized sparse file and a file outside rule-sets/. It then checks that each
 * name is either read or refused with its message, and that an empty state directory refuses every
 * name.
 */
#include "engine/router/rule_set_file.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/tests/temp_dir.h"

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
  // Unknown fields are refused with the JSON path of the field, such as rules[0].outbound, in
  // front of the json: message, so a typo inside a rule points at that rule.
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

// A local rule set is read by root while the instance starts under its lock:
// only a regular file below rule-sets/, without following links, without
// waiting on a FIFO or a device, and never more than the cap.
TEST(RuleSetFile, LocalFilesOnlyAsRegularFilesBelowRuleSets) {
  testing::TempDir dir("rsf");
  const std::string sets = dir / "rule-sets";
  std::filesystem::create_directories(sets);
  std::filesystem::create_directories(dir / "outside");
  const std::string good = R"({"version": 1, "rules": [{"domain": ["a.example"]}]})";
  std::ofstream(sets + "/geo.json") << good;
  std::ofstream(dir / "outside/geo.json") << good;
  // A FIFO opened for reading would block until a writer appears, so the reader has to refuse it
  // by type; this test needs the refusal to come back at once.
  ASSERT_EQ(::mkfifo((sets + "/fifo.json").c_str(), 0600), 0);
  // Creating a device node needs privileges; when mknod fails, the device case is skipped instead
  // of failing.
  bool device = ::mknod((sets + "/zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;
  // One link points at a file and one at a directory, so both a link as the last component and a
  // link in the middle of the path are covered.
  std::filesystem::create_symlink("/etc/passwd", sets + "/link.json");
  std::filesystem::create_symlink(dir / "outside", sets + "/dir");
  std::ofstream(sets + "/big.json").close();
  // truncate makes a sparse file one byte over kMaxStateFileBytes without writing its data; the
  // expected error shows that cap as 67108864 bytes.
  ASSERT_EQ(::truncate((sets + "/big.json").c_str(), kMaxStateFileBytes + 1), 0);

  struct Case {
    std::string name;
    std::string error;  // empty: the rules read
  } cases[] = {
      {"rule-sets/geo.json", ""},
      {"rule-sets/fifo.json", "open rule-sets/fifo.json: not a regular file"},
      {"rule-sets/zero", device ? "open rule-sets/zero: not a regular file" : ""},
      {"rule-sets/link.json", "open rule-sets/link.json: symbolic link not followed"},
      {"rule-sets/dir/geo.json", "open rule-sets/dir/geo.json: symbolic link not followed"},
      {"rule-sets/big.json", "rule-sets/big.json: larger than 67108864 bytes"},
      {"rule-sets/none.json", "open rule-sets/none.json: No such file or directory"},
      {"/etc/passwd", R"(open "/etc/passwd": absolute path)"},
      {"rule-sets/../outside/geo.json", R"(open "rule-sets/../outside/geo.json": ".." component)"},
      {"outside/geo.json", R"(open "outside/geo.json": local rule sets lie below rule-sets/)"},
  };
  for (const auto& c : cases) {
    if (c.name == "rule-sets/zero" && !device) continue;
    // The format is always source here, so the refusals come from the file checks and not from
    // parsing.
    auto got = readRuleSetFile(RuleSetFormat::source, StateDir(dir.path()), c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text;
      EXPECT_EQ(got->at(0).match.domain, std::vector<std::string>{"a.example"});
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text, c.error) << c.name;
    }
  }
  // An empty StateDir has no base to resolve against, so even a well-formed name under rule-sets/
  // is refused.
  auto homeless = readRuleSetFile(RuleSetFormat::source, StateDir(""), "rule-sets/geo.json");
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().text, "open rule-sets/geo.json: no state directory");
}

}  // namespace
}  // namespace corvane::engine
