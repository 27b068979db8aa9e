// What a tunnel engine that was killed leaves in the kernel: the policy
// rules and routes it tagged as its own (the rules outlive the process and
// can black-hole a whole address family) and the kill switch's device.
#pragma once

#include "common/result.h"

namespace corvane {

// Deletes every rule and route carrying the engine's tag, and the device
// named like the kill switch's tunnel interface. Only for when no engine of
// this host runs: a running one would lose its routes.
Status removeEngineLeftovers();

}  // namespace corvane
