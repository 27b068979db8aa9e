// The reachability probe: small HTTPS requests sent through the tunnel's own
// proxy outbound, proving that traffic really flows.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/context.h"
#include "corvaned/https_client.h"
#include "engine/engine.h"

namespace corvane {

class Prober {
 public:
  virtual ~Prober() = default;
  // True when at least one of urls answered through the tunnel before timeout.
  virtual bool Probe(const ContextPtr& ctx, const std::vector<std::string>& urls,
                     std::chrono::nanoseconds timeout) = 0;
};

// Tag of the outbound that probes dial through.
inline constexpr const char* kProbeOutbound = "proxy";

// The URLs probed when a caller has none: the connectivity check, then the
// backend's health endpoint.
std::vector<std::string> defaultProbeURLs();

// Dials through inst's outbound tagged "proxy".
StreamDialer proxyDial(std::shared_ptr<engine::Instance> inst);

// Repeats sweeps over urls, 700 ms apart, until one answers or timeout passes.
// A sweep in which every request was refused or reset ends the probe at once:
// something answered, and it said no, so waiting for the deadline changes
// nothing and only delays the next candidate.
bool probeHTTP(const ContextPtr& ctx, const StreamDialer& dial, const std::vector<std::string>& urls,
               std::chrono::nanoseconds timeout);

enum class SweepResult {
  answered,    // some URL answered below 500
  refused,     // every request was refused or reset by the other end
  unanswered,  // anything else: silence, time-outs, errors, 5xx
};

// One sweep: every URL at once, bounded by 3.5 s; answered at the first
// answer below 500, which aborts the rest.
SweepResult sweep(const ContextPtr& ctx, const HttpsClient& client, const std::vector<std::string>& urls);

// A failure that the other end gave at once (a refused connect, a reset, or
// the broken pipe of a write after one), however deep in the layers it surfaced.
bool refusedByPeer(const Error& err);

// Where probes go. Fixed at build time; tests point them at their own server.
struct ProbeEndpoints {
  std::vector<std::string> reachability;  // defaultProbeURLs
  std::string volume;                     // the 64 KiB download
};
ProbeEndpoints probeEndpoints();
void setProbeEndpointsForTesting(ProbeEndpoints endpoints);

}  // namespace corvane
