/*
 * Implements the process-wide leveled log. A threshold and a timestamp flag live in atomics and
 * are read with relaxed loads on each call. A formatter writes "<TAG> [time ]text" lines to the
 * process logger. applyLog replaces both values, while logWith checks a given LogSettings instead,
 * so lines can be filtered before any settings are applied.
 */
#include "engine/log/engine_log.h"

#include <array>
#include <chrono>
#include <ctime>

#include "common/log.h"
#include "engine/options/options.h"

namespace corvane::engine {
namespace detail {
// Starts at trace, so every level passes until applyLog changes it.
std::atomic<uint8_t> logThreshold{static_cast<uint8_t>(LogLevel::trace)};
}  // namespace detail

namespace {

// The order follows LogLevel's enumerators, so an index is the level's value; for example, index 3
// is warn.
constexpr std::array<std::string_view, 7> kNames = {"trace", "debug", "info", "warn",
                                                    "error", "fatal", "panic"};
constexpr std::array<std::string_view, 7> kTags = {"TRACE", "DEBUG", "INFO", "WARN",
                                                   "ERROR", "FATAL", "PANIC"};

std::atomic<bool> timestamps{false};

// "HH:MM:SS.mmm " in local time: finer than the process logger's prefix.
std::string timeOfDay() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The millisecond part of the current time, so 12345 ms since the epoch gives 345.
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms));
  return buf;
}

void write(LogLevel level, bool stamp, std::string_view text) {
  std::string line(levelTag(level));
  line.push_back(' ');
  if (stamp) line += timeOfDay();
  line.append(text);
  logLine(line);
}

bool passes(const LogSettings& s, LogLevel level) {
  // An empty threshold means the log is off, so no level passes.
  return s.threshold && level >= *s.threshold;
}

}  // namespace

std::optional<LogLevel> parseLogLevel(std::string_view text) {
  if (text.empty()) return LogLevel::trace;
  for (size_t i = 0; i < kNames.size(); i++)
    if (kNames[i] == text) return static_cast<LogLevel>(i);
  return std::nullopt;
}

std::string_view levelTag(LogLevel level) { return kTags[static_cast<size_t>(level)]; }

LogSettings logSettings(const LogOptions& options) {
  if (options.disabled) return LogSettings{std::nullopt, options.timestamp};
  // A level text that does not parse falls back to trace instead of failing.
  return LogSettings{parseLogLevel(options.level).value_or(LogLevel::trace), options.timestamp};
}

void applyLog(const LogSettings& settings) {
  timestamps.store(settings.timestamp, std::memory_order_relaxed);
  // Off is stored as kLogOff (7), one above panic's 6, so logEnabled's >= comparison fails for
  // every level.
  detail::logThreshold.store(
      settings.threshold ? static_cast<uint8_t>(*settings.threshold) : detail::kLogOff,
      std::memory_order_relaxed);
}

void logDefaults() { applyLog(LogSettings{}); }

void logAt(LogLevel level, std::string_view text) {
  if (!logEnabled(level)) return;
  write(level, timestamps.load(std::memory_order_relaxed), text);
}

void logWith(const LogSettings& settings, LogLevel level, std::string_view text) {
  if (passes(settings, level)) write(level, settings.timestamp, text);
}

}  // namespace corvane::engine
