// The candidate supervisor: the daemon's Engine as the control server sees
// it. Given labelled candidate configurations it starts them one after the
// other, proves each with probes through the tunnel and leaves the first that
// passes running; it remembers the winner per network, runs the health
// monitor, and folds both into the status.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "corvaned/health.h"
#include "corvaned/ipc.h"
#include "corvaned/netkey.h"
#include "corvaned/probe.h"
#include "corvaned/turns.h"

namespace corvane {

inline constexpr size_t kMaxCandidates = 8;

// The text a cancelled candidate run returns.
inline const Error errAborted{"start aborted by stop/restart"};

// The deadline of one probe: timeout_ms, 7 s when 0, clamped to 1..30 s.
std::chrono::nanoseconds probeTimeout(const ProbeSpec& spec);
// The "https://" entries of the probe settings, at most four; the defaults when none.
std::vector<std::string> probeURLs(const ProbeSpec& spec);
// The volume probe's deadline for a probe deadline d: 2 × d, at most 15 s.
std::chrono::nanoseconds volumeTimeout(std::chrono::nanoseconds d);
// The checks a candidate list passes before anything changes: at least one,
// at most kMaxCandidates, each with a label.
Status checkCandidates(const std::vector<Candidate>& candidates);

class Supervisor : public Engine, public CandidateStarter {
 public:
  // eng: the tunnel engine. prober: may be null; then nothing passes and no
  // health monitor runs; when it is also a VolumeProber the volume probe
  // runs too. cache and netKey: may be null; then no network is remembered.
  // health and now: the monitor's tuning and clock (defaults when zero/empty).
  Supervisor(std::shared_ptr<Engine> eng, std::shared_ptr<Prober> prober, std::shared_ptr<RouteCache> cache,
             std::function<std::string()> netKey, healthTuning health = {}, MonoClock now = nullptr);
  ~Supervisor() override;

  // Runs one configuration without probing.
  corvane::Status Start(std::string_view config) override;
  // The engine's status plus the fallback record, health and the uptime less
  // the outage time.
  TunnelStatus Status() override;
  corvane::Status Stop() override;
  Result<Fallback> StartCandidates(const std::vector<Candidate>& candidates, const ProbeSpec& spec) override;
  // Ends the candidate run in progress, and every start still waiting for
  // its turn, at their next step.
  void Interrupt() override;

 private:
  // Waits for this caller's turn, asking the run in progress to end first.
  TurnQueue::Turn takeTurn();
  // Records ctx as the run that later callers cancel; false when a later
  // caller is already waiting, so the run must not begin.
  bool beginRun(const TurnQueue::Turn& turn, const ContextPtr& ctx);
  void cancelRun();
  void setLast(Fallback f);
  void startHealth(bool proved);
  void stopHealth();
  // Probes the running candidate; false when it did not prove the path.
  bool probeCandidate(const ContextPtr& ctx, const std::string& label, const ProbeSpec& spec);

  const std::shared_ptr<Engine> eng_;
  const std::shared_ptr<Prober> prober_;
  const std::shared_ptr<RouteCache> cache_;
  const std::function<std::string()> netKey_;
  const healthTuning health_;
  const MonoClock now_;

  // Start, Stop and StartCandidates take turns in arrival order; a turn is
  // held through the whole call. Inside a turn cmu_, rmu_ or hmu_ may be
  // taken, rmu_ before hmu_; none of them is held across an engine call.
  TurnQueue turns_;

  std::mutex hmu_;
  ContextPtr hcancel_;
  std::shared_ptr<healthMon> hmon_;
  std::thread htask_;

  std::mutex cmu_;
  ContextPtr cancel_;  // the latest candidate run; cancelling a finished one does nothing

  std::mutex rmu_;
  Fallback last_;
};

}  // namespace corvane
