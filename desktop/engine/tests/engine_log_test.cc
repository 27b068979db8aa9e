// The engine's leveled log: the document's level, off switch and timestamps
// decide which lines reach the process log, a quiet level never builds a
// line, and an instance holds its document's settings from start to close.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/log.h"
#include "engine/engine.h"
#include "engine/log/engine_log.h"
#include "engine/options/options.h"

namespace corvane::engine {
namespace {

// Sends every written line into lines for the capture's lifetime. The destructor clears the sink
// and restores the default log settings, so the next case or test starts unfiltered.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() {
    setLogSink({});
    logDefaults();
  }
  std::vector<std::string> lines;
};

// Fills LogOptions in aggregate order: disabled, level, an empty third field, timestamp.
LogOptions logOptions(std::string level, bool disabled = false, bool timestamp = false) {
  return LogOptions{disabled, std::move(level), "", timestamp};
}

TEST(EngineLog, TheDocumentDecidesWhichLinesAreWritten) {
  struct Case {
    const char* name;
    LogOptions options;
    std::vector<std::string> written;  // tags of the lines that pass, of one per level
  };
  // An empty level behaves like trace, and disabled drops every line whatever the level.
  const std::vector<Case> cases = {
      {"empty level is trace", logOptions(""),
       {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "PANIC"}},
      {"warn", logOptions("warn"), {"WARN", "ERROR", "FATAL", "PANIC"}},
      {"panic", logOptions("panic"), {"PANIC"}},
      {"disabled", logOptions("trace", true), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    applyLog(logSettings(c.options));
    // One line per level, from trace (0) through panic, so the tags that pass show the threshold
    // directly.
    for (int level = 0; level <= static_cast<int>(LogLevel::panic); ++level)
      logAt(static_cast<LogLevel>(level), "engine: line");
    std::vector<std::string> tags;
    for (const auto& line : log.lines) {
      std::smatch m;
      // Each line is two leading fields, the tag, the message and a trailing newline; group 1 is
      // the tag.
      ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(^\S+ \S+ ([A-Z]+) engine: line\n$)")))
          << line;
      tags.push_back(m[1]);
    }
    EXPECT_EQ(tags, c.written);
  }
}

TEST(EngineLog, AQuietLevelNeverBuildsTheLine) {
  LogCapture log;
  applyLog(logSettings(logOptions("error")));
  int built = 0;
  // built counts calls, showing whether logLazy ran the builder at all.
  auto line = [&] {
    ++built;
    return std::string("engine: tcp a -> b via proxy: refused");
  };
  // Below the error threshold, so neither call may build the line.
  logLazy(LogLevel::info, line);
  logLazy(LogLevel::warn, line);
  EXPECT_EQ(built, 0);
  logLazy(LogLevel::error, line);
  EXPECT_EQ(built, 1);
  ASSERT_EQ(log.lines.size(), 1u);
}

TEST(EngineLog, TimestampAddsTheTimeOfDayToEachLine) {
  LogCapture log;
  applyLog(logSettings(logOptions("info", false, true)));
  logAt(LogLevel::info, "engine: stamped");
  // Turning timestamp off again means lines[1] has nothing between the tag and the message.
  applyLog(logSettings(logOptions("info")));
  logAt(LogLevel::info, "engine: plain");
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_TRUE(std::regex_search(log.lines[0], std::regex(R"( INFO \d\d:\d\d:\d\d\.\d{3} engine: stamped)")))
      << log.lines[0];
  EXPECT_TRUE(std::regex_search(log.lines[1], std::regex(R"( INFO engine: plain)"))) << log.lines[1];
}

TEST(EngineLog, DocumentNotesFollowItsOwnLogSection) {
  // A deprecated field leaves one note, written as a warning.
  auto document = [](const std::string& log) {
    return R"({"outbounds":[{"type":"direct","domain_strategy":"prefer_ipv4"}])" + log + "}";
  };
  struct Case {
    const char* name;
    std::string log;
    size_t lines;
  };
  // The document's deprecated domain_strategy leaves one warning while parsing. That warning shows
  // with no log section or at warn, and not at error or when disabled.
  for (const Case& c : {Case{"no log section", "", 1}, Case{"warn", R"(,"log":{"level":"warn"})", 1},
                        Case{"error", R"(,"log":{"level":"error"})", 0},
                        Case{"disabled", R"(,"log":{"disabled":true})", 0}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ASSERT_TRUE(parseOptions(document(c.log)).ok());
    ASSERT_EQ(log.lines.size(), c.lines);
    if (c.lines == 1) {
      EXPECT_NE(log.lines[0].find(" WARN engine: deprecated: "), std::string::npos);
    }
  }
}

TEST(EngineLog, AnInstanceHoldsItsSettingsFromStartToClose) {
  LogCapture log;
  auto options = parseOptions(R"({"log":{"level":"error"},"outbounds":[{"type":"direct"}]})");
  ASSERT_TRUE(options.ok()) << options.error().text;
  auto inst = Instance::create(*options, Context::background());
  ASSERT_TRUE(inst.ok()) << inst.error().text;
  // create leaves the process defaults in place; start applies the error level and close restores
  // the defaults.
  EXPECT_TRUE(logEnabled(LogLevel::info)) << "creating applies nothing yet";
  ASSERT_TRUE((*inst)->start().ok());
  EXPECT_FALSE(logEnabled(LogLevel::warn));
  EXPECT_TRUE(logEnabled(LogLevel::error));
  ASSERT_TRUE((*inst)->close().ok());
  EXPECT_TRUE(logEnabled(LogLevel::trace)) << "close puts the defaults back";
}

}  // namespace
}  // namespace corvane::engine
