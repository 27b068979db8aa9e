// The candidate set for a connect: one configuration for a fixed protocol,
// or, for "auto", the main configuration followed by the other protocol, the
// other server-name variants and up to two other locations, fetched in
// parallel, labelled and without duplicate labels. The set never exceeds
// the daemon's eight: what lies past that in the order is not fetched.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/backend.h"
#include "fallback/candidate.h"

namespace corvane::app {

// Usable location ids of a location list, in list order: objects whose `id`
// is a string other than "auto" and whose `status` is not "offline".
std::vector<std::string> auto_location_ids(const Json& locations);

// "location|protocol|variant", the variant counting only for vless.
std::string candidateLabel(const ConfigGrant& grant);

struct CandidatesResult {
  std::optional<Candidates> set;  // never empty when present
  ConfigError error;              // meaningful when set is empty

  bool ok() const { return set.has_value(); }
};

struct CandidateQuery {
  std::string apiBase;
  std::string token;
  std::string location;
  std::string protocol;
  bool split_ru = true;
  // Usable ids of other locations, asked for only with protocol "auto" and
  // only once the main configuration is in, so that a caller can fetch them
  // alongside it. Only the first two are used.
  std::function<std::vector<std::string>()> extraLocations;
};

CandidatesResult fetch_candidates(Backend& backend, const CandidateQuery& query);

}  // namespace corvane::app
