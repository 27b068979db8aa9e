// What candidate supervision costs the daemon, measured with the real engine
// in a network namespace of the bench's own (run as root):
//  1. the daemon's overhead around a candidate run: request to answer over
//     the control socket, less the probes' own time and the engine's starts
//     and stops;
//  2. the health monitor's CPU time per hour while the tunnel is healthy.
// The HTTPS server that the probes reach runs in a child process, so the
// CPU figures are the daemon side's alone.
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvaned/engine.h"
#include "corvaned/fallback.h"
#include "corvaned/health.h"
#include "corvaned/https_client.h"
#include "corvaned/ipc.h"
#include "corvaned/listen_unix.h"
#include "corvaned/probe.h"
#include "corvaned/tests/https_test_server.h"
#include "process_usage.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using bench::selfCpuSeconds;

// Builds an engine config with a tun inbound and a single outbound of the given type; the bench
// passes "block" for a candidate that must fail its probe and "direct" for one that passes.
std::string config(const std::string& proxyType) {
  return R"({"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"cvsb-tun0","address":["172.19.0.1/30"]}],)"
         R"("outbounds":[{"type":")" +
         proxyType + R"(","tag":"proxy"}]})";
}

// Adds up the time spent inside the wrapped calls.
struct Stopwatch {
  std::mutex mu;
  Clock::duration total{};
  // Times f outside the lock and adds the elapsed time under the mutex, so the engine and prober
  // wrappers can both add from server threads; f must return a value, which is passed back.
  template <class F>
  auto time(F f) {
    auto start = Clock::now();
    auto r = f();
    std::lock_guard lock(mu);
    total += Clock::now() - start;
    return r;
  }
  // Returns the time gathered so far and resets it to zero, so each measurement window starts
  // clean.
  Clock::duration take() {
    std::lock_guard lock(mu);
    return std::exchange(total, Clock::duration{});
  }
};

// Forwards to the shared engine, timing only Start and Stop; Status calls are not counted as
// engine time.
class TimedEngine : public Engine {
 public:
  TimedEngine(std::shared_ptr<ProxyEngine> e, Stopwatch& w) : e_(std::move(e)), w_(w) {}
  corvane::Status Start(std::string_view c) override { return w_.time([&] { return e_->Start(c); }); }
  TunnelStatus Status() override { return e_->Status(); }
  corvane::Status Stop() override { return w_.time([&] { return e_->Stop(); }); }

 private:
  std::shared_ptr<ProxyEngine> e_;
  Stopwatch& w_;
};

// Wraps the same engine instance as TimedEngine, so probes and starts act on one tunnel; probes
// counts Probe calls only, while ProbeVolume is timed but not counted.
class TimedProber : public Prober, public VolumeProber {
 public:
  TimedProber(std::shared_ptr<ProxyEngine> e, Stopwatch& w) : e_(std::move(e)), w_(w) {}
  bool Probe(const ContextPtr& ctx, const std::vector<std::string>& urls, std::chrono::nanoseconds t) override {
    probes++;
    return w_.time([&] { return e_->Probe(ctx, urls, t); });
  }
  volumeResult ProbeVolume(const ContextPtr& ctx, std::chrono::nanoseconds t) override {
    return w_.time([&] { return e_->ProbeVolume(ctx, t); });
  }
  std::atomic<int> probes{0};

 private:
  std::shared_ptr<ProxyEngine> e_;
  Stopwatch& w_;
};

// Opens one connection per request, sends the line with a newline and reads until a newline
// arrives or the peer closes; returns an empty string if connect or write fails.
std::string call(const std::string& path, const std::string& line) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  std::string in;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string out = line + "\n";
    if (write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
      char buf[4096];
      for (ssize_t n; in.find('\n') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0;) in.append(buf, n);
    }
  }
  close(fd);
  return in;
}

