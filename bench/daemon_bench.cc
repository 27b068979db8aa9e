// What talking to the daemon costs: one status request over the control
// socket (fresh connection, as the desktop application does every 1.5 s, and
// on a kept connection), a request line with many keys, and the resident
// memory of an idle daemon. The real
// corvaned runs in a network namespace of the bench's own (run as root).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "corvaned/ctl.h"
#include "corvaned/listen_unix.h"
#include "process_usage.h"

namespace corvane {
namespace {

const std::string kNetns = "cvd-bench-" + std::to_string(::getpid());

// The daemon under test, started once for all benchmarks.
struct Daemon {
  Daemon() {
    char tmpl[] = "/tmp/cvd-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    socket = dir + "/corvaned.sock";
    if (std::system(("ip netns add " + kNetns).c_str()) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl("/usr/bin/ip", "ip", "netns", "exec", kNetns.c_str(), CORVANED_BIN, "-socket",
              socket.c_str(), "-state-dir", (dir + "/state").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !dialIPC(socket); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Daemon() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (std::system(("ip netns del " + kNetns).c_str()) != 0)
      std::fprintf(stderr, "could not remove namespace %s\n", kNetns.c_str());
    std::filesystem::remove_all(dir);
  }
  std::string dir, socket;
  pid_t pid = -1;
};

Daemon& daemon() {
  static Daemon d;
  return d;
}

const std::string kStatus = "{\"id\":1,\"method\":\"status\",\"probe\":{}}\n";

// Reads one answer line; false when the daemon did not answer.
bool readAnswer(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    if (buf[n - 1] == '\n') return true;
  }
}

void BM_StatusFreshConnection(benchmark::State& state) {
  const std::string& path = daemon().socket;
  for (auto _ : state) {
    auto conn = dialIPC(path);
    if (!conn || !sendAll(conn->get(), kStatus) || !readAnswer(conn->get())) {
      state.SkipWithError("no answer");
      return;
    }
  }
}
BENCHMARK(BM_StatusFreshConnection)->Unit(benchmark::kMicrosecond);

void BM_StatusKeptConnection(benchmark::State& state) {
  auto conn = dialIPC(daemon().socket);
  if (!conn) {
    state.SkipWithError("no daemon");
    return;
  }
  for (auto _ : state) {
    if (!sendAll(conn->get(), kStatus) || !readAnswer(conn->get())) {
      state.SkipWithError("no answer");
      return;
    }
  }
}
BENCHMARK(BM_StatusKeptConnection)->Unit(benchmark::kMicrosecond);

// A request whose object holds n unknown keys, answered on a kept connection:
// the reader's cost should grow with the line, not with its square.
void BM_RequestWithManyKeys(benchmark::State& state) {
  auto conn = dialIPC(daemon().socket);
  if (!conn) {
    state.SkipWithError("no daemon");
    return;
  }
  std::string line = "{";
  for (int64_t i = 0; i < state.range(0); i++) line += "\"k" + std::to_string(i) + "\":0,";
  line += "\"id\":1,\"method\":\"status\"}\n";
  for (auto _ : state) {
    if (!sendAll(conn->get(), line) || !readAnswer(conn->get())) {
      state.SkipWithError("no answer");
      return;
    }
  }
  state.SetComplexityN(state.range(0));
  state.counters["line_kib"] = static_cast<double>(line.size()) / 1024;
}
BENCHMARK(BM_RequestWithManyKeys)
    ->RangeMultiplier(4)
    ->Range(10000, 160000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// Not a timing: reports the idle daemon's resident memory after the status
// benchmarks have exercised its connection path.
void BM_IdleRss(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(daemon().pid);
  state.counters["rss_kib"] = static_cast<double>(bench::statusKiB(daemon().pid, "VmRSS"));
}
BENCHMARK(BM_IdleRss)->Iterations(1);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
