// Every document of the corpus (tests/config_corpus: the format's examples and
// variations on each outbound kind, transport, DNS form and rule-set format)
// decodes, creates and starts in a namespace of its own, then closes. Remote
// rule sets come from the cache file the test fills first, as on a start
// after an earlier download; local ones from files it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/cache/cache_file.h"
#include "engine/engine.h"
#include "engine/files/state_dir.h"
#include "engine/options/options.h"
#include "engine/tests/netns_fixture.h"
#include "engine/tests/srs_writer.h"
#include "engine/tests/temp_dir.h"

namespace corvane::engine {
namespace {

using namespace corvane::testing;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A one-rule set in the given format.
std::string ruleSetContent(RuleSetFormat format) {
  if (format == RuleSetFormat::source)
    return R"({"version":3,"rules":[{"domain_suffix":["example.org"]}]})";
  Rule rule;
  rule.match.domain_suffix = {"example.org"};
  return srs::encode({rule}, 3);
}

// Writes the local rule sets and caches the remote ones where the document
// will look for them.
void prepareState(const Options& o, const std::string& dir) {
  std::shared_ptr<CacheFile> cache;
  const auto& cacheOptions = o.experimental.cache_file;
  if (cacheOptions && cacheOptions->enabled) {
    std::string name = cacheOptions->path.empty() ? "cache.db" : cacheOptions->path;
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
    auto opened = CacheFile::open(StateDir(dir), name, cacheOptions->cache_id);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    cache = *opened;
  }
  for (const RuleSet& set : o.route.rule_set) {
    if (const auto* local = std::get_if<LocalRuleSet>(&set.settings)) {
      std::filesystem::path file = dir + "/" + local->path;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << ruleSetContent(local->format);
    }
    if (const auto* remote = std::get_if<RemoteRuleSet>(&set.settings)) {
      ASSERT_TRUE(cache) << set.tag << ": a remote rule set needs the cache file here";
      ASSERT_TRUE(cache->saveRuleSet(set.tag, {ruleSetContent(remote->format), "\"v1\"",
                                               std::chrono::system_clock::now()}).ok());
    }
  }
}

TEST(ConfigCorpus, EveryDocumentStartsInANamespace) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(ENGINE_CONFIG_CORPUS))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 20u);
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    auto options = parseOptions(slurp(file));
    ASSERT_TRUE(options.ok()) << options.error().text;
    TempDir state("cvcorpus");
    prepareState(**options, state.path());
    NetNs ns{"cvcc"};
    // A default route for auto_detect_interface to find; nothing answers on it.
    ASSERT_EQ(ns.run("ip link add cvcd0 type veth peer name cvcd1"), 0);
    ASSERT_EQ(ns.run("ip addr add 192.0.2.1/24 dev cvcd0"), 0);
    ASSERT_EQ(ns.run("ip link set cvcd0 up"), 0);
    ASSERT_EQ(ns.run("ip link set cvcd1 up"), 0);
    ASSERT_EQ(ns.run("ip route add default via 192.0.2.254 dev cvcd0"), 0);
    EnterNetNs inside{ns};
    auto inst = Instance::create(*options, Context::background(), state.path());
    ASSERT_TRUE(inst.ok()) << inst.error().text;
    auto started = (*inst)->start();
    EXPECT_TRUE(started.ok()) << started.error().text;
    EXPECT_TRUE((*inst)->close().ok());
  }
}

}  // namespace
}  // namespace corvane::engine
