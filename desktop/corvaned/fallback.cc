/*
 * Starts labelled candidate tunnel configurations one at a time, probes each through the tunnel,
 * and leaves the first that passes running. If none passes, it leaves the first one that started
 * running. Start, Stop and StartCandidates each hold a TurnQueue turn for the whole call. cancel_
 * and rtask_ let a later turn end the current run and its background retry. The winner is
 * remembered per network key in the RouteCache. A health monitor thread runs beside the tunnel,
 * and Status merges the engine's state, the last_ record and the monitor's verdict.
 */
#include "corvaned/fallback.h"

#include <algorithm>
#include <system_error>

#include "common/duration.h"
#include "common/log.h"
#include "corvaned/server_reach.h"
#include "corvaned/volume.h"

namespace corvane {

using namespace std::chrono_literals;

namespace {

// A Fallback with no label, no attempts and both flags clear counts as no record, so Status leaves
// st.fallback unset.
bool isZero(const Fallback& f) { return f.active.empty() && f.attempts == 0 && !f.fromCache && !f.probeFailed; }

}  // namespace

// For example, 0 gives 7 s, 500 gives 1 s, 12000 gives 12 s and 60000 gives 30 s.
std::chrono::nanoseconds probeTimeout(const ProbeSpec& spec) {
  if (spec.timeoutMs == 0) return 7s;
  // Clamped as milliseconds: a huge value would overflow in nanoseconds.
  return std::chrono::milliseconds(std::clamp<int64_t>(spec.timeoutMs, 1000, 30000));
}

std::vector<std::string> probeURLs(const ProbeSpec& spec) {
  std::vector<std::string> urls;
  for (const auto& u : spec.urls) {
    if (urls.size() == 4) break;
    if (u.compare(0, 8, "https://") == 0) urls.push_back(u);
  }
  if (urls.empty()) return defaultProbeURLs();
  return urls;
}

// For example, a 7 s probe deadline gives 14 s, and a 10 s deadline gives 15 s rather than 20 s.
std::chrono::nanoseconds volumeTimeout(std::chrono::nanoseconds d) { return std::min<std::chrono::nanoseconds>(2 * d, 15s); }

// The checks run in order, so an empty list reports "no candidates" before any label is looked at.
// Labels are only checked for being non-empty; duplicates pass.
Status checkCandidates(const std::vector<Candidate>& candidates) {
  if (candidates.empty()) return Error{"no candidates"};
  if (candidates.size() > kMaxCandidates)
    return Error{"too many candidates (" + std::to_string(candidates.size()) + " > " +
                 std::to_string(kMaxCandidates) + ")"};
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].label.empty()) return Error{"candidate " + std::to_string(i) + " has no label"};
  }
  return {};
}

Supervisor::Supervisor(std::shared_ptr<Engine> eng, std::shared_ptr<Prober> prober, std::shared_ptr<RouteCache> cache,
                       std::function<std::string()> netKey, healthTuning health, MonoClock now,
                       recoveryTuning recovery, NetworkCheck network)
    : eng_(std::move(eng)),
      prober_(std::move(prober)),
      cache_(std::move(cache)),
      netKey_(std::move(netKey)),
      health_(health),
      now_(std::move(now)),
      recovery_(recovery),
      network_(network ? std::move(network) : NetworkCheck(serversReachable)) {}

// Interrupt supersedes waiting callers and cancels the run first, so the retry thread can end
// before it is joined. The health thread is stopped last.
Supervisor::~Supervisor() {
  Interrupt();
  std::thread retry = endRecovery();
  if (retry.joinable()) retry.join();
  stopHealth();
}

void Supervisor::cancelRun() {
  std::lock_guard lock(cmu_);
  if (cancel_) cancel_->cancel();
}

