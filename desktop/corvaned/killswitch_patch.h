// Rewrites a tunnel configuration so that its traffic matches the kill
// switch's ruleset: the TUN inbound takes the interface name the ruleset lets
// through, and the engine's own sockets carry the mark it exempts.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane {

// Sets "interface_name" of every TUN inbound and, with withMark, the
// "route" object's "default_mark". Every other value keeps its meaning and
// every number its exact text; keys come out in byte order at every level,
// so patching twice gives the same bytes as patching once.
Result<std::string> patchConfigForKillSwitch(std::string_view config, bool withMark);

}  // namespace corvane
