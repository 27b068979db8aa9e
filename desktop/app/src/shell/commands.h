// The application's process-wide state and the ten commands, wired for the
// window: blocking work runs on GLib's worker threads.
#pragma once

#include "bridge.h"

namespace corvane::shell {

// Builds the commands once for the whole process and returns the bridge's dispatcher.
Dispatch commandDispatcher();

}  // namespace corvane::shell
