// The connect procedure: turns the user's settings into a tunnel started by
// the daemon. Its steps run in a fixed order; a failure before the start
// leaves the daemon untouched.
#pragma once

#include <string>

#include "api/backend.h"
#include "common/result.h"
#include "daemon/daemon_client.h"

namespace corvane::app {

struct ConnectOutcome {
  DaemonResponse reply;  // the daemon's answer to the start
  std::string location;  // of the configuration that runs
  std::string protocol;
};

// Fails with "code:blocked" while the kill switch blocks traffic, with the
// backend's or the store's error text, or with the daemon client's text when
// the start could not be sent. A start the daemon refused is an outcome.
Result<ConnectOutcome> connect_procedure(const std::string& dataDir, Backend& backend, Daemon& daemon);

}  // namespace corvane::app
