/*
 * Tests of the Supervisor that runs candidate configurations in order, probes each and keeps the
 * first that passes, using fakes in place of the engine and the prober. Rig connects a FakeEngine,
 * a FakeProber, a RouteCache and a network key that is always "net"; FastRig swaps in a supervisor
 * whose health monitor and retry rounds run at millisecond pace, with a network check the test
 * controls. Each candidate's configuration is its label, and the prober asks the engine what is
 * running to decide which candidate it is probing, so a probe only means something after a Start.
 * The tests cover run order and the cache, rejected requests, probe settings, uptime during
 * outages, retry rounds, and cancelling by Stop or a newer run, including the threads and contexts
 * a run leaves behind.
 */
#include "corvaned/fallback.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/log.h"
#include "corvaned/https_client.h"
#include "corvaned/probe.h"
#include "corvaned/volume.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// An engine whose configurations are candidate labels; the ones in refuse
// fail to start.
class FakeEngine : public Engine {
 public:
  // The gate is passed before mu_ is taken, so a Start parked at a closed gate does not block
  // Status() or running(). running_ is cleared before the refusal check, so a refused start leaves
  // nothing running and the state at kError.
  corvane::Status Start(std::string_view config) override {
    pass(holdStarts, inStart);
    std::lock_guard lock(mu_);
    starts.emplace_back(config);
    running_.clear();
    if (refuse.count(std::string(config))) {
      state_ = std::string(kError);
      return Error{"boom " + std::string(config)};
    }
    running_ = config;
    state_ = std::string(kRunning);
    return {};
  }
  // Uptime is reported only in the running state and is the fixed uptime field, 300 s by default;
  // the outage test subtracts from that figure, for example 300 - 90 = 210.
  TunnelStatus Status() override {
    std::lock_guard lock(mu_);
    TunnelStatus st;
    st.state = state_;
    st.uptimeSec = state_ == kRunning ? uptime : 0;
    return st;
  }
  // Stop passes the same kind of gate as Start, then counts the call and clears what is running.
  corvane::Status Stop() override {
    pass(holdStops, inStop);
    std::lock_guard lock(mu_);
    stops++;
    running_.clear();
    state_ = std::string(kStopped);
    return {};
  }
  std::string running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  std::vector<std::string> startList() {
    std::lock_guard lock(mu_);
    return starts;
  }
  // Gates: while one is closed, Start or Stop waits at its beginning.
  void hold(bool starts, bool stops) {
    // Opening a gate with false notifies gateCv_, so calls parked in pass() check their flag again
    // and continue.
    std::lock_guard lock(gateMu_);
    holdStarts = starts;
    holdStops = stops;
    gateCv_.notify_all();
  }
  // Takes a reference to inStart or inStop and reads it under gateMu_, the mutex pass() holds when
  // it increments the counter, so no arrival is missed.
  void waitUntilHeld(const int& in) {
    std::unique_lock lock(gateMu_);
    gateCv_.wait(lock, [&] { return in > 0; });
  }
  // Never decremented, so each counts every arrival at a closed gate since the engine was made,
  // not how many calls are waiting now.
  int inStart = 0, inStop = 0;  // calls that have reached a closed gate

  std::set<std::string> refuse;
  std::vector<std::string> starts;
  int stops = 0;
  int64_t uptime = 300;

 private:
  // held is a reference to the gate flag itself, so hold(false, ...) ends the wait. The counter is
  // bumped and notified before waiting, which is what wakes waitUntilHeld.
  void pass(const bool& held, int& in) {
    std::unique_lock lock(gateMu_);
    if (!held) return;
    in++;
    gateCv_.notify_all();
    gateCv_.wait(lock, [&] { return !held; });
  }

  std::mutex mu_;
  std::string running_;
  State state_{kStopped};
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool holdStarts = false, holdStops = false;
};

// Passes the candidates named in pass; volume answers per label. With hold
// set, a probe waits for its context to end (a probe in flight).
class FakeProber : public Prober, public VolumeProber {
 public:
  explicit FakeProber(FakeEngine& eng) : eng_(eng) {}

