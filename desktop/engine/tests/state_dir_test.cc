// Writing below the state directory: a link planted at the target, at its
// temporary file or in its path is never written through, and what a
// document puts into the cache file stays data.
#include "engine/files/state_dir.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/log.h"
#include "engine/cache/cache_file.h"
#include "engine/tests/temp_dir.h"

namespace corvane::engine {
namespace {

// Reads the whole file as text; a missing file yields an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StateDir, ReplaceNeverWritesThroughALink) {
  testing::TempDir dir("sdr");
  // victim sits outside the state directory, so any write through a link to it would change its
  // "kept" contents.
  const std::string victim = dir / "victim";
  StateDir state(dir / "state");
  std::filesystem::create_directories(dir / "state/sub");
  std::filesystem::create_directories(dir / "outside");

  // At the target: the link itself is replaced.
  std::ofstream(victim) << "kept";
  // The target is a link to victim. replace must swap the link itself out, leaving victim
  // untouched and a regular file with mode 0600 in its place.
  std::filesystem::create_symlink(victim, dir / "state/cache.db");
  ASSERT_TRUE(state.replace("cache.db", "new")) << "a link at the target is replaced";
  EXPECT_EQ(slurp(victim), "kept");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "state/cache.db"));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "state/cache.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*state.read("cache.db"), "new");

  // At the temporary file.
  std::filesystem::create_symlink(victim, dir / "state/sub/x.db.tmp");
  ASSERT_TRUE(state.replace("sub/x.db", "data"));
  EXPECT_EQ(slurp(victim), "kept");
  EXPECT_EQ(*state.read("sub/x.db"), "data");
  EXPECT_FALSE(std::filesystem::exists(dir / "state/sub/x.db.tmp"));

  // In the path.
  std::filesystem::create_symlink(dir / "outside", dir / "state/away");
  Status through = state.replace("away/x.db", "data");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().text, "open away/x.db: symbolic link not followed");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));

  // A ".." component is refused by name, and victim keeps its contents.
  EXPECT_EQ(state.replace("../victim", "data").error().text,
            R"(open "../victim": ".." component)");
  EXPECT_EQ(slurp(victim), "kept");
}

// Collects log lines while it exists. The mutex guards lines against sink calls from other
// threads, and the destructor clears the sink so it does not outlive this object.
struct LogCapture {
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { setLogSink({}); }
  std::string all() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(CacheFile, WhatTheDocumentGivesStaysData) {
  testing::TempDir dir("sdc");
  // An id full of quotes, braces, a newline, shell text, a backslash and a control byte. If it
  // were spliced into the JSON unescaped, stores would gain keys or the file would not parse.
  const std::string id = "x\"}, \"stores\": {}}\n$(touch /tmp/owned)\\\x01";
  {
    auto cache = CacheFile::open(StateDir(dir.path()), "cache.db", id);
    ASSERT_TRUE(cache) << cache.error().text;
    ASSERT_TRUE((*cache)->saveRuleSet("geo\"\n", {"bytes", "\"etag\"", {}}));
  }
  auto written = parseJson(slurp(dir / "cache.db"));
  ASSERT_TRUE(written);
  // Exactly one store, keyed by the id as given.
  ASSERT_EQ((*written)["stores"].size(), 1u);
  EXPECT_TRUE((*written)["stores"].contains(id));
  // Reopening with the same id finds the rule set saved under the quoted, newline-bearing tag.
  auto again = CacheFile::open(StateDir(dir.path()), "cache.db", id);
  ASSERT_TRUE(again);
  auto saved = (*again)->ruleSet("geo\"\n");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->content, "bytes");

  // A file that is no cache is named in the log, its bytes are not.
  LogCapture log;
  // An unclosed JSON array is not JSON, yet open still succeeds with the file ignored. The log
  // names the file but must not copy its contents.
  std::ofstream(dir / "secret.db") << "[\"root:secret-hash:19000\n";
  ASSERT_TRUE(CacheFile::open(StateDir(dir.path()), "secret.db", ""));
  EXPECT_NE(log.all().find("cache file secret.db: ignored: not JSON"), std::string::npos)
      << log.all();
  EXPECT_EQ(log.all().find("secret-hash"), std::string::npos) << log.all();

  // An absolute name is refused, and the error quotes it.
  auto refused = CacheFile::open(StateDir(dir.path()), "/etc/shadow", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, R"(cache file "/etc/shadow": absolute path)");
}

}  // namespace
}  // namespace corvane::engine
