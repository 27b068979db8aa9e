#include "fallback/candidates.h"

#include <algorithm>
#include <thread>

namespace corvane::app {
namespace {

constexpr const char* kVless = "vless";
constexpr const char* kHysteria2 = "hysteria2";
constexpr size_t kMaxExtraLocations = 2;
// The daemon refuses a larger set outright, so jobs past it are never made:
// the main configuration and the first seven jobs in order. This also bounds
// the threads that a reply's variant count can ask for.
constexpr size_t kDaemonMaxCandidates = 8;
constexpr size_t kMaxJobs = kDaemonMaxCandidates - 1;

void addUnique(Candidates& set, const ConfigGrant& grant) {
  std::string label = candidateLabel(grant);
  bool seen = std::any_of(set.begin(), set.end(), [&](const Candidate& c) { return c.label == label; });
  if (!seen) set.push_back({std::move(label), grant.config});
}

// Runs every job on its own thread and joins them all; results stay in job
// order. A job that throws, or whose thread cannot start, counts as failed.
std::vector<std::optional<ConfigGrant>> fetchAll(Backend& backend, const CandidateQuery& q,
                                                 const std::vector<ConfigRequest>& jobs) {
  std::vector<std::optional<ConfigGrant>> results(jobs.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(jobs.size());
    for (size_t i = 0; i < jobs.size(); i++) {
      try {
        threads.emplace_back([&, i] {
          try {
            ConfigResult r = backend.fetch_config(q.apiBase, q.token, jobs[i]);
            if (r.ok()) results[i] = std::move(*r.grant);
          } catch (...) {
          }
        });
      } catch (const std::system_error&) {
      }
    }
  }
  return results;
}

}  // namespace

std::vector<std::string> auto_location_ids(const Json& locations) {
  std::vector<std::string> ids;
  if (!locations.is_array()) return ids;
  for (const auto& loc : locations) {
    if (!loc.is_object()) continue;
    auto id = loc.find("id");
    if (id == loc.end() || !id->is_string() || *id == "auto") continue;
    auto status = loc.find("status");
    if (status != loc.end() && status->is_string() && *status == "offline") continue;
    ids.push_back(id->get<std::string>());
  }
  return ids;
}

std::string candidateLabel(const ConfigGrant& grant) {
  uint32_t variant = grant.protocol == kVless ? grant.sni_variant : 0;
  return grant.location + "|" + grant.protocol + "|" + std::to_string(variant);
}

CandidatesResult fetch_candidates(Backend& backend, const CandidateQuery& q) {
  if (q.protocol != "auto") {
    ConfigResult r = backend.fetch_config(q.apiBase, q.token, {q.location, q.protocol, q.split_ru, 0});
    if (!r.ok()) return {std::nullopt, r.error};
    return {Candidates{{candidateLabel(*r.grant), r.grant->config}}, {}};
  }

  ConfigResult main = backend.fetch_config(q.apiBase, q.token, {q.location, kVless, q.split_ru, 0});
  if (!main.ok() && main.error.unauthorized) return {std::nullopt, main.error};
  if (!main.ok()) main = backend.fetch_config(q.apiBase, q.token, {q.location, kHysteria2, q.split_ru, 0});
  if (!main.ok()) return {std::nullopt, main.error};

  uint32_t variants = main.grant->protocol == kVless ? main.grant->sni_variants : 1;
  std::vector<ConfigRequest> jobs;
  auto add = [&](ConfigRequest r) {
    if (jobs.size() < kMaxJobs) jobs.push_back(std::move(r));
  };
  for (uint32_t v = 1; v < variants && jobs.size() < kMaxJobs; v++) add({q.location, kVless, q.split_ru, v});
  add({q.location, kHysteria2, q.split_ru, 0});
  std::vector<std::string> extra;
  try {
    if (q.extraLocations) extra = q.extraLocations();
  } catch (...) {
    // A list that could not be had leaves the set without other locations.
  }
  for (size_t i = 0; i < extra.size() && i < kMaxExtraLocations; i++) {
    add({extra[i], kVless, q.split_ru, 0});
    add({extra[i], kHysteria2, q.split_ru, 0});
  }

  Candidates set;
  addUnique(set, *main.grant);
  for (const auto& grant : fetchAll(backend, q, jobs))
    if (grant) addUnique(set, *grant);
  return {std::move(set), {}};
}

}  // namespace corvane::app