  // The label is whatever the engine has running when the probe begins. It is recorded together
  // with the timeout and URLs before any hold, so probes() and probed include probes that are
  // still waiting.
  bool Probe(const ContextPtr& ctx, const std::vector<std::string>& urls, std::chrono::nanoseconds timeout) override {
    std::string label = eng_.running();
    {
      std::lock_guard lock(mu_);
      probed.push_back(label);
      lastTimeout = timeout;
      lastURLs = urls;
    }
    // A held probe reports a pass once its context ends or 10 s pass, so only cancellation decides
    // how it ends; holding is set and never cleared.
    if (hold || label == holdOnly()) {
      holding = true;
      // Bounded, so a run that is never cancelled ends the test instead of hanging it.
      ctx->waitFor(10s);
      return true;
    }
    std::lock_guard lock(mu_);
    return pass.count(label) > 0;
  }
  // Labels not in the volume map get volumeOK, so the volume probe fails nobody unless a test says
  // so.
  volumeResult ProbeVolume(const ContextPtr&, std::chrono::nanoseconds timeout) override {
    std::lock_guard lock(mu_);
    lastVolumeTimeout = timeout;
    auto it = volume.find(eng_.running());
    return it == volume.end() ? volumeResult::volumeOK : it->second;
  }
  void setPass(std::set<std::string> p) {
    std::lock_guard lock(mu_);
    pass = std::move(p);
  }
  // Probes of this candidate wait for their context.
  void setHoldOnly(std::string label) {
    std::lock_guard lock(mu_);
    holdOnly_ = std::move(label);
  }
  std::string holdOnly() {
    std::lock_guard lock(mu_);
    return holdOnly_;
  }
  size_t probes() {
    std::lock_guard lock(mu_);
    return probed.size();
  }

  std::set<std::string> pass;
  std::map<std::string, volumeResult> volume;
  // Atomic because the test thread flips it while probe threads read it.
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};
  std::vector<std::string> probed;
  std::chrono::nanoseconds lastTimeout{0}, lastVolumeTimeout{0};
  std::vector<std::string> lastURLs;

 private:
  FakeEngine& eng_;
  std::mutex mu_;
  std::string holdOnly_;
};

// Label and configuration are the same string, so FakeEngine::running() returns the label and
// FakeProber's pass and volume tables are keyed on it.
std::vector<Candidate> cands(std::initializer_list<const char*> labels) {
  std::vector<Candidate> out;
  for (const char* l : labels) out.push_back({l, l});
  return out;
}

class LogCapture {
 public:
  // The sink is installed for the capture's lifetime and removed in the destructor, so later log
  // lines never reach a destroyed object.
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      line.remove_prefix(20);  // the date and time
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      if (line.find(": engine start ") != std::string_view::npos) return;  // timings differ from run to run
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One supervisor per rig, with the network key fixed at "net", so cache entries set or checked by
// tests use that key.
struct Rig {
  Rig() {
    eng = std::make_shared<FakeEngine>();
    prober = std::make_shared<FakeProber>(*eng);
    cache = std::make_shared<RouteCache>(30min, nullptr);
    sup = std::make_unique<Supervisor>(eng, prober, cache, [] { return std::string("net"); });
  }
  std::shared_ptr<FakeEngine> eng;
  std::shared_ptr<FakeProber> prober;
  std::shared_ptr<RouteCache> cache;
  std::unique_ptr<Supervisor> sup;
};

// Compares the four fields of a Fallback the tests set; Fallback has no equality of its own here.
bool sameFallback(const Fallback& a, const Fallback& b) {
  return a.active == b.active && a.attempts == b.attempts && a.fromCache == b.fromCache &&
         a.probeFailed == b.probeFailed;
}

TEST(Supervisor, CandidateRunExamples) {
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    const char* cached;  // "" for none
    std::set<std::string> refuse;
    std::set<std::string> pass;
    Fallback want;
    const char* wantErr;     // "" for success
    const char* cacheAfter;  // "" for no entry
    std::vector<std::string> wantLog;
    const char* running = nullptr;  // the configuration left up, when not the winner's label
  };
  // Attempts count every start, including the restart of the first started candidate when none
  // passes; "none passes" tries cached B, then A, then starts B again, giving 3. For duplicate
  // labels, only the first "A" (a1) moves to the front, so a1 is refused, B fails and a2 wins at
  // attempt 3, still counted as from the cache.
  const Case cases[] = {
      {"second passes", cands({"A", "B", "C"}), "", {}, {"B"}, {"B", 2, false, false}, "", "B",
       {"fallback: A did not pass the probe", "fallback: B passed the probe (attempt 2)"}},
      {"cached first and passes", cands({"A", "B", "C"}), "C", {}, {"C"}, {"C", 1, true, false}, "", "C",
       {"fallback: C passed the probe (attempt 1)"}},
      {"cached fails, next passes", cands({"A", "B", "C"}), "C", {}, {"A"}, {"A", 2, false, false}, "", "A",
       {"fallback: C did not pass the probe", "fallback: A passed the probe (attempt 2)"}},
      {"none passes: cache cleared, first started restarted", cands({"A", "B"}), "B", {}, {}, {"B", 3, false, true},
       "", "",
       {"fallback: B did not pass the probe", "fallback: A did not pass the probe",
        "fallback: no candidate passed the probe; B left up"}},
      {"first does not start, second fails", cands({"A", "B"}), "", {"A"}, {}, {"B", 3, false, true}, "", "",
       {"fallback: start A failed: boom A", "fallback: B did not pass the probe",
        "fallback: no candidate passed the probe; B left up"}},
      {"neither starts", cands({"A", "B"}), "", {"A", "B"}, {}, {}, "no candidate could be started: B: boom B", "",
       {"fallback: start A failed: boom A", "fallback: start B failed: boom B"}},
      {"cached label matches nothing", cands({"A", "B"}), "Z", {}, {"B"}, {"B", 2, false, false}, "", "B",
       {"fallback: A did not pass the probe", "fallback: B passed the probe (attempt 2)"}},
      {"duplicate labels: the first is moved", {{"A", "a1"}, {"B", "B"}, {"A", "a2"}}, "A", {"a1"}, {"a2"},
       {"A", 3, true, false}, "", "A",
       {"fallback: start A failed: boom a1", "fallback: B did not pass the probe",
        "fallback: A passed the probe (attempt 3)"},
       "a2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.eng->refuse = c.refuse;
    rig.prober->setPass(c.pass);
    // A non-empty cached label seeds the cache for "net" before the run.
    if (*c.cached) rig.cache->Set("net", c.cached);
    LogCapture log;
    auto r = rig.sup->StartCandidates(c.candidates, {});
    if (*c.wantErr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.wantErr);
      // A run that fails leaves no fallback record in the status.
      EXPECT_FALSE(rig.sup->Status().fallback.has_value());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_TRUE(sameFallback(*r, c.want)) << r->active << " " << r->attempts;
      // running stays null except in the duplicate-labels case, where the winner's label "A"
      // differs from the configuration "a2" left up.
      EXPECT_EQ(rig.eng->running(), c.running ? c.running : c.want.active);
      auto st = rig.sup->Status();
      ASSERT_TRUE(st.fallback.has_value());
      EXPECT_TRUE(sameFallback(*st.fallback, c.want));
      // After a run succeeds, the health monitor is running, so health reads "ok" even when the
      // winner is only left up unproved.
      EXPECT_EQ(st.health, "ok");
    }
    EXPECT_EQ(rig.cache->Get("net").value_or(""), c.cacheAfter);
    // The whole log is compared in order, so an extra or reordered line fails the case.
    EXPECT_EQ(log.lines(), c.wantLog);
  }
}

