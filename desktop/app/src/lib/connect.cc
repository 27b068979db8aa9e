/*
 * Turns the saved settings into a running tunnel. It stops early when the daemon reports a
 * blocking kill switch, makes sure the device holds a token, fetches candidate configurations and
 * has the daemon start them, then reports the location and protocol that actually run.
 * Registration has to come before the fetch because the query carries the token.
 */
#include "lib/connect.h"

#include <future>
#include <system_error>

#include "fallback/candidates.h"
#include "store/store.h"

namespace corvane::app {
namespace {

// Gets a fresh token from the backend and stores it with the device. Either failure is passed up
// unchanged; on success the result is the device as recorded.
Result<Device> registerDevice(const std::string& dir, Backend& backend, const Settings& s, const Device& device) {
  auto token = backend.register_device(s.api_base, device.device_id);
  if (!token) return token.error();
  return record_registration(dir, device, std::move(*token));
}

// The usable extra location ids, fetched on a thread of their own; a failed
// fetch gives none. Without a thread to spare, the fetch waits for the first get.
std::shared_future<std::vector<std::string>> startLocationFetch(Backend& backend, const std::string& apiBase) {
  // apiBase is copied into the task, but backend is held by reference, so backend has to outlive
  // the future.
  auto fetch = [&backend, apiBase] {
    auto locations = backend.fetch_locations(apiBase);
    return locations ? auto_location_ids(*locations) : std::vector<std::string>{};
  };
  try {
    return std::async(std::launch::async, fetch).share();
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, fetch).share();
  }
}

// Splits on every '|' and keeps empty pieces. For example, "nl-2|wg" gives {"nl-2","wg"}, "a||b"
// gives three parts, and a label without a bar gives a single part.
std::vector<std::string> splitLabel(const std::string& label) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t bar = label.find('|', start);
    parts.push_back(label.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return parts;
    start = bar + 1;
  }
}

}  // namespace

Result<ConnectOutcome> connect_procedure(const std::string& dir, Backend& backend, Daemon& daemon) {
  Settings s = load_settings(dir);

  auto before = daemon_call(daemon, "status");
  // A failed status call does not stop the procedure. Only a reported "blocking" kill switch does,
  // and it does so before anything is registered or fetched.
  if (before && before->status && before->status->kill_switch == "blocking") return Error{"code:blocked"};

  auto device = ensure_device(dir);
  if (!device) return device.error();
  if (needs_registration(*device)) {
    device = registerDevice(dir, backend, s, *device);
    if (!device) return device.error();
  }

  CandidateQuery query{s.api_base, *device->token, s.location, s.protocol, s.split_ru, {}};
  std::shared_future<std::vector<std::string>> extras;
  if (s.location == "auto" && s.protocol == "auto") {
    // The main configuration does not depend on the location list: both are
    // fetched at once. The future's end joins the fetch on every path.
    extras = startLocationFetch(backend, s.api_base);
    query.extraLocations = [&extras] { return extras.get(); };
  }
  CandidatesResult found = fetch_candidates(backend, query);
  // Re-registers and retries only once. A second failure of any kind is returned as it is.
  if (!found.ok() && found.error.unauthorized) {
    device = registerDevice(dir, backend, s, *device);
    if (!device) return device.error();
    query.token = *device->token;
    found = fetch_candidates(backend, query);
  }
  if (!found.ok()) return Error{found.error.text()};
  const Candidates& candidates = *found.set;

  // With protocol "auto" the daemon gets the whole candidate list to try. Otherwise it starts only
  // the first candidate's config.
  auto reply = s.protocol == "auto" ? daemon_start_candidates(daemon, candidates, s.kill_switch)
                                    : daemon_start(daemon, candidates.front().config, s.kill_switch);
  if (!reply) return reply.error();

  std::string label = candidates.front().label;
  // The daemon's active fallback label, when it is non-empty, overrides the first candidate's
  // label.
  if (reply->status && reply->status->fallback && !reply->status->fallback->active.empty())
    label = reply->status->fallback->active;
  ConnectOutcome out{std::move(*reply), s.location, s.protocol};
  // A label with fewer than two parts keeps the settings' values, which may still be "auto". With
  // "de-1|wg|x" the third part is ignored.
  if (auto parts = splitLabel(label); parts.size() >= 2) {
    out.location = parts[0];
    out.protocol = parts[1];
  }
  return out;
}

}  // namespace corvane::app
