// The engine's leveled log. Lines go to the process logger (the daemon's
// journal) as "<LEVEL> <text>", filtered by the running document's `log`
// section. A process runs one instance at a time, so the settings are
// process-wide: the instance applies its document's on start and puts the
// defaults back on close.
//
// On the packet path use logLazy: the level is checked before the line is
// built, so a quiet level costs one relaxed load.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::engine {

struct LogOptions;  // options/options.h

enum class LogLevel : uint8_t { trace, debug, info, warn, error, fatal, panic };

// "trace" .. "panic"; the empty text is trace, as in the format.
std::optional<LogLevel> parseLogLevel(std::string_view text);
// "TRACE" .. "PANIC", the tag a line carries.
std::string_view levelTag(LogLevel level);

// The lowest level written, or nothing when the log is off.
struct LogSettings {
  std::optional<LogLevel> threshold = LogLevel::trace;  // lowest level written; none = off
  bool timestamp = false;  // add the time of day with milliseconds to each line
};

// A document's log section as settings (an unknown level cannot pass the
// reader, and reads as trace here).
LogSettings logSettings(const LogOptions& options);

// Replaces the process-wide settings; logDefaults() restores the start state.
void applyLog(const LogSettings& settings);
void logDefaults();

namespace detail {
// One past the highest level, when the log is off.
inline constexpr uint8_t kLogOff = 7;
extern std::atomic<uint8_t> logThreshold;
}  // namespace detail

inline bool logEnabled(LogLevel level) {
  return static_cast<uint8_t>(level) >= detail::logThreshold.load(std::memory_order_relaxed);
}

// Writes one line when level passes the current settings.
void logAt(LogLevel level, std::string_view text);

// Builds the line only when level passes: text is a callable returning it.
template <class F>
void logLazy(LogLevel level, F&& text) {
  if (logEnabled(level)) logAt(level, std::forward<F>(text)());
}

// The same check against given settings, for lines written before an
// instance applies its own (the document's notes while it is read).
void logWith(const LogSettings& settings, LogLevel level, std::string_view text);

}  // namespace corvane::engine
