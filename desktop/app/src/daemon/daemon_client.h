// The application's side of the daemon's control protocol: one request, one
// reply line, one fresh connection, and a strict reading of the reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "fallback/candidate.h"
#include "lib/strict_json.h"

namespace corvane::app {

struct DaemonFallback {
  std::string active;  // label of the candidate that is up
  uint32_t attempts = 0;
  bool probe_failed = false;
};

struct DaemonStatus {
  std::string state;  // "stopped", "starting", "running" or "error"
  std::optional<std::string> since;
  int64_t uptime_sec = 0;
  std::optional<std::string> error;
  std::optional<DaemonFallback> fallback;
  std::optional<std::string> kill_switch;  // "armed" or "blocking"
  std::optional<std::string> health;       // "ok" or "no_network"
};

struct DaemonResponse {
  bool ok = false;
  std::string error;
  std::optional<DaemonStatus> status;
};

// Reads one reply line; the error is the reader's message with its position.
Result<DaemonResponse> parseDaemonResponse(std::string_view line);

// Sends one request object and reads its reply. DaemonClient does it over
// the control socket; tests put fakes behind the same interface.
class Daemon {
 public:
  virtual ~Daemon() = default;
  virtual Result<DaemonResponse> daemon_request(const SortedJson& request) = 0;
};

struct DaemonClientOptions {
  // Tried in order for every request; when none connects, the failure that
  // says most is reported (permission, then refusal, then the last path's).
  std::vector<std::string> socketPaths = {"/run/corvane/corvaned.sock", "/var/run/corvaned.sock"};
  // Each wait for reply bytes; a start that probes candidates can take long.
  std::chrono::milliseconds receiveTimeout = std::chrono::seconds(150);
  std::chrono::milliseconds sendTimeout = std::chrono::seconds(10);
};

class DaemonClient : public Daemon {
 public:
  explicit DaemonClient(DaemonClientOptions options = {}) : options_(std::move(options)) {}
  Result<DaemonResponse> daemon_request(const SortedJson& request) override;

 private:
  const DaemonClientOptions options_;
};

// Whether the outcome of a request says that this user may not use the
// daemon: the socket file refused the connection for permission (the login
// session lacks the group), or the daemon itself answered "unauthorized peer"
// (the user database does not put the user in the group).
bool daemonDenied(const Result<DaemonResponse>& outcome);

// The fixed requests, each with id 1 and members in byte-wise order.
Result<DaemonResponse> daemon_call(Daemon& daemon, std::string_view method);
Result<DaemonResponse> daemon_start(Daemon& daemon, const Json& config, bool killSwitch);
Result<DaemonResponse> daemon_start_candidates(Daemon& daemon, const Candidates& candidates, bool killSwitch);

}  // namespace corvane::app
