// Whether naming a host can lead back to itself. An outbound's server name
// is looked up through a DNS server, which may dial through an outbound or
// have a host name of its own to look up; a chain that returns to where it
// started would dial forever, so such a document does not start.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "engine/options/options.h"
#include "engine/router/rule_match.h"

namespace corvane::engine::dns {

// tags: the outbounds' tags in document order (untagged ones by index).
// clashMode: the mode clash_mode rules compare with; null without a Clash API.
// The error names the chain: "dns: resolution cycle: outbound proxy -> DNS
// server remote -> outbound proxy".
Status checkResolutionCycles(const Options& options, const std::vector<std::string>& tags,
                             const ClashMode& clashMode);

}  // namespace corvane::engine::dns
