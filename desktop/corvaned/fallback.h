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
#include <optional>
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

// The background retry of a candidate set whose tunnel lost its server or
// never found one. Zero fields take their defaults.
struct recoveryTuning {
  std::chrono::nanoseconds FirstPause{0};  // before the first round, and after a round that passed; 2 s
  std::chrono::nanoseconds MaxPause{0};    // the pause doubles up to this while nothing passes; 60 s
  std::chrono::nanoseconds Watch{0};       // how often the running tunnel's health is read; 500 ms

  recoveryTuning norm() const;
};

// Whether the network still reaches the servers of these configurations.
using NetworkCheck = std::function<bool(const ContextPtr& ctx, const std::vector<std::string>& configs)>;

// The daemon's check: TCP connects to the servers written as addresses, with
// the engine's routing mark; true when no configuration names an address.
bool serversReachable(const ContextPtr& ctx, const std::vector<std::string>& configs);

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
  // recovery and network: the pace of the background retry and how it tells
  // a lost network from a lost server (serversReachable when empty).
  Supervisor(std::shared_ptr<Engine> eng, std::shared_ptr<Prober> prober, std::shared_ptr<RouteCache> cache,
             std::function<std::string()> netKey, healthTuning health = {}, MonoClock now = nullptr,
             recoveryTuning recovery = {}, NetworkCheck network = nullptr);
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
  // Cancels the background retry and hands its thread over. Called inside a
  // turn, joined after it (RecoveryJoin): a retry round may be waiting for
  // the next turn, and it gives up as soon as it gets one.
  std::thread endRecovery();
  struct RecoveryJoin {
    std::thread thread;
    ~RecoveryJoin() {
      if (thread.joinable()) thread.join();
    }
  };
  // Sets last_ and the network key its run ran on.
  void setLast(Fallback f, std::string key = "");
  void startHealth(bool proved);
  void stopHealth();
  // Probes the running candidate; false when it did not prove the path.
  // Logs how long its engine start (startTook) and each probe took.
  bool probeCandidate(const ContextPtr& ctx, const std::string& label, const ProbeSpec& spec,
                      std::chrono::nanoseconds startTook);
  // Tries candidates in turn (the one remembered for this network first,
  // dead last) and leaves the winner, or else the first that started, up.
  // Runs inside a turn; ctx ends it with errAborted.
  Result<Fallback> runCandidates(const ContextPtr& ctx, const std::vector<Candidate>& candidates,
                                 const ProbeSpec& spec, const std::string& dead);

  // The background retry (recovery.cc). startRecovery runs recover on its
  // own thread while ctx, the context of the tunnel's candidate run, lives.
  void startRecovery(const ContextPtr& ctx, std::vector<Candidate> candidates, ProbeSpec spec, bool unproved);
  void recover(const ContextPtr& ctx, const std::vector<Candidate>& candidates, const ProbeSpec& spec,
               bool unproved);
  // One more run of the set in its own turn; status keeps showing the tunnel's
  // record meanwhile, with health held at its last verdict.
  Result<Fallback> retryRound(const ContextPtr& ctx, const std::vector<Candidate>& candidates, const ProbeSpec& spec);
  // The running tunnel's monitor: its verdict and whether it has seen traffic.
  std::optional<healthMon::Snapshot> healthNow(bool* proved = nullptr);
  // When the machine has moved to another network than key names and the
  // tunnel still carries traffic, remembers its candidate for the new one,
  // and key names the new network from then on.
  void followNetwork(std::string& key);
  std::string lastKey();

  const std::shared_ptr<Engine> eng_;
  const std::shared_ptr<Prober> prober_;
  const std::shared_ptr<RouteCache> cache_;
  const std::function<std::string()> netKey_;
  const healthTuning health_;
  const MonoClock now_;
  const recoveryTuning recovery_;
  const NetworkCheck network_;

  // Start, Stop and StartCandidates take turns in arrival order; a turn is
  // held through the whole call. Inside a turn cmu_, rmu_ or hmu_ may be
  // taken, rmu_ before hmu_; none of them is held across an engine call.
  TurnQueue turns_;

  std::mutex hmu_;
  ContextPtr hcancel_;
  std::shared_ptr<healthMon> hmon_;
  std::thread htask_;

  std::mutex cmu_;
  ContextPtr cancel_;  // the latest candidate run and its tunnel's retry; cancelling a finished one does nothing
  std::thread rtask_;  // the retry of the latest candidate run; ended by the next turn

  std::mutex rmu_;
  Fallback last_;
  std::string lastKey_;     // the network key the run that left last_ up ran on
  bool retrying_ = false;   // a retry round is under way
  std::string heldHealth_;  // the health shown meanwhile
};

}  // namespace corvane
