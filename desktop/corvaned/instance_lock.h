// One daemon at a time: a lock file in the socket's directory, held for the
// daemon's life. A second daemon learns who holds it before it touches the
// socket or the kill switch.
#pragma once

#include <string>

#include "common/result.h"
#include "corvaned/listen_unix.h"

namespace corvane {

// The lock file that guards endpoint: its ".sock" suffix becomes ".lock"
// ("/run/corvane/corvaned.lock"); any other path gains ".lock".
std::string lockPathFor(const std::string& endpoint);

// Takes the lock at path (creating it and its directory) and writes this
// process's id into it. While another process holds it, fails with a text
// that names that process's id. The lock lasts as long as the descriptor.
Result<UniqueFd> lockInstance(const std::string& path);

}  // namespace corvane
