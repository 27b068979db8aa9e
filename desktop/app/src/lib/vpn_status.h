// VpnStatus, the one status record the interface draws, and its mapping from
// the outcome of one daemon call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "daemon/daemon_client.h"
#include "lib/conn.h"

namespace corvane::app {

struct VpnStatus {
  std::string state = "stopped";
  std::optional<std::string> since;
  int64_t uptime_sec = 0;
  std::optional<std::string> error;
  bool daemon_reachable = false;
  std::optional<std::string> location;  // only while running
  std::optional<std::string> protocol;  // only while running
  std::optional<std::string> kill_switch;
  std::optional<std::string> health;    // only while running
  bool daemon_denied = false;  // this user may not use the daemon (then not reachable either)
  bool probe_failed = false;   // only while running: no candidate proved the tunnel
};

// Reads conn (under its lock) only when the daemon reports "running".
VpnStatus mapStatus(const Result<DaemonResponse>& outcome, const Conn& conn);

// The keys in record order, null for every absent value.
Json vpnStatusToJson(const VpnStatus& s);

}  // namespace corvane::app
