// What this engine release implements. Everything the format defines but the
// engine does not run yet is refused by name ("unsupported by this engine"),
// never silently ignored; each later release deletes lines from support.cc.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/options/options.h"

namespace corvane::engine::options {

// "unsupported by this engine: <what>".
std::string unsupported(std::string_view what);

// Kinds of a category ("inbound", "outbound") that the format defines but
// this engine does not even read, e.g. inbound "mixed"; the reader refuses
// them by name instead of calling them unknown.
bool isUnreadKind(std::string_view category, std::string_view type);

// Refuses the first feature of a fully read document that this release does
// not implement: "<path>: unsupported by this engine: <what>".
Status checkSupport(const Options& options);

}  // namespace corvane::engine::options
