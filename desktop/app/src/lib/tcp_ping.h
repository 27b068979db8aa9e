// One timed TCP connect to a location's ping host, for the latency shown
// beside each location. No data is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::app {

// Whole milliseconds from the connect's start to its success; nothing when
// the name does not resolve or the connect is refused, unreachable or slower
// than timeout. Only the first resolved address is tried.
std::optional<uint32_t> tcp_ping(const std::string& host, uint16_t port,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace corvane::app
