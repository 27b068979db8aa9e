// The checks an instance makes before it is built: tags, references between
// outbounds and addresses. Messages follow the configuration format's words.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "engine/options/options.h"

namespace corvane::engine {

// An outbound's tag, or its list index as text when it has none.
std::string outboundTag(const OutboundOptions& outbound, size_t index);

Status checkOptions(const Options& options);

}  // namespace corvane::engine
