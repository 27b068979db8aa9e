// One labelled tunnel configuration of a candidate set, as the daemon's
// start request carries it.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"

namespace corvane::app {

struct Candidate {
  std::string label;  // location|protocol|variant
  Json config;        // the tunnel configuration, passed through

  bool operator==(const Candidate&) const = default;
};

using Candidates = std::vector<Candidate>;

}  // namespace corvane::app
