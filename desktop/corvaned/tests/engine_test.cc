// ProxyEngine over the real tunnel engine. The whole test binary moves into a
// network namespace of its own first, so its TUN devices never touch the host.
#include "corvaned/engine.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "common/log.h"

using namespace corvane;

namespace {

const std::string kConfig =
    R"({"inbounds":[{"type":"tun","interface_name":"cvd0","address":["172.19.0.1/30"]}],)"
    R"("outbounds":[{"type":"direct","tag":"proxy"}]})";
// Admitted by the daemon, refused by the engine's own reader.
const std::string kUnparsable =
    R"({"inbounds":[{"type":"tun","no_such_option":true}],"outbounds":[{"type":"direct"}]})";

struct LogCapture {
  LogCapture() {
    setLogSink([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l.substr(l.find(' ', 11) + 1));  // drop the date and time
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace

TEST(ProxyEngine, Lifecycle) {
  LogCapture logs;
  ProxyEngine e;
  TunnelStatus s = e.Status();
  EXPECT_EQ(s.state, "stopped");
  EXPECT_EQ(s.version, CORVANE_ENGINE_VERSION_TEXT);
  EXPECT_EQ(s.uptimeSec, 0);
  EXPECT_EQ(s.since, "");
  EXPECT_EQ(s.error, "");

  ASSERT_TRUE(e.Start(kConfig));
  s = e.Status();
  EXPECT_EQ(s.state, "running");
  EXPECT_TRUE(std::regex_match(s.since, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << s.since;
  EXPECT_TRUE(e.instance());

  // A refused document leaves the running instance alone.
  corvane::Status empty = e.Start("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "config rejected: empty config");
  EXPECT_EQ(e.Status().state, "running");
  EXPECT_TRUE(logs.take().empty());

  // An admitted document closes the running instance first, even when the
  // engine then refuses it.
  corvane::Status bad = e.Start(kUnparsable);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("decode config: ", 0), 0u) << bad.error().text;
  auto lines = logs.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(engine: instance closed in \d+(ms|\.\d+s|s)\n)")))
      << lines[0];
  s = e.Status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, bad.error().text);
  EXPECT_FALSE(e.instance());

  // Stop keeps the last error; a second Stop logs nothing.
  EXPECT_TRUE(e.Stop());
  EXPECT_TRUE(e.Stop());
  EXPECT_TRUE(logs.take().empty());
  s = e.Status();
  EXPECT_EQ(s.state, "stopped");
  EXPECT_EQ(s.error, bad.error().text);

  // The next admitted start empties it.
  ASSERT_TRUE(e.Start(kConfig));
  EXPECT_EQ(e.Status().error, "");
  EXPECT_TRUE(e.Stop());
  EXPECT_EQ(logs.take().size(), 1u);
}

TEST(ProxyEngine, StatusDoesNotWaitForAStartOrAStop) {
  ProxyEngine e;
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(e.Start(kConfig));
      EXPECT_TRUE(e.Stop());
    }
    done = true;
  });
  // A status that took the start's lock could only ever see it finished.
  std::set<std::string> seen;
  while (!done) seen.insert(e.Status().state);
  churn.join();
  EXPECT_TRUE(seen.count("starting")) << "states seen: " << ::testing::PrintToString(seen);
  EXPECT_FALSE(seen.count("error"));
  EXPECT_EQ(e.Status().state, "stopped");
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (at build time) needs no namespace and no root.
  if (!::testing::GTEST_FLAG(list_tests) && ::unshare(CLONE_NEWNET) != 0) {
    perror("unshare");
    return 1;
  }
  return RUN_ALL_TESTS();
}