// Hands the thread back unjoined. Each caller declares its RecoveryJoin before its turn, so the
// join runs after the turn is released and a retry round waiting for a turn can get one and quit.
std::thread Supervisor::endRecovery() {
  std::lock_guard lock(cmu_);
  // The retry runs under the context of the tunnel's candidate run. Once
  // cancelled it is let go: kept, it would hold the descriptor its waits
  // opened until the next run.
  if (cancel_) cancel_->cancel();
  cancel_.reset();
  return std::move(rtask_);
}

void Supervisor::Interrupt() {
  // Superseded before cancelled: a run that registers in between still sees it.
  turns_.supersedeAll();
  cancelRun();
}

TurnQueue::Turn Supervisor::takeTurn() {
  return turns_.take([this] { cancelRun(); });
}

bool Supervisor::beginRun(const TurnQueue::Turn& turn, const ContextPtr& ctx) {
  {
    std::lock_guard lock(cmu_);
    cancel_ = ctx;
  }
  // A later caller takes its ticket before it cancels: either it sees ctx
  // here, or this check sees its ticket.
  return !turn.superseded();
}

void Supervisor::setLast(Fallback f, std::string key) {
  std::lock_guard lock(rmu_);
  last_ = std::move(f);
  lastKey_ = std::move(key);
}

// The thread captures its own copies of mon, ctx, the prober pointer and the tuning. It therefore
// reads none of this object's members after it starts.
void Supervisor::startHealth(bool proved) {
  if (!prober_) return;
  auto ctx = Context::withCancel(Context::background());
  auto mon = newHealthMon(now_, proved);
  std::thread task;
  try {
    task = std::thread([mon, ctx, prober = prober_, tuning = health_] {
      mon->run(ctx, *prober, defaultProbeURLs(), tuning);
    });
  } catch (const std::system_error& e) {
    // The tunnel runs on unwatched; its status then carries no health.
    logLine(std::string("health: monitor not started: ") + e.what());
    return;
  }
  ContextPtr oldCancel;
  std::thread oldTask;
  {
    std::lock_guard lock(hmu_);
    oldCancel = std::exchange(hcancel_, ctx);
    oldTask = std::exchange(htask_, std::move(task));
    hmon_ = mon;
  }
  // The old task ends within its current wait or probe; joined outside the lock.
  if (oldCancel) oldCancel->cancel();
  if (oldTask.joinable()) oldTask.join();
}

void Supervisor::stopHealth() {
  ContextPtr cancel;
  std::thread task;
  {
    std::lock_guard lock(hmu_);
    cancel = std::exchange(hcancel_, nullptr);
    task = std::move(htask_);
    hmon_.reset();
  }
  if (cancel) cancel->cancel();
  if (task.joinable()) task.join();
}

corvane::Status Supervisor::Start(std::string_view config) {
  // Declared before turn, so it is destroyed after it: the retry thread is joined only once the
  // turn is released.
  RecoveryJoin retry;
  auto turn = takeTurn();
  retry.thread = endRecovery();
  // A later caller is already waiting, so this start returns without touching the engine, the
  // record or the monitor.
  if (turn.superseded()) return errAborted;
  // Stopped inside the turn: a monitor started by the turn before is never left behind.
  stopHealth();
  setLast({});
  if (auto s = eng_->Start(config); !s) return s;
  // false: until the monitor sees a good probe, failures cannot declare an outage.
  startHealth(false);
  return {};
}

// No superseded check here: a Stop always stops the engine, even when another caller waits behind
// it.
corvane::Status Supervisor::Stop() {
  RecoveryJoin retry;
  auto turn = takeTurn();
  retry.thread = endRecovery();
  stopHealth();
  setLast({});
  return eng_->Stop();
}

