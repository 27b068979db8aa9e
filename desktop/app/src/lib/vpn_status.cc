/*
 * Maps one daemon call's outcome, together with the connection slot, to the status record the
 * interface draws, and writes that record as JSON with null for each absent optional value.
 */
#include "lib/vpn_status.h"

namespace corvane::app {
namespace {

// An empty string counts as absent.
std::optional<std::string> nonEmpty(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

Json orNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

VpnStatus mapStatus(const Result<DaemonResponse>& outcome, const Conn& conn) {
  VpnStatus s;
  // Without a usable reply, the record keeps its defaults ("stopped" and not reachable) and
  // carries only the error text and the denied flag.
  if (!outcome || daemonDenied(outcome)) {
    s.error = outcome ? outcome->error : outcome.error().text;
    s.daemon_denied = daemonDenied(outcome);
    return s;
  }
  const DaemonResponse& r = *outcome;
  const DaemonStatus* st = r.status ? &*r.status : nullptr;
  bool running = st && st->state == "running";
  s.daemon_reachable = true;
  if (st) {
    s.state = st->state;
    s.since = st->since;
    s.uptime_sec = st->uptime_sec;
    s.kill_switch = nonEmpty(st->kill_switch);
  }
  // A successful reply takes its error from the status, which may be absent. A failed reply uses
  // the response's own error.
  if (r.ok) {
    if (st) s.error = st->error;
  } else {
    s.error = r.error;
  }
  // Location and protocol come from the slot only while running, and stay absent if the slot is
  // empty.
  if (running) {
    if (auto pair = conn.get()) {
      s.location = pair->location;
      s.protocol = pair->protocol;
    }
    s.health = nonEmpty(st->health);
    s.probe_failed = st->fallback && st->fallback->probe_failed;
  }
  return s;
}

Json vpnStatusToJson(const VpnStatus& s) {
  Json j = Json::object();
  j["state"] = s.state;
  j["since"] = orNull(s.since);
  j["uptime_sec"] = s.uptime_sec;
  j["error"] = orNull(s.error);
  j["daemon_reachable"] = s.daemon_reachable;
  j["location"] = orNull(s.location);
  j["protocol"] = orNull(s.protocol);
  j["kill_switch"] = orNull(s.kill_switch);
  j["health"] = orNull(s.health);
  j["daemon_denied"] = s.daemon_denied;
  j["probe_failed"] = s.probe_failed;
  return j;
}

}  // namespace corvane::app
