// Durations in the compact unit form used in log lines and documents:
// 850ms, 1.204s, 1m3.5s, 1h30m.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane {

// Formats like Go's time.Duration: "0s", "1.5µs", "850ms", "1.204s", "1m3.5s".
std::string formatDuration(std::chrono::nanoseconds d);

// Parses decimal numbers with units ns, us/µs, ms, s, m, h and d (24 h),
// combined as in "1h30m"; an optional leading sign. "0" alone is zero.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace corvane
