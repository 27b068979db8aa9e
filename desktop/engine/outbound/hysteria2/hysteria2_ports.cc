/*
 * Holds the usable port ranges and their total port count. pick draws an index uniformly in [0,
 * total) and walks the ranges to find its port. For example, ranges 1000-1002 and 2000-2001 give a
 * total of 5, and n=3 skips the first range (3-3=0) to land on 2000.
 */
#include "engine/outbound/hysteria2/hysteria2_ports.h"

#include <algorithm>

namespace corvane::engine::hysteria2 {

Result<PortSet> PortSet::create(const std::vector<PortRange>& ranges, uint16_t port) {
  PortSet set;
  // Ranges take precedence over the single port, and only ranges enable hopping. Port 0 is lifted
  // to 1 and inverted ranges are dropped.
  set.hops_ = !ranges.empty();
  if (ranges.empty()) {
    if (port == 0) return Error{"hysteria2: missing server port"};
    set.ranges_.push_back({port, port});
  }
  for (PortRange r : ranges) {
    r.first = std::max<uint16_t>(r.first, 1);
    if (r.first <= r.last) set.ranges_.push_back(r);
  }
  if (set.ranges_.empty()) return Error{"hysteria2: server_ports hold no usable port"};
  // Summing in uint32_t keeps 1-65535 at 65535 without 16-bit overflow.
  for (const PortRange& r : set.ranges_) set.total_ += uint32_t{r.last} - r.first + 1;
  return set;
}

uint16_t PortSet::pick(std::mt19937_64& rng) const {
  uint32_t n = std::uniform_int_distribution<uint32_t>(0, total_ - 1)(rng);
  for (const PortRange& r : ranges_) {
    uint32_t size = uint32_t{r.last} - r.first + 1;
    if (n < size) return static_cast<uint16_t>(r.first + n);
    n -= size;
  }
  // Reached only if n exceeded the summed sizes, which create's total_ rules out.
  return ranges_.back().last;
}

}  // namespace corvane::engine::hysteria2
