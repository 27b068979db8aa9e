// Log levels as dashboards read them on the log stream: each line's type, and
// the `level` query that chooses the lowest one shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::engine::control {

// Ordered from the most verbose; silent is above every line.
enum class StreamLevel : uint8_t { debug, info, warning, error, silent };

// "debug", "info", "warning", "error" or "silent".
std::string_view streamLevelName(StreamLevel level);

// A `level` query value: the dashboards' names, the engine's own (trace is
// debug, warn is warning, fatal and panic are error); nothing when unknown.
std::optional<StreamLevel> parseStreamLevel(std::string_view text);

struct StreamLine {
  StreamLevel level;      // the engine's level mapped onto the dashboards'
  std::string_view text;  // the line without its level tag
};

// The engine's lines start with their level's tag ("WARN text"); a line
// without one (the daemon's own) is info.
StreamLine streamLine(std::string_view line);

}  // namespace corvane::engine::control