TEST(Supervisor, RejectedRequestsLeaveTheRunningTunnelAlone) {
  Rig rig;
  rig.prober->setPass({"A"});
  ASSERT_TRUE(rig.sup->StartCandidates(cands({"A"}), {}).ok());
  struct Case {
    std::vector<Candidate> candidates;
    const char* err;
  };
  // Empty lists, lists of more than eight, and any empty label are refused; the index in the
  // message counts from zero, so the second entry is "candidate 1".
  const Case cases[] = {
      {{}, "no candidates"},
      {cands({"1", "2", "3", "4", "5", "6", "7", "8", "9"}), "too many candidates (9 > 8)"},
      {cands({"A", "", "C"}), "candidate 1 has no label"},
  };
  for (const auto& c : cases) {
    auto r = rig.sup->StartCandidates(c.candidates, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.err);
  }
  // The count shows each rejected request was refused before anything was stopped; the single stop
  // is the one the accepted run made before starting.
  EXPECT_EQ(rig.eng->stops, 1) << "only the first run's pre-stop";
  auto st = rig.sup->Status();
  EXPECT_EQ(st.state, kRunning);
  ASSERT_TRUE(st.fallback.has_value());
  EXPECT_EQ(st.fallback->active, "A");
  EXPECT_EQ(st.health, "ok");
}