// Sorts a copy and takes the element at size/2, so an even count gives the upper middle value:
// with 10 runs, index 5, the sixth smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void benchCandidateRun(const std::string& stallURL) {
  auto dir = std::filesystem::temp_directory_path() / ("cvs-bench-" + std::to_string(getpid()));
  std::string sock = (dir / "corvaned.sock").string();
  auto ln = listen(sock, "no-such-group-cvs");
  if (!ln) {
    std::printf("listen: %s\n", ln.error().text.c_str());
    return;
  }
  auto engine = NewProxyEngine();
  Stopwatch engineTime, probeTime;
  auto timedEngine = std::make_shared<TimedEngine>(engine, engineTime);
  auto prober = std::make_shared<TimedProber>(engine, probeTime);
  // No route cache, so every run tries A first.
  auto sup = std::make_shared<Supervisor>(timedEngine, prober, nullptr, nullptr);
  auto server = std::make_shared<Server>(sup, nullptr);
  // Serve runs until the listener is closed further down; closing must come before the join or the
  // join would block.
  std::thread serving([&] { (void)server->Serve(**ln); });

  // A fails its probe (a block outbound), B passes: two starts, two probe
  // phases, one stop between them and the pre-stop.
  const std::string request = R"({"id":1,"method":"start","probe":{"timeout_ms":1000},"candidates":[)"
                              R"({"label":"A","config":)" + config("block") + R"(},)"
                              R"({"label":"B","config":)" + config("direct") + R"(}]})";
  std::vector<double> total, probes, engines, overhead;
  for (int i = 0; i < 10; ++i) {
    // Discards time left from the previous iteration so p and e cover this request only.
    engineTime.take();
    probeTime.take();
    auto start = Clock::now();
    std::string answer = call(sock, request);
    double t = Ms(Clock::now() - start).count();
    // A run whose answer does not name B as active ends the loop, so the vectors hold only
    // successful runs.
    if (answer.find(R"("active":"B")") == std::string::npos) {
      std::printf("unexpected answer: %s\n", answer.c_str());
      break;
    }
    double p = Ms(probeTime.take()).count();
    double e = Ms(engineTime.take()).count();
    total.push_back(t);
    probes.push_back(p);
    engines.push_back(e);
    // Overhead is what remains of the round trip, e.g. 2100 ms total less 1000 ms of probes and
    // 1090 ms of engine starts and stops leaves 10 ms.
    overhead.push_back(t - p - e);
  }

  // Status on other connections while a run probes a URL that never answers,
  // then a stop that cancels the run.
  const std::string status = R"({"id":2,"method":"status"})";
  std::vector<double> idleStatus, busyStatus;
  // Baseline: status round trips while no run is in progress.
  for (int i = 0; i < 100; ++i) {
    auto t0 = Clock::now();
    call(sock, status);
    idleStatus.push_back(Ms(Clock::now() - t0).count());
  }
  const std::string stalled = R"({"id":3,"method":"start","probe":{"timeout_ms":30000,"urls":[")" + stallURL +
                              R"("]},"candidates":[{"label":"A","config":)" + config("direct") + "}]}";
  Clock::time_point answered;
  // This call blocks until the stop below ends the stalled run; answered is read only after join,
  // which orders the write before the read.
  std::thread run([&] {
    call(sock, stalled);
    answered = Clock::now();
  });
  while (prober->probes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 100; ++i) {
    auto t0 = Clock::now();
    call(sock, status);
    busyStatus.push_back(Ms(Clock::now() - t0).count());
  }
  // Measured from just before the stop request is sent to when the stalled start's answer comes
  // back.
  auto stopAt = Clock::now();
  call(sock, R"({"id":4,"method":"stop"})");
  run.join();
  double stopToAbort = Ms(answered - stopAt).count();

  (void)sup->Stop();
  (*ln)->close();
  serving.join();
  std::filesystem::remove_all(dir);
  std::printf("status round trip, median of 100: %.3f ms idle, %.3f ms while a run probes\n",
              median(idleStatus), median(busyStatus));
  std::printf("stop to the aborted run's answer: %.2f ms\n", stopToAbort);
  // Only total can be empty here, when the first candidate run gave an unexpected answer.
  if (total.empty()) return;
  std::printf("candidate run (A fails, B passes), median of %zu:\n", total.size());
  std::printf("  request to answer      %8.2f ms\n", median(total));
  std::printf("  probes (network time)  %8.2f ms\n", median(probes));
  std::printf("  engine starts + stops  %8.2f ms\n", median(engines));
  std::printf("  daemon overhead        %8.3f ms (answer less probes and engine)\n", median(overhead));
}

