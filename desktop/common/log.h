// The process-wide logger: one line per call on standard error, prefixed with
// the local date and time ("2026/12/15 19:44:29 "), no levels.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace corvane {

void logLine(std::string_view text);

// Replaces where lines go (the prefix is still added); an empty function
// restores standard error. For tests that read the log.
void setLogSink(std::function<void(std::string_view line)> sink);

// Adds a watcher that sees every later line's text (without the prefix), on
// the logging thread, after the line was written; it must not log. The id
// removes it again; once removeLogWatcher returns, it is not called any more.
uint64_t addLogWatcher(std::function<void(std::string_view text)> watcher);
void removeLogWatcher(uint64_t id);

// The prefix for a given moment, exposed for tests.
std::string logPrefix(std::time_t when);

}  // namespace corvane
