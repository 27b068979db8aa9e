/*
 * Tracks the health of a running tunnel. run waits, probes, counts consecutive failures, and
 * passes each result to observe. observe turns Fails consecutive failures into an outage, but only
 * once the tunnel has been proved. snapshot reports the verdict and the total outage time, under
 * the same mutex.
 */
#include "corvaned/health.h"

namespace corvane {

using namespace std::chrono_literals;

// Only zero or negative fields are replaced; positive ones are kept as given.
healthTuning healthTuning::norm() const {
  healthTuning t = *this;
  if (t.IntervalOK <= 0ns) t.IntervalOK = 2s;
  if (t.IntervalDown <= 0ns) t.IntervalDown = 1s;
  if (t.ProbeTimeout <= 0ns) t.ProbeTimeout = 3s;
  if (t.Fails <= 0) t.Fails = 3;
  return t;
}

healthMon::healthMon(MonoClock now, bool proved)
    : now_(now ? std::move(now) : MonoClock([] { return std::chrono::steady_clock::now(); })), proved_(proved) {}

std::shared_ptr<healthMon> newHealthMon(MonoClock now, bool proved) {
  return std::make_shared<healthMon>(std::move(now), proved);
}

void healthMon::run(const ContextPtr& ctx, Prober& prober, const std::vector<std::string>& urls,
                    healthTuning tuning) {
  tuning = tuning.norm();
  auto wait = tuning.IntervalOK;
  int fails = 0;
  for (;;) {
    // It waits before each probe, so the first probe comes one IntervalOK after start. With the
    // defaults, failures at 2, 4 and 6 s declare an outage at 6 s, and probes then come every 1 s.
    if (ctx->waitFor(wait)) return;
    bool ok = prober.Probe(ctx, urls, tuning.ProbeTimeout);
    if (ctx->done()) return;
    fails = ok ? 0 : fails + 1;
    observe(ok, fails, tuning.Fails);
    std::lock_guard lock(mu_);
    wait = down_ ? tuning.IntervalDown : tuning.IntervalOK;
  }
}

void healthMon::observe(bool ok, int fails, int threshold) {
  std::lock_guard lock(mu_);
  if (ok) {
    proved_ = true;
    if (down_) {
      // The finished outage is added to paused_ when the first good probe arrives.
      paused_ += now_() - downSince_;
      down_ = false;
    }
    return;
  }
  // An unproved tunnel never declares an outage; failures while down change nothing.
  if (proved_ && !down_ && fails >= threshold) {
    down_ = true;
    downSince_ = now_();
  }
}

bool healthMon::proved() {
  std::lock_guard lock(mu_);
  return proved_;
}

healthMon::Snapshot healthMon::snapshot() {
  std::lock_guard lock(mu_);
  // An ongoing outage is counted up to now, without being added into paused_.
  if (down_) return {kHealthNoNetwork, paused_ + (now_() - downSince_)};
  return {kHealthOK, paused_};
}

}  // namespace corvane