void benchHealth(const std::string& url) {
  // The engine is started directly, so its start time is not part of any measured figure.
  auto engine = NewProxyEngine();
  if (auto s = engine->Start(config("direct")); !s) {
    std::printf("engine start: %s\n", s.error().text.c_str());
    return;
  }
  Stopwatch probeTime;
  TimedProber prober(engine, probeTime);
  constexpr int kProbes = 200;
  auto mon = newHealthMon(nullptr, true);
  auto ctx = Context::withCancel(Context::background());
  // Short waits between probes make 200 probes finish quickly; the per-hour figure is rescaled to
  // the 2 s default below.
  healthTuning fast{std::chrono::milliseconds(5), std::chrono::milliseconds(5), std::chrono::seconds(3), 3};

  double cpu0 = selfCpuSeconds();
  std::thread task([&] { mon->run(ctx, prober, {url, url}, fast); });
  while (prober.probes < kProbes) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Cancelling the context makes run return so the thread can be joined before the counters are
  // read.
  ctx->cancel();
  task.join();
  double cpu = selfCpuSeconds() - cpu0;
  int n = prober.probes;
  // Mean wall time per probe, from the stopwatch total divided by the probe count.
  double probeWall = Ms(probeTime.take()).count() / n;
  // CPU over a one-second sleep with the engine still running, as a baseline for the process with
  // no monitor.
  double idle = selfCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  idle = selfCpuSeconds() - idle;
  (void)engine->Stop();

  double cpuPerProbe = cpu / n;  // includes the 5 ms waits, which cost next to nothing
  // For example, 5 ms per probe gives 3600 / 2.005 ≈ 1796 probes per hour.
  double probesPerHour = 3600.0 / (2.0 + probeWall / 1000.0);  // default: one probe every 2 s plus its time
  std::printf("health monitor while healthy (%d probes of 2 URLs each, %s):\n", n, mon->snapshot().text.c_str());
  std::printf("  wall time per probe    %8.2f ms\n", probeWall);
  std::printf("  CPU time per probe     %8.3f ms\n", cpuPerProbe * 1000);
  std::printf("  probes per hour        %8.0f (default 2 s interval)\n", probesPerHour);
  std::printf("  CPU time per hour      %8.2f s (%.4f%% of one core)\n", cpuPerProbe * probesPerHour,
              cpuPerProbe * probesPerHour / 36.0);
  std::printf("  process CPU while idle %8.3f ms per second\n", idle * 1000);
}

}  // namespace
}  // namespace corvane

int main() {
  using namespace corvane;
  // Root is needed to unshare a new network namespace; inside it, loopback is brought up and made
  // the default route.
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 ||
      std::system("ip link set lo up && ip route add default dev lo") != 0) {
    std::printf("supervision_bench needs root (its own network namespace and TUN devices)\n");
    return 1;
  }
  int p[2];
  if (pipe(p) != 0) return 1;
  // Forked after unshare, so the child's HTTPS server listens in the same namespace; its CPU stays
  // out of the parent's figures.
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    testing::HttpsTestServer server;
    // The port and CA file path go to the parent as one space-separated line, then the child waits
    // in pause until it is killed.
    std::string line = std::to_string(server.port()) + " " + server.caFile() + "\n";
    if (write(p[1], line.data(), line.size()) < 0) _exit(1);
    pause();
    _exit(0);
  }
  close(p[1]);
  char buf[512] = {};
  ssize_t n = read(p[0], buf, sizeof buf - 1);
  close(p[0]);
  unsigned port = 0;
  char ca[400] = {};
  // The %399s width keeps the path within ca's 400 bytes; a failed read or parse ends the bench
  // with status 1.
  if (n <= 0 || std::sscanf(buf, "%u %399s", &port, ca) != 2) return 1;
  std::string base = "https://127.0.0.1:" + std::to_string(port);
  // Trust store and probe endpoints point at the child's server, so every probe stays on loopback.
  setTrustStoreForTesting(ca);
  setProbeEndpointsForTesting({{base + "/status/204"}, base + "/body/65536"});

  benchCandidateRun(base + "/stall");
  benchHealth(base + "/status/204");

  // The paused child only ends on a signal; waitpid reaps it, and the parent removes the CA file
  // itself.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  unlink(ca);
  return 0;
}
