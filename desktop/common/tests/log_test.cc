#include "common/log.h"

#include <gtest/gtest.h>

#include <regex>

TEST(Log, PrefixesLocalTimeAndEndsLines) {
  std::string got;
  corvane::setLogSink([&](std::string_view line) { got = line; });
  corvane::logLine("engine: instance closed in 850ms");
  corvane::setLogSink(nullptr);
  EXPECT_TRUE(std::regex_match(
      got, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} engine: instance closed in 850ms\n)")))
      << got;
}
