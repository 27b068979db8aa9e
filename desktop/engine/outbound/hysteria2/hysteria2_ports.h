// The server ports a connection may use: one port, or the ranges of
// server_ports that port hopping draws from.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "common/result.h"
#include "engine/options/options.h"

namespace corvane::engine::hysteria2 {

class PortSet {
 public:
  // The ranges when there are any (port 0 left out), else the one port.
  static Result<PortSet> create(const std::vector<PortRange>& ranges, uint16_t port);

  // Whether the connection moves between ports.
  bool hops() const { return hops_; }
  // A port drawn uniformly from the set.
  uint16_t pick(std::mt19937_64& rng) const;

 private:
  std::vector<PortRange> ranges_;
  uint32_t total_ = 0;
  bool hops_ = false;
};

}  // namespace corvane::engine::hysteria2