TEST(Supervisor, ProbeSpecSettings) {
  struct Case {
    int64_t timeoutMs;
    std::chrono::nanoseconds d, volume;
  };
  // A timeout of 0 means the 7 s default; anything else is clamped to 1..30 s, so -5, INT64_MIN
  // and 500 ms all give 1 s, and INT64_MAX gives 30 s. The volume timeout is twice the probe's,
  // capped at 15 s: 7 s gives 14 s and 10 s gives 15 s.
  const Case cases[] = {{0, 7s, 14s}, {500, 1s, 2s}, {10000, 10s, 15s}, {45000, 30s, 15s}, {-5, 1s, 2s},
                        {INT64_MAX, 30s, 15s}, {INT64_MIN, 1s, 2s}};
  for (const auto& c : cases) {
    ProbeSpec spec{c.timeoutMs, {}};
    EXPECT_EQ(probeTimeout(spec), c.d) << c.timeoutMs;
    EXPECT_EQ(volumeTimeout(probeTimeout(spec)), c.volume) << c.timeoutMs;
  }
  EXPECT_EQ(probeURLs({0, {"http://a/", "https://b/", "HTTPS://c/"}}), std::vector<std::string>{"https://b/"});
  // At most the first four usable URLs are kept.
  EXPECT_EQ(probeURLs({0, {"https://1/", "https://2/", "https://3/", "https://4/", "https://5/", "https://6/"}}),
            (std::vector<std::string>{"https://1/", "https://2/", "https://3/", "https://4/"}));
  // A list with no usable URL falls back to the two defaults.
  EXPECT_EQ(probeURLs({0, {"ftp://x/"}}), defaultProbeURLs());
  ASSERT_EQ(defaultProbeURLs().size(), 2u);

  // The settings reach the prober.
  Rig rig;
  rig.prober->setPass({"A"});
  // 10000 ms reaches the prober as 10 s, and its volume timeout as min(20 s, 15 s) = 15 s.
  ASSERT_TRUE(rig.sup->StartCandidates(cands({"A"}), {10000, {"https://b/"}}).ok());
  EXPECT_EQ(rig.prober->lastTimeout, 10s);
  EXPECT_EQ(rig.prober->lastVolumeTimeout, 15s);
  EXPECT_EQ(rig.prober->lastURLs, std::vector<std::string>{"https://b/"});
}

TEST(Supervisor, OnlyAStalledVolumeProbeFailsACandidate) {
  Rig rig;
  rig.prober->setPass({"A", "B"});
  // Both pass the small probe; only A's stalled download counts against it, while B's refused one
  // does not, so B wins.
  rig.prober->volume = {{"A", volumeResult::volumeStalled}, {"B", volumeResult::volumeRefused}};
  LogCapture log;
  auto r = rig.sup->StartCandidates(cands({"A", "B"}), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->active, "B");
  EXPECT_EQ(log.lines().at(0), "fallback: A answers small requests but a 64 KB download stalled (16 KB cutoff?)");
}

