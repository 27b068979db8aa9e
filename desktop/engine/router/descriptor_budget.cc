#include "engine/router/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace corvane::engine {
namespace {

// UDP sessions past this are not worth their reply buffers: a new one ends
// the least recently active instead.
constexpr size_t kMostUdpSessions = 1024;
constexpr size_t kMostReserve = 1024;

}  // namespace

DescriptorBudget descriptorBudget(size_t limit) {
  DescriptorBudget b;
  size_t reserve = std::min(kMostReserve, limit / 8);
  b.splicePipes = limit / 32;
  b.udpSessions = std::min(kMostUdpSessions, limit / 16);
  size_t spent = reserve + 2 * b.splicePipes + b.udpSessions;
  b.tcpConnections = limit > spent ? (limit - spent) / 2 : 0;
  return b;
}

DescriptorBudget descriptorBudget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return descriptorBudget(1024);
  // RLIM_INFINITY is not a count; the kernel never grants more than nr_open anyway.
  return descriptorBudget(static_cast<size_t>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)));
}

}  // namespace corvane::engine