bool Supervisor::probeCandidate(const ContextPtr& ctx, const std::string& label, const ProbeSpec& spec,
                                std::chrono::nanoseconds startTook) {
  // With no prober nothing passes, and runCandidates falls back to leaving the first started
  // candidate up.
  if (!prober_) return false;
  using Clock = std::chrono::steady_clock;
  auto millis = [](std::chrono::nanoseconds d) { return formatDuration(std::chrono::round<std::chrono::milliseconds>(d)); };
  auto d = probeTimeout(spec);
  auto began = Clock::now();
  bool reached = prober_->Probe(ctx, probeURLs(spec), d);
  std::string took = "fallback: " + label + ": engine start " + millis(startTook) + ", probe " + millis(Clock::now() - began);
  // The volume probe runs only when the first probe passed, ctx is still live and the prober is a
  // VolumeProber.
  auto* volume = dynamic_cast<VolumeProber*>(prober_.get());
  if (!reached || ctx->done() || !volume) {
    logLine(took);
    return reached;
  }
  began = Clock::now();
  volumeResult v = volume->ProbeVolume(ctx, volumeTimeout(d));
  logLine(took + ", volume probe " + millis(Clock::now() - began));
  // Only a stall fails the candidate; any other volume result counts as a pass.
  if (v == volumeResult::volumeStalled) {
    logLine("fallback: " + label + " answers small requests but a 64 KB download stalled (16 KB cutoff?)");
    return false;
  }
  return true;
}

Result<Fallback> Supervisor::StartCandidates(const std::vector<Candidate>& candidates, const ProbeSpec& spec) {
  // The list is checked before a turn is taken, so an invalid list neither cancels the current run
  // nor stops the tunnel.
  if (auto s = checkCandidates(candidates); !s) return s.error();

  RecoveryJoin retry;
  auto turn = takeTurn();
  retry.thread = endRecovery();
  // Lives as long as the tunnel this run leaves up, whose retry it also ends.
  auto ctx = Context::withCancel(Context::background());
  // Nothing has changed yet, and the caller after this one decides.
  if (!beginRun(turn, ctx)) return errAborted;
  stopHealth();

  // A failed pre-stop is only logged; the run goes on and starts candidates over whatever is left.
  if (auto s = eng_->Stop(); !s) logLine("fallback: pre-stop: " + s.error().text);
  setLast({});
  auto result = runCandidates(ctx, candidates, spec, "");
  // No tunnel is left to own ctx, so it is cancelled here. On success it stays registered in
  // cancel_ and becomes the retry's context.
  if (!result) {
    ctx->cancel();
    return result;
  }
  startRecovery(ctx, candidates, spec, result->probeFailed);
  return result;
}

Result<Fallback> Supervisor::runCandidates(const ContextPtr& ctx, const std::vector<Candidate>& candidates,
                                           const ProbeSpec& spec, const std::string& dead) {
  // Taken after the pre-stop, so the earlier tunnel's routes do not count.
  std::string key = netKey_ ? netKey_() : "";
  // The copy is reordered; candidates stays in its given order for the address lookups below.
  std::vector<Candidate> order = candidates;
  if (!dead.empty()) {
    // The candidate that just lost its server is tried last, and no longer
    // remembered; so are the others on that server (its other ports, names
    // and protocols).
    std::vector<IPAddr> lost;
    for (const Candidate& c : candidates)
      if (c.label == dead)
        for (const IPAddr& a : serverAddresses(c.config)) lost.push_back(a);
    // Moves the dead candidate, and every candidate sharing one of its server addresses, to the
    // end, keeping relative order. For example, with A, B, C, D, dead B and C on B's address, the
    // order becomes A, D, B, C.
    std::stable_partition(order.begin(), order.end(), [&](const Candidate& c) {
      if (c.label == dead) return false;
      for (const IPAddr& a : serverAddresses(c.config))
        if (std::find(lost.begin(), lost.end(), a) != lost.end()) return false;
      return true;
    });
    if (cache_ && !key.empty() && cache_->Get(key) == dead) cache_->Clear(key);
  }
  std::string cachedLabel;
  // The remembered label, if still present, is rotated to the front and the rest keep their order.
  // With cache D, A, D, B, C becomes D, A, B, C.
  if (cache_ && !key.empty()) {
    if (auto label = cache_->Get(key)) {
      auto it = std::find_if(order.begin(), order.end(), [&](const Candidate& c) { return c.label == *label; });
      if (it != order.end()) {
        std::rotate(order.begin(), it, it + 1);
        cachedLabel = *label;
      }
    }
  }

  // attempts counts failed starts as well as probed candidates.
  int64_t attempts = 0;
  std::optional<size_t> firstStarted;
  bool cacheFailed = false;
  Error lastErr;
  for (size_t i = 0; i < order.size(); ++i) {
    const Candidate& c = order[i];
    bool isCached = !cachedLabel.empty() && c.label == cachedLabel;
    // Cancellation is checked before each start, so a cancelled run stops the engine and starts
    // nothing further.
    if (ctx->done()) {
      (void)eng_->Stop();
      return errAborted;
    }
    auto startBegan = std::chrono::steady_clock::now();
    if (auto s = eng_->Start(c.config); !s) {
      lastErr = wrap(c.label, s.error());
      logLine("fallback: start " + c.label + " failed: " + s.error().text);
      if (isCached) cacheFailed = true;
      ++attempts;
      continue;
    }
    bool ok = probeCandidate(ctx, c.label, spec, std::chrono::steady_clock::now() - startBegan);
    // A probe can end early because ctx was cancelled; that result is discarded rather than
    // treated as a failed probe.
    if (ctx->done()) {
      (void)eng_->Stop();
      return errAborted;
    }
    ++attempts;
    if (ok) {
      if (cache_ && !key.empty()) cache_->Set(key, c.label);
      Fallback won{c.label, attempts, isCached, false};
      setLast(won, key);
      startHealth(true);
      logLine("fallback: " + c.label + " passed the probe (attempt " + std::to_string(attempts) + ")");
      return won;
    }
    logLine("fallback: " + c.label + " did not pass the probe");
    if (isCached) cacheFailed = true;
    (void)eng_->Stop();
    // Only the first candidate that started is kept for the restore below; later ones leave it
    // unchanged.
    if (!firstStarted) firstStarted = i;
  }

  // The cache entry is cleared only when the remembered candidate was tried and failed; a winner
  // would have returned above.
  if (cacheFailed && cache_ && !key.empty()) cache_->Clear(key);
  if (!firstStarted) return wrap("no candidate could be started", lastErr);

  const Candidate& first = order[*firstStarted];
  // The restart is counted as one more attempt. For example, three candidates that all start and
  // fail their probes give a record of 4.
  if (auto s = eng_->Start(first.config); !s) return wrap("restore " + first.label, s.error());
  Fallback unproved{first.label, attempts + 1, false, true};
  setLast(unproved, key);
  startHealth(false);
  logLine("fallback: no candidate passed the probe; " + first.label + " left up");
  return unproved;
}

TunnelStatus Supervisor::Status() {
  TunnelStatus st = eng_->Status();
  std::lock_guard rlock(rmu_);
  // During a retry round, the engine's stopped state between candidates is shown as starting, and
  // health stays at heldHealth_ rather than the monitor's value.
  if (retrying_) {
    // Between two candidates of a retry the tunnel is being started, not gone.
    if (st.state != kRunning) st.state = std::string(kStarting);
    if (!isZero(last_)) st.fallback = last_;
    if (st.state == kRunning) st.health = heldHealth_;
    return st;
  }
  // The record is shown only while the engine is running or starting, so a stopped engine reports
  // no fallback.
  if ((st.state == kRunning || st.state == kStarting) && !isZero(last_)) st.fallback = last_;
  if (st.state == kRunning) {
    std::shared_ptr<healthMon> mon;
    {
      std::lock_guard hlock(hmu_);
      mon = hmon_;
    }
    if (mon) {
      auto snap = mon->snapshot();
      st.health = snap.text;
      // Outage time is counted in whole seconds. For example, an uptime of 100 s with 30.7 s
      // paused shows 70 s, and the result is floored at 0.
      auto paused = std::chrono::duration_cast<std::chrono::seconds>(snap.paused).count();
      st.uptimeSec = std::max<int64_t>(0, st.uptimeSec - paused);
    }
  }
  return st;
}

}  // namespace corvane
