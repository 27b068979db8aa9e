// The health monitor: a background task that probes a running tunnel at a
// steady pace and keeps track of outages. It only reports; the supervisor
// shows its verdict and subtracts the outage time from the uptime.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "corvaned/probe.h"

namespace corvane {

using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

// Zero or negative fields take their defaults.
struct healthTuning {
  std::chrono::nanoseconds IntervalOK{0};    // pause before the next probe while healthy; 2 s
  std::chrono::nanoseconds IntervalDown{0};  // pause before the next probe during an outage; 1 s
  std::chrono::nanoseconds ProbeTimeout{0};  // deadline of each probe; 3 s
  int Fails = 0;                             // consecutive failures that declare an outage; 3

  healthTuning norm() const;
};

inline constexpr const char* kHealthOK = "ok";
inline constexpr const char* kHealthNoNetwork = "no_network";

class healthMon {
 public:
  // now: the clock (the monotonic system clock when empty); proved: the
  // tunnel has already been seen working, so failures may declare an outage.
  healthMon(MonoClock now, bool proved);

  // Probes until ctx is done; a probe that ends because ctx was cancelled is
  // not recorded.
  void run(const ContextPtr& ctx, Prober& prober, const std::vector<std::string>& urls, healthTuning tuning);

  // Records one probe result; fails counts the consecutive failures so far.
  void observe(bool ok, int fails, int threshold);

  struct Snapshot {
    std::string text;                 // "ok" or "no_network"
    std::chrono::nanoseconds paused;  // outage time so far, the current one included
  };
  Snapshot snapshot();
  // Whether the tunnel has been seen working.
  bool proved();

 private:
  std::mutex mu_;
  const MonoClock now_;
  bool proved_;
  bool down_ = false;
  std::chrono::steady_clock::time_point downSince_{};
  std::chrono::nanoseconds paused_{0};
};

std::shared_ptr<healthMon> newHealthMon(MonoClock now, bool proved);

}  // namespace corvane
