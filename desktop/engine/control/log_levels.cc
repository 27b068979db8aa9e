#include "engine/control/log_levels.h"

#include <array>

#include "engine/log/engine_log.h"

namespace corvane::engine::control {
namespace {

constexpr std::array<std::string_view, 5> kNames = {"debug", "info", "warning", "error",
                                                    "silent"};

StreamLevel fromEngine(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
    case LogLevel::debug:
      return StreamLevel::debug;
    case LogLevel::info:
      return StreamLevel::info;
    case LogLevel::warn:
      return StreamLevel::warning;
    case LogLevel::error:
    case LogLevel::fatal:
    case LogLevel::panic:
      break;
  }
  return StreamLevel::error;
}

}  // namespace

std::string_view streamLevelName(StreamLevel level) { return kNames[static_cast<size_t>(level)]; }

std::optional<StreamLevel> parseStreamLevel(std::string_view text) {
  for (size_t i = 0; i < kNames.size(); i++)
    if (kNames[i] == text) return static_cast<StreamLevel>(i);
  // The empty text is trace to the engine, but no dashboard sends it.
  if (text.empty()) return std::nullopt;
  if (auto engine = parseLogLevel(text)) return fromEngine(*engine);
  return std::nullopt;
}

StreamLine streamLine(std::string_view line) {
  for (uint8_t i = 0; i <= static_cast<uint8_t>(LogLevel::panic); i++) {
    auto level = static_cast<LogLevel>(i);
    std::string_view tag = levelTag(level);
    if (line.size() > tag.size() && line.starts_with(tag) && line[tag.size()] == ' ')
      return {fromEngine(level), line.substr(tag.size() + 1)};
  }
  return {StreamLevel::info, line};
}

}  // namespace corvane::engine::control