TEST(Supervisor, WithoutProberNothingPassesAndNoHealthRuns) {
  auto eng = std::make_shared<FakeEngine>();
  // With no prober, every candidate counts as failing: A fails, B fails, A is started again,
  // giving {"A", 3, unproved}. No health monitor runs, so health stays empty.
  Supervisor sup(eng, nullptr, nullptr, nullptr);
  auto r = sup.StartCandidates(cands({"A", "B"}), {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(sameFallback(*r, {"A", 3, false, true}));
  EXPECT_EQ(sup.Status().health, "");

  // A single-configuration Start clears any candidate record and still starts no monitor.
  ASSERT_TRUE(sup.Start("single").ok());
  auto st = sup.Status();
  EXPECT_FALSE(st.fallback.has_value()) << "a single configuration has no fallback record";
  EXPECT_EQ(st.health, "");
}

TEST(Supervisor, SingleStartRunsAnUnprovedMonitor) {
  Rig rig;
  // With a prober, a single start gets a health monitor but no fallback record.
  ASSERT_TRUE(rig.sup->Start("single").ok());
  auto st = rig.sup->Status();
  EXPECT_FALSE(st.fallback.has_value());
  EXPECT_EQ(st.health, "ok");
  rig.eng->refuse = {"bad"};
  EXPECT_EQ(rig.sup->Start("bad").error().text, "boom bad");
  // A refused start leaves no monitor, so health is empty again.
  EXPECT_EQ(rig.sup->Status().health, "") << "health only while running";
}

TEST(Supervisor, StopOrANewRunCancelsARunInProgress) {
  for (bool byStop : {true, false}) {
    SCOPED_TRACE(byStop ? "stop" : "second run");
    Rig rig;
    // Every probe waits for its context, which parks the first run inside A's probe with its lock
    // held.
    rig.prober->hold = true;
    Result<Fallback> first = Error{"not returned"};
    std::thread runner([&] { first = rig.sup->StartCandidates(cands({"A", "B"}), {}); });
    while (!rig.prober->holding) std::this_thread::sleep_for(1ms);

    // The state comes from the engine, which already runs A; the run has no record yet and no
    // monitor.
    auto st = rig.sup->Status();  // answered while the run holds its lock
    EXPECT_EQ(st.state, kRunning);
    EXPECT_FALSE(st.fallback.has_value());
    EXPECT_EQ(st.health, "");

    if (byStop) {
      EXPECT_TRUE(rig.sup->Stop().ok());
    } else {
      // The hold is turned off first so that the second run's probe of B returns instead of
      // parking too.
      rig.prober->hold = false;
      rig.prober->setPass({"B"});
      auto second = rig.sup->StartCandidates(cands({"B"}), {});
      ASSERT_TRUE(second.ok());
      EXPECT_EQ(second->active, "B");
    }
    runner.join();
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().text, "start aborted by stop/restart");
    // For a second run, the "B" entry is that run's own probe, not the first run going on to B.
    EXPECT_EQ(rig.prober->probed, (byStop ? std::vector<std::string>{"A"} : std::vector<std::string>{"A", "B"}))
        << "B of the first run was never tried";
    st = rig.sup->Status();
    if (byStop) {
      EXPECT_EQ(st.state, kStopped);
      EXPECT_FALSE(st.fallback.has_value());
    } else {
      EXPECT_EQ(st.fallback->active, "B");
    }
  }
}

TEST(Supervisor, OutageTimeIsSubtractedFromTheUptime) {
  auto eng = std::make_shared<FakeEngine>();
  auto prober = std::make_shared<FakeProber>(*eng);
  std::mutex clockMu;
  // The clock is injected, so uptime is measured against times the test advances by hand rather
  // than real time.
  auto now = std::chrono::steady_clock::time_point() + 1000h;
  auto clock = [&] {
    std::lock_guard lock(clockMu);
    return now;
  };
  auto advance = [&](std::chrono::nanoseconds d) {
    std::lock_guard lock(clockMu);
    now += d;
  };
  // The network is gone, so no retry replaces the tunnel meanwhile.
  Supervisor sup(eng, prober, nullptr, nullptr, healthTuning{1ms, 1ms, 1s, 3}, clock, recoveryTuning{},
                 [](const ContextPtr&, const std::vector<std::string>&) { return false; });
  prober->setPass({"A"});
  ASSERT_TRUE(sup.StartCandidates(cands({"A"}), {}).ok());

  prober->setPass({});
  // Polls for up to about 2 s until the fast monitor declares the outage.
  for (int i = 0; i < 2000 && sup.Status().health != "no_network"; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(sup.Status().health, "no_network");
  advance(90s);
  // The engine reports 300 s; 90 s of outage leaves 210.
  EXPECT_EQ(sup.Status().uptimeSec, 210);
  advance(300s);
  // 390 s of outage against 300 s of uptime is clamped to 0 rather than going negative.
  EXPECT_EQ(sup.Status().uptimeSec, 0) << "an outage longer than the uptime";

  prober->setPass({"A"});
  for (int i = 0; i < 2000 && sup.Status().health != "ok"; ++i) std::this_thread::sleep_for(1ms);
  auto st = sup.Status();
  EXPECT_EQ(st.health, "ok");
  // Once the network is back, the outage already counted keeps the uptime at 0.
  EXPECT_EQ(st.uptimeSec, 0);
  EXPECT_TRUE(sup.Stop().ok());
  EXPECT_EQ(sup.Status().health, "");
}

// A supervisor whose monitor and retry run at test pace, with a network
// check the test controls.
struct FastRig : Rig {
  // Replaces the Rig's supervisor with fast tunings. The network key is read under keyMu because
  // the supervisor's threads call it while moveTo changes it. The network check counts its calls
  // and answers networkUp.
  FastRig() {
    sup = std::make_unique<Supervisor>(eng, prober, cache,
                                       [this] {
                                         std::lock_guard lock(keyMu);
                                         return key;
                                       },
                                       healthTuning{2ms, 2ms, 1s, 3}, nullptr, recoveryTuning{10ms, 40ms, 2ms},
                                       [this](const ContextPtr&, const std::vector<std::string>&) {
                                         ++networkChecks;
                                         return networkUp.load();
                                       });
  }
  // Waits up to 5 s for the status to show want as its proved winner.
  bool waitForWinner(const std::string& want) {
    // Up to 5000 polls of 1 ms; the winner must be active, proved and healthy together.
    for (int i = 0; i < 5000; ++i) {
      auto st = sup->Status();
      if (st.fallback && st.fallback->active == want && !st.fallback->probeFailed && st.health == "ok") return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void moveTo(std::string network) {
    std::lock_guard lock(keyMu);
    key = std::move(network);
  }
  std::atomic<bool> networkUp{true};
  std::atomic<int> networkChecks{0};
  std::mutex keyMu;
  std::string key = "net";
};

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(SupervisorRetry, ACandidateThatLostItsServerIsReplaced) {
  FastRig rig;
  rig.prober->setPass({"A", "B"});
  LogCapture log;
  ASSERT_TRUE(rig.sup->StartCandidates(cands({"A", "B", "C"}), {}).ok());
  // From now on only B passes, so the monitor finds A lost and a retry round runs.
  rig.prober->setPass({"B"});  // A's server goes away
  ASSERT_TRUE(rig.waitForWinner("B"));
  // The dead one is tried last and forgotten, so B is the first one started again.
  EXPECT_EQ(rig.eng->startList(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(rig.cache->Get("net").value_or(""), "B");
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "fallback: A stopped answering; trying the candidates again"),
            lines.end());
  // B passed at the first attempt of the retry round, so the record shows 1.
  EXPECT_EQ(rig.sup->Status().fallback->attempts, 1);
}

// Any protocol's way to the lost server's address waits behind the others.
TEST(SupervisorRetry, EveryWayToALostServerIsTriedAfterTheRest) {
  FastRig rig;
  auto doc = [](const std::string& type, const std::string& server) {
    return R"({"outbounds":[{"type":")" + type + R"(","server":")" + server + R"(","server_port":443}]})";
  };
  // a and a2 use different protocols but the same server address, so losing a's server also puts
  // a2 behind b.
  const std::string a = doc("vless", "192.0.2.7"), a2 = doc("hysteria2", "192.0.2.7"),
                    b = doc("vless", "192.0.2.8");
  rig.prober->setPass({a, b});  // the fakes know candidates by their configurations
  ASSERT_TRUE(rig.sup->StartCandidates({{"A", a}, {"A2", a2}, {"B", b}}, {}).ok());
  rig.prober->setPass({b});
  ASSERT_TRUE(rig.waitForWinner("B"));
  // The retry's first start, b, passes, so a2 is never started.
  EXPECT_EQ(rig.eng->startList(), (std::vector<std::string>{a, b}));
}

TEST(SupervisorRetry, TheRouteCacheFollowsTheNetworkTheTunnelMovedTo) {
  FastRig rig;
  rig.prober->setPass({"B"});
  ASSERT_TRUE(rig.sup->StartCandidates(cands({"A", "B"}), {}).ok());
  ASSERT_TRUE(rig.waitForWinner("B"));
  // Another gateway, and the tunnel carries on: B is what works there too.
  rig.moveTo("net2");
  // Moving the key to net2 while B still passes makes the supervisor record B for net2 without a
  // restart; polls for up to 5 s.
  for (int i = 0; i < 5000 && !rig.cache->Get("net2"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rig.cache->Get("net2").value_or(""), "B");
  EXPECT_EQ(rig.eng->startList(), (std::vector<std::string>{"A", "B"})) << "no restart for a working tunnel";

  // A network where the tunnel dies: the round's winner is remembered for it, and
  // nothing that did not pass there.
  rig.prober->setPass({});
  rig.moveTo("net3");
  std::this_thread::sleep_for(50ms);
  rig.prober->setPass({"A"});
  ASSERT_TRUE(rig.waitForWinner("A"));
  EXPECT_EQ(rig.cache->Get("net3").value_or(""), "A");
  // net2's entry is untouched by what happened on net3.
  EXPECT_EQ(rig.cache->Get("net2").value_or(""), "B");
}

TEST(SupervisorRetry, NoRoundRunsWhileTheNetworkIsGone) {
  FastRig rig;
  rig.prober->setPass({"A"});
  ASSERT_TRUE(rig.sup->StartCandidates(cands({"A", "B"}), {}).ok());
  rig.networkUp = false;
  LogCapture log;
  rig.prober->setPass({});
  auto begin = std::chrono::steady_clock::now();
  // Waits for three network checks; with pauses of 10 and then 20 ms between them, they cannot
  // finish in under 30 ms.
  for (int i = 0; i < 5000 && rig.networkChecks < 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(rig.networkChecks, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 30ms) << "checks are paused like rounds (10, then 20 ms)";
  auto lines = log.lines();
  // The wait is logged once, not once per check.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "fallback: no server answers; waiting for the network"), 1);
  // With the network down, no round starts anything, so A's tunnel stays up and the start list
  // keeps only A.
  EXPECT_EQ(rig.eng->startList(), std::vector<std::string>{"A"}) << "the tunnel is kept while nothing answers";
  auto st = rig.sup->Status();
  EXPECT_EQ(st.health, "no_network");
  EXPECT_EQ(st.fallback->active, "A");

  rig.prober->setPass({"B"});
  rig.networkUp = true;
  EXPECT_TRUE(rig.waitForWinner("B"));
}

TEST(SupervisorRetry, AnUnprovedTunnelIsRetriedUntilAServerAnswers) {
  FastRig rig;
  auto r = rig.sup->StartCandidates(cands({"A", "B"}), {});
  ASSERT_TRUE(r.ok());
  // Nothing passes at start, so the result is unproved.
  EXPECT_TRUE(r->probeFailed) << "never a plain pass";
  size_t firstRun = rig.eng->startList().size();
  // Waits until six more starts have come from retry rounds, checking each time that the record
  // stays unproved.
  for (int i = 0; i < 5000 && rig.eng->startList().size() < firstRun + 6; ++i) {
    auto st = rig.sup->Status();
    ASSERT_TRUE(st.fallback.has_value());
    ASSERT_TRUE(st.fallback->probeFailed) << "unproved until something passes";
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(rig.eng->startList().size(), firstRun + 6) << "rounds keep coming";
  rig.prober->setPass({"B"});
  EXPECT_TRUE(rig.waitForWinner("B"));
}

TEST(SupervisorRetry, StopEndsARoundInProgressAndLeavesNoThread) {
  (void)Context::withTimeout(Context::background(), 1h);  // the process-wide deadline timer
  const size_t baseline = threadCount();
  for (bool byStop : {true, false}) {
    SCOPED_TRACE(byStop ? "stop" : "new run");
    FastRig rig;
    rig.prober->setPass({"A"});
    ASSERT_TRUE(rig.sup->StartCandidates(cands({"A", "B"}), {}).ok());
    // The retry tries A last, so B goes first and its probe parks until its context ends.
    rig.prober->setHoldOnly("B");
    rig.prober->setPass({});
    for (int i = 0; i < 5000 && !rig.prober->holding; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(rig.prober->holding) << "a round probes B";
    auto st = rig.sup->Status();
    EXPECT_EQ(st.state, kRunning);
    EXPECT_EQ(st.fallback->active, "A") << "the record stays while the round runs";
    // The record still names A while the round runs, and health shows the outage.
    EXPECT_EQ(st.health, "no_network");

    auto begin = std::chrono::steady_clock::now();
    if (byStop) {
      EXPECT_TRUE(rig.sup->Stop().ok());
      EXPECT_EQ(rig.sup->Status().state, kStopped);
    } else {
      rig.prober->setPass({"C"});
      ASSERT_TRUE(rig.sup->StartCandidates(cands({"C"}), {}).ok());
    }
    // The parked probe would last 10 s unless cancelled, so ending within 1 s shows that Stop or
    // the new run cancelled it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_TRUE(rig.sup->Stop().ok());
  }
  for (int i = 0; i < 1000 && threadCount() > baseline; ++i) std::this_thread::sleep_for(1ms);
  // Polls up to about 1 s for exiting threads to leave /proc/self/task.
  EXPECT_EQ(threadCount(), baseline);
}

TEST(SupervisorRetry, NothingOfARunOutlivesTheStopThatEndsIt) {
  for (bool byStop : {true, false}) {
    SCOPED_TRACE(byStop ? "stop" : "single start");
    FastRig rig;
    std::weak_ptr<const Context> runContext;
    std::mutex mu;
    // The network check stores the context it is given in a weak_ptr, so the test can see when
    // every owner of the retry's context has released it.
    rig.sup = std::make_unique<Supervisor>(rig.eng, rig.prober, rig.cache, [] { return std::string("net"); },
                                           healthTuning{2ms, 2ms, 1s, 3}, nullptr, recoveryTuning{10ms, 40ms, 2ms},
                                           [&](const ContextPtr& ctx, const std::vector<std::string>&) {
                                             std::lock_guard lock(mu);
                                             runContext = ctx;
                                             return false;
                                           });
    // A fails its probe, so the run is unproved and the retry's network check receives the run's
    // context.
    ASSERT_TRUE(rig.sup->StartCandidates(cands({"A"}), {}).ok());  // unproved: the retry asks the network
    for (int i = 0; i < 5000; ++i) {
      std::lock_guard lock(mu);
      if (!runContext.expired()) break;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(runContext.expired());
    EXPECT_TRUE(byStop ? rig.sup->Stop().ok() : rig.sup->Start("B").ok());
    std::lock_guard lock(mu);
    // Checked right after Stop or Start returns, with no waiting, so the context must already have
    // been freed at that point.
    EXPECT_TRUE(runContext.expired()) << "the run's context, and the descriptor its waits may hold";
  }
}

// A start that waits for its turn behind a run still ending, then a stop:
// the stop is the last wish, so the waiting run must give up without
// starting anything (it used to escape the stop's cancel and run to its end).
TEST(Supervisor, ALaterRequestCancelsARunStillWaitingForItsTurn) {
  Rig rig;
  rig.prober->hold = true;
  Result<Fallback> first = Error{"not returned"}, queued = Error{"not returned"};
  // The first run parks in A's probe.
  std::thread a([&] { first = rig.sup->StartCandidates(cands({"A"}), {}); });
  while (!rig.prober->holding) std::this_thread::sleep_for(1ms);
  // The engine's Stop gate is closed, so the clean-up stop of the cancelled first run blocks.
  rig.eng->hold(false, true);  // the first run's clean-up stop waits
  std::thread b([&] { queued = rig.sup->StartCandidates(cands({"B"}), {}); });
  // An arrival at the Stop gate shows that b has cancelled a and that a's clean-up is parked,
  // which keeps b waiting for its turn.
  rig.eng->waitUntilHeld(rig.eng->inStop);  // b has cancelled a and waits for its turn
  corvane::Status stopped = Error{"not returned"};
  std::thread c([&] { stopped = rig.sup->Stop(); });
  // Gives c time to cancel as well before the gates open.
  std::this_thread::sleep_for(50ms);  // c cancels, then waits too
  rig.eng->hold(false, false);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(first.error().text, "start aborted by stop/restart");
  // b must see the later Stop's cancel even though it never got to run, so it fails with the abort
  // text.
  ASSERT_FALSE(queued.ok()) << "the queued run went ahead: " << queued->active;
  EXPECT_EQ(queued.error().text, "start aborted by stop/restart");
  EXPECT_TRUE(stopped.ok());
  EXPECT_EQ(rig.sup->Status().state, kStopped);
  // Nothing is left running after all three return.
  EXPECT_EQ(rig.eng->running(), "");
}

// A stop that arrives while a single start is inside the engine: the health
// monitor that start goes on to launch must not outlive the stop.
TEST(Supervisor, NoHealthMonitorOutlivesAStopThatCameDuringAStart) {
  auto eng = std::make_shared<FakeEngine>();
  auto prober = std::make_shared<FakeProber>(*eng);
  Supervisor sup(eng, prober, nullptr, nullptr, healthTuning{1ms, 1ms, 1s, 3});
  // The start gate is closed, so the single Start parks inside the engine.
  eng->hold(true, false);
  std::thread starter([&] { (void)sup.Start("single"); });
  eng->waitUntilHeld(eng->inStart);
  std::thread stopper([&] { EXPECT_TRUE(sup.Stop().ok()); });
  // Gives the Stop time to ask for cancellation before the start can go on.
  std::this_thread::sleep_for(50ms);  // the stop has asked to cancel and waits
  eng->hold(false, false);
  starter.join();
  stopper.join();
  // Any probes made before the stop are counted, then the count must not grow over 50 ms.
  size_t probes = prober->probes();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(prober->probes(), probes) << "a monitor still probes the stopped tunnel";
  EXPECT_EQ(sup.Status().health, "");
}

TEST(Supervisor, NoThreadToSpareFailsTheWorkNotTheProcess) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer refuses threads in a child of a threaded process";
#endif
  // The timer thread behind time-outs exists before the fork, as in a
  // daemon that has served a while.
  (void)Context::withTimeout(Context::background(), 1s);
  pid_t pid = ::fork();
  if (pid == 0) {
    // A user allowed one process, which it already is: every thread fails.
    rlimit one{1, 1};
    // RLIMIT_NPROC does not bind a privileged process, so the child also drops to an unprivileged
    // user and group. Exit codes tell which step failed: 2 setup, 3 a thread could still start, 4
    // Start failed, 5 health was reported, 6 sweep gave another result.
    if (::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    try {
      // Shows the limit bites: creating a thread must throw std::system_error.
      std::thread([] {}).join();
      ::_exit(3);
    } catch (const std::system_error&) {
    }
    Rig rig;
    // A Start must succeed even though its health monitor cannot get a thread, so health stays
    // empty.
    if (!rig.sup->Start("single").ok()) ::_exit(4);
    if (!rig.sup->Status().health.empty()) ::_exit(5);
    // A dialer that always fails, so the sweep's outcome depends only on how it copes with having
    // no threads.
    HttpsClient client([](const engine::Destination&, Context&) -> Result<std::unique_ptr<engine::Stream>> {
      return Error{"no network"};
    });
    // With no thread to spare, a sweep over two URLs must report them unanswered instead of ending
    // the process.
    if (sweep(Context::background(), client, {"https://a/", "https://b/"}) != SweepResult::unanswered) ::_exit(6);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A signal here would mean the child crashed rather than reporting a code.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvane
