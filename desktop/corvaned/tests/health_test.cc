/*
 * Checks the health monitor, which turns probe results into an "ok" or "no_network" state plus a
 * paused duration. It is driven directly through observe with a hand-advanced clock, and through
 * run with a scripted prober on a separate thread. The run tests cancel the context and join the
 * thread before the end of scope, so the prober and monitor outlive the task.
 */
#include "corvaned/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Mono = std::chrono::steady_clock::time_point;

// The lambda reads t through this on each call, so moving t forward moves the monitor's time, and
// the clock must outlive every monitor given fn().
struct FakeClock {
  Mono t = Mono() + 1000h;
  MonoClock fn() {
    return [this] { return t; };
  }
};

// Replays one step per observe: true for a successful probe.
void feed(healthMon& mon, std::initializer_list<bool> results, int& fails) {
  for (bool ok : results) {
    // Mirrors a consecutive-failure counter: a success resets it, so {false, true, false} ends at
    // 1, not 2; the threshold passed is 3.
    fails = ok ? 0 : fails + 1;
    mon.observe(ok, fails, 3);
  }
}

TEST(HealthMon, OutagesAreDeclaredOnlyForAProvedTunnelAndCountedIntoPaused) {
  FakeClock clock;
  int fails = 0;

  healthMon unproved(clock.fn(), false);
  // Five failures bring fails to 5; the later true resets it, and three more failures bring it to
  // 3.
  feed(unproved, {false, false, false, false, false}, fails);
  EXPECT_EQ(unproved.snapshot().text, "ok") << "never seen working: no outage";
  feed(unproved, {true, false, false, false}, fails);
  EXPECT_EQ(unproved.snapshot().text, "no_network") << "one success proves it";

  fails = 0;
  healthMon mon(clock.fn(), true);
  // fails runs 1, 2, 0, 1, 2 and never reaches 3.
  feed(mon, {false, false, true, false, false}, fails);
  EXPECT_EQ(mon.snapshot().text, "ok") << "two failures, a success, two more: the count restarted";
  clock.t += 10s;
  feed(mon, {false}, fails);
  EXPECT_EQ(mon.snapshot().text, "no_network");
  EXPECT_EQ(mon.snapshot().paused, 0s) << "the outage starts at the third failure";

  // Paused time is measured from the outage start: 25 s here plus 15 s below gives 40 s.
  clock.t += 25s;
  feed(mon, {false, false}, fails);  // failures while down change nothing
  clock.t += 15s;
  EXPECT_EQ(mon.snapshot().paused, 40s) << "the current outage counts while it lasts";
  feed(mon, {true}, fails);
  clock.t += 1h;
  auto snap = mon.snapshot();
  EXPECT_EQ(snap.text, "ok");
  EXPECT_EQ(snap.paused, 40s) << "a 40 s outage, then recovery";
}

// A prober that answers from a script and then blocks until cancelled.
class ScriptedProber : public Prober {
 public:
  explicit ScriptedProber(std::deque<bool> script) : script_(std::move(script)) {}
  // calls counts every probe, including the one that blocks; the script is consumed under mu_, and
  // once it is empty the call waits for cancellation.
  bool Probe(const ContextPtr& ctx, const std::vector<std::string>& urls, std::chrono::nanoseconds) override {
    calls++;
    lastURLs = urls;
    std::unique_lock lock(mu_);
    if (script_.empty()) {
      lock.unlock();
      blocked = true;
      ctx->wait();
      return true;  // a result that would end an outage if it were recorded
    }
    bool ok = script_.front();
    script_.pop_front();
    return ok;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> blocked{false};
  std::vector<std::string> lastURLs;

 private:
  std::mutex mu_;
  std::deque<bool> script_;
};

// Polls cond every millisecond for up to 2000 tries, then checks once more, giving a slow thread
// about two seconds.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(HealthMon, RunDeclaresAnOutageAndACancelledProbeIsNotRecorded) {
  auto mon = newHealthMon(nullptr, true);
  ScriptedProber prober({true, false, false, false});
  auto ctx = Context::withCancel(Context::background());
  // The fields are IntervalOK, IntervalDown, ProbeTimeout and Fails; Fails 0 falls back to the
  // default of 3.
  healthTuning tuning{1ms, 1ms, 1s, 0};
  std::thread task([&] { mon->run(ctx, prober, {"https://a.test/"}, tuning); });

  ASSERT_TRUE(eventually([&] { return prober.blocked.load(); }));
  // Four scripted answers plus the probe that is now blocked.
  EXPECT_EQ(prober.calls, 5);
  EXPECT_EQ(prober.lastURLs, std::vector<std::string>{"https://a.test/"});
  EXPECT_EQ(mon->snapshot().text, "no_network") << "three failures with the default threshold";
  ctx->cancel();
  task.join();
  EXPECT_EQ(mon->snapshot().text, "no_network") << "the probe cut short by the cancel was not recorded";
}

TEST(HealthMon, FirstProbeWaitsOneInterval) {
  auto mon = newHealthMon(nullptr, false);
  ScriptedProber prober({});
  auto ctx = Context::withCancel(Context::background());
  std::thread task([&] { mon->run(ctx, prober, {}, healthTuning{}); });
  std::this_thread::sleep_for(30ms);
  ctx->cancel();
  task.join();
  EXPECT_EQ(prober.calls, 0) << "no probe before the default 2 s interval";
}

TEST(HealthTuning, ZeroOrNegativeTakeDefaults) {
  // Non-positive intervals and counts become 2 s, 1 s and 3; the positive 5 s timeout is kept.
  auto t = healthTuning{-1s, 0s, 5s, -2}.norm();
  EXPECT_EQ(t.IntervalOK, 2s);
  EXPECT_EQ(t.IntervalDown, 1s);
  EXPECT_EQ(t.ProbeTimeout, 5s);
  EXPECT_EQ(t.Fails, 3);
}

}  // namespace
}  // namespace corvane
