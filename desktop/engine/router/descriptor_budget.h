// How the engine shares out the process's descriptor limit, so that a storm
// of connections is refused at the door instead of failing the ones already
// carried. A relayed TCP connection holds two descriptors (the device's
// accepted socket and the outbound's), a UDP session one, a spliced direction
// a pipe (two) while bytes are in it; the rest of the engine (listeners, DNS,
// the control interface, the outbounds' own connections) keeps a reserve.
#pragma once

#include <cstddef>

namespace corvane::engine {

struct DescriptorBudget {
  size_t tcpConnections = 0;  // relayed at once
  size_t udpSessions = 0;     // open at once
  size_t splicePipes = 0;     // borrowed at once, over all relay threads
};

// The shares of a limit of `limit` descriptors.
DescriptorBudget descriptorBudget(size_t limit);
// The shares of the process's soft RLIMIT_NOFILE as it is now.
DescriptorBudget descriptorBudget();

}  // namespace corvane::engine
