// The Supervisor's background retry: a tunnel started from candidates whose
// server stops answering, or that no candidate proved, is replaced by the
// next candidate that passes, without the user. The kill switch is not
// touched: it stays armed throughout.
#include <algorithm>
#include <system_error>

#include "common/log.h"
#include "corvaned/fallback.h"
#include "corvaned/killswitch.h"
#include "corvaned/server_reach.h"

namespace corvane {

using namespace std::chrono_literals;

namespace {

constexpr auto kReachTimeout = 2000ms;

}  // namespace

recoveryTuning recoveryTuning::norm() const {
  recoveryTuning t = *this;
  if (t.FirstPause <= 0ns) t.FirstPause = 2s;
  if (t.MaxPause <= 0ns) t.MaxPause = 60s;
  if (t.MaxPause < t.FirstPause) t.MaxPause = t.FirstPause;
  if (t.Watch <= 0ns) t.Watch = 500ms;
  return t;
}

bool serversReachable(const ContextPtr& ctx, const std::vector<std::string>& configs) {
  auto nodes = literalServers(configs);
  if (nodes.empty()) return true;
  return anyServerAnswers(ctx, nodes, kKillSwitchMark, kReachTimeout);
}

void Supervisor::startRecovery(const ContextPtr& ctx, std::vector<Candidate> candidates, ProbeSpec spec,
                               bool unproved) {
  std::lock_guard lock(cmu_);
  // Under cmu_ with the check: a later turn either cancelled ctx first and
  // nothing starts, or takes this thread over and joins it.
  if (ctx->done()) return;
  try {
    rtask_ = std::thread([this, ctx, candidates = std::move(candidates), spec = std::move(spec), unproved] {
      recover(ctx, candidates, spec, unproved);
    });
  } catch (const std::system_error& e) {
    // The tunnel runs on without a retry behind it.
    logLine(std::string("fallback: retry not started: ") + e.what());
  }
}

std::optional<healthMon::Snapshot> Supervisor::healthNow(bool* proved) {
  std::shared_ptr<healthMon> mon;
  {
    std::lock_guard lock(hmu_);
    mon = hmon_;
  }
  if (!mon) return std::nullopt;
  if (proved) *proved = mon->proved();
  return mon->snapshot();
}

void Supervisor::recover(const ContextPtr& ctx, const std::vector<Candidate>& candidates, const ProbeSpec& spec,
                         bool unproved) {
  const recoveryTuning t = recovery_.norm();
  std::vector<std::string> configs;
  for (const auto& c : candidates) configs.push_back(c.config);
  // A proved tunnel is watched until its monitor declares an outage; the first
  // round follows at once. Otherwise each round waits for the pause, which
  // doubles while nothing passes.
  bool watching = !unproved;
  bool toldNetwork = false;
  auto pause = t.FirstPause;
  std::string key = lastKey();
  for (;;) {
    if (watching) {
      for (;;) {
        if (ctx->waitFor(t.Watch)) return;
        auto health = healthNow();
        if (health && health->text == kHealthNoNetwork) break;
        followNetwork(key);
      }
      watching = false;
      pause = t.FirstPause;
    } else {
      if (ctx->waitFor(pause)) return;
      pause = std::min<std::chrono::nanoseconds>(2 * pause, t.MaxPause);
    }
    bool proved = false;
    auto health = healthNow(&proved);
    if (health && proved && health->text == kHealthOK) {
      // Back by itself, or the tunnel left up unproved carries traffic now:
      // then it is what works on this network.
      std::lock_guard lock(rmu_);
      if (last_.probeFailed) {
        logLine("fallback: " + last_.active + " answers now");
        if (cache_ && !lastKey_.empty()) cache_->Set(lastKey_, last_.active);
      }
      last_.probeFailed = false;
      watching = true;
      toldNetwork = false;
      continue;
    }
    if (!network_(ctx, configs)) {
      if (!toldNetwork && !ctx->done()) logLine("fallback: no server answers; waiting for the network");
      toldNetwork = true;
      continue;
    }
    toldNetwork = false;
    auto round = retryRound(ctx, candidates, spec);
    if (ctx->done()) return;
    // The round remembered its winner for the network it ran on.
    key = lastKey();
    if (!round) logLine("fallback: retry: " + round.error().text);
    watching = round && !round->probeFailed;
  }
}

std::string Supervisor::lastKey() {
  std::lock_guard lock(rmu_);
  return lastKey_;
}

void Supervisor::followNetwork(std::string& key) {
  if (!netKey_ || !cache_) return;
  std::string now = netKey_();
  if (now.empty() || now == key) return;
  bool proved = false;
  auto health = healthNow(&proved);
  if (!health || !proved || health->text != kHealthOK) return;
  std::string active;
  {
    std::lock_guard lock(rmu_);
    if (!last_.probeFailed) active = last_.active;
  }
  if (active.empty()) return;
  key = now;
  cache_->Set(key, active);
  logLine("fallback: the network changed; " + active + " still answers and is remembered for it");
}

Result<Fallback> Supervisor::retryRound(const ContextPtr& ctx, const std::vector<Candidate>& candidates,
                                        const ProbeSpec& spec) {
  // Asks nothing of the turn in progress: any caller that holds one ends
  // this retry anyway.
  auto turn = turns_.take();
  if (ctx->done() || turn.superseded()) return errAborted;
  std::string dead;
  {
    auto health = healthNow();
    std::lock_guard lock(rmu_);
    // An unproved tunnel lost nothing: it keeps its place in the order.
    if (!last_.probeFailed) dead = last_.active;
    heldHealth_ = health ? health->text : "";
    retrying_ = true;
  }
  logLine(dead.empty() ? "fallback: no candidate answered; trying them again"
                       : "fallback: " + dead + " stopped answering; trying the candidates again");
  stopHealth();
  auto result = runCandidates(ctx, candidates, spec, dead);
  std::lock_guard lock(rmu_);
  retrying_ = false;
  return result;
}

}  // namespace corvane
