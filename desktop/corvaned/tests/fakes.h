// Test doubles for the server's collaborators and a running server on a
// temporary socket.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvaned/ctl.h"
#include "corvaned/ipc.h"
#include "corvaned/listen_unix.h"

namespace corvane::testing {

// Records what it is asked and answers with preset outcomes.
class FakeEngine : public Engine {
 public:
  corvane::Status Start(std::string_view config) override {
    std::unique_lock lock(mu);
    starts.emplace_back(config);
    cv.notify_all();
    cv.wait(lock, [&] { return !holdStart; });
    if (!startError.empty()) {
      state = "error";
      return Error{startError};
    }
    state = "running";
    return {};
  }
  TunnelStatus Status() override {
    std::lock_guard lock(mu);
    TunnelStatus s;
    s.state = state;
    s.version = std::string(kEngineVersion);
    return s;
  }
  corvane::Status Stop() override {
    std::unique_lock lock(mu);
    stops++;
    cv.notify_all();
    cv.wait(lock, [&] { return !holdStop; });
    state = "stopped";
    if (!stopError.empty()) return Error{stopError};
    return {};
  }
  void release() {
    std::lock_guard lock(mu);
    holdStart = false;
    holdStop = false;
    cv.notify_all();
  }
  void waitForStops(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stops >= n; });
  }
  void waitForStarts(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return starts.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  State state = "stopped";
  std::vector<std::string> starts;
  int stops = 0;
  std::string startError, stopError;
  bool holdStart = false;
  bool holdStop = false;  // Stop waits for release
};

class FakeCandidateEngine : public FakeEngine, public CandidateStarter {
 public:
  Result<Fallback> StartCandidates(const std::vector<Candidate>& c, const ProbeSpec& p) override {
    std::unique_lock lock(mu);
    candidates = c;
    probe = p;
    if (holdRun) {
      // Like a run that probes: only an Interrupt during it ends it early.
      inRun = true;
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return interrupted; });
      inRun = false;
      if (std::exchange(interrupted, false)) {
        state = "stopped";
        return Error{"start aborted by stop/restart"};
      }
    }
    state = "running";
    return Fallback{c.empty() ? "" : c.front().label, 1, false, false};
  }
  void Interrupt() override {
    std::lock_guard lock(mu);
    if (inRun) interrupted = true;
    cv.notify_all();
  }
  std::vector<Candidate> candidates;
  ProbeSpec probe;
  bool holdRun = false;  // StartCandidates lasts until interrupted (at most 10 s)
  bool inRun = false, interrupted = false;
};

class FakeKillSwitch : public KillSwitchControl {
 public:
  bool Active() override { return armed; }
  corvane::Status Arm(const std::vector<NodeAddr>& n, const std::vector<IPPrefix>& p) override {
    arms++;
    if (!armError.empty()) return Error{armError};
    nodes = n;
    prefixes = p;
    armed = true;
    return {};
  }
  corvane::Status Disarm() override {
    disarms++;
    if (!disarmError.empty()) return Error{disarmError};
    armed = false;
    return {};
  }
  std::string Mode(std::string_view state) override {
    if (!armed) return "";
    return state == "running" || state == "starting" ? "armed" : "blocking";
  }
  bool armed = false;
  int arms = 0, disarms = 0;
  std::string armError, disarmError;
  std::vector<NodeAddr> nodes;
  std::vector<IPPrefix> prefixes;
};

// A temporary directory removed with its contents.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/cvd-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A Server serving on a socket in a temporary directory.
struct RunningServer {
  explicit RunningServer(std::shared_ptr<Engine> engine, PeerChecker check = nullptr,
                         std::shared_ptr<KillSwitchControl> ks = nullptr, ServerLimits limits = {})
      : server(std::make_shared<Server>(std::move(engine), std::move(check), std::move(ks), limits)) {
    path = dir.path + "/s/corvaned.sock";
    auto l = listen(path, "root");
    if (!l) std::abort();
    ln = std::move(*l);
    served = std::async(std::launch::async, [this] { return server->Serve(*ln).ok(); });
  }
  ~RunningServer() {
    ln->close();
    served.wait();
  }
  // A connection whose reads give up after ten seconds, so that an answer
  // the server never sends fails the test instead of hanging it.
  UniqueFd connect() {
    auto c = dialIPC(path);
    if (!c) std::abort();
    timeval limit{10, 0};
    ::setsockopt(c->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return std::move(*c);
  }

  TempDir dir;
  std::string path;
  std::shared_ptr<Server> server;
  std::unique_ptr<Listener> ln;
  std::future<bool> served;
};

// Reads one line (with its line feed) or what is left at end-of-stream.
inline std::string readLine(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

inline void sendText(int fd, const std::string& text) {
  ASSERT_TRUE(sendAll(fd, text));
}

}  // namespace corvane::testing
