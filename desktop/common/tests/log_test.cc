/*
 * Checks the prefix and trailing newline through a test sink, and that a removed watcher sees
 * nothing more.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

TEST(Log, PrefixesLocalTimeAndEndsLines) {
  std::string got;
  corvane::setLogSink([&](std::string_view line) { got = line; });
  corvane::logLine("engine: instance closed in 850ms");
  // Restores standard error for the other tests.
  corvane::setLogSink(nullptr);
  EXPECT_TRUE(std::regex_match(
      got, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} engine: instance closed in 850ms\n)")))
      << got;
}

TEST(Log, WatchersSeeTheTextUntilRemoved) {
  std::vector<std::string> seen;
  // A silent sink keeps test output clean; watchers still receive the text.
  corvane::setLogSink([](std::string_view) {});
  uint64_t id = corvane::addLogWatcher([&](std::string_view text) { seen.emplace_back(text); });
  corvane::logLine("first");
  corvane::removeLogWatcher(id);
  corvane::logLine("second");
  corvane::setLogSink(nullptr);
  // The watcher gets the bare text without prefix or newline, and nothing after removal.
  EXPECT_EQ(seen, std::vector<std::string>{"first"});
}
