// Where a connect's time goes: the application core's connect procedure, the
// same code that the window's Connect runs, against the backend and daemon
// it finds (run on the lab's desktop side by connect_time.py). Every backend
// and daemon call is timed from the start of the connect; the daemon's own
// split of the start (engine start, probe, volume probe) is in its log.
// Usage: connect_steps <data dir> <runs>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "daemon/daemon_client.h"
#include "lib/connect.h"

namespace {

using namespace corvane;
using namespace corvane::app;
using Clock = std::chrono::steady_clock;

// What was called when, in milliseconds since the connect began.
class Timeline {
 public:
  void begin() {
    std::lock_guard lock(mu_);
    t0_ = Clock::now();
    spans_.clear();
  }
  template <class F>
  auto time(const std::string& what, F&& f) {
    auto from = Clock::now();
    auto result = f();
    auto to = Clock::now();
    std::lock_guard lock(mu_);
    spans_.push_back({what, ms(from), ms(to)});
    return result;
  }
  void print(double total) {
    std::lock_guard lock(mu_);
    for (const auto& s : spans_) std::printf("  %7.1f .. %7.1f ms  %-9.1f %s\n", s.from, s.to, s.to - s.from, s.what.c_str());
    std::printf("  connect procedure: %.1f ms\n", total);
  }

 private:
  struct Span {
    std::string what;
    double from, to;
  };
  double ms(Clock::time_point t) const { return std::chrono::duration<double, std::milli>(t - t0_).count(); }
  std::mutex mu_;
  Clock::time_point t0_;
  std::vector<Span> spans_;
};

class TimedBackend : public Backend {
 public:
  TimedBackend(Backend& inner, Timeline& t) : inner_(inner), t_(t) {}
  Result<std::string> register_device(const std::string& base, const std::string& id) override {
    return t_.time("register", [&] { return inner_.register_device(base, id); });
  }
  Result<Json> fetch_locations(const std::string& base) override {
    return t_.time("locations", [&] { return inner_.fetch_locations(base); });
  }
  ConfigResult fetch_config(const std::string& base, const std::string& token, const ConfigRequest& r) override {
    std::string what = "config " + r.location + "/" + r.protocol + "/" + std::to_string(r.sni_variant);
    return t_.time(what, [&] { return inner_.fetch_config(base, token, r); });
  }

 private:
  Backend& inner_;
  Timeline& t_;
};

class TimedDaemon : public Daemon {
 public:
  TimedDaemon(Daemon& inner, Timeline& t) : inner_(inner), t_(t) {}
  Result<DaemonResponse> daemon_request(const SortedJson& request) override {
    std::string what = "daemon " + request.value("method", std::string());
    if (request.contains("candidates")) what += " (" + std::to_string(request["candidates"].size()) + " candidates)";
    return t_.time(what, [&] { return inner_.daemon_request(request); });
  }

 private:
  Daemon& inner_;
  Timeline& t_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: connect_steps <data dir> <runs>\n");
    return 2;
  }
  std::string dir = argv[1];
  int runs = std::atoi(argv[2]);
  ApiClient api;  // one per process, as in the window
  DaemonClient daemon;
  Timeline timeline;
  TimedBackend backend(api, timeline);
  TimedDaemon timedDaemon(daemon, timeline);
  for (int i = 0; i < runs; i++) {
    timeline.begin();
    auto began = Clock::now();
    auto out = connect_procedure(dir, backend, timedDaemon);
    double total = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    std::printf("connect %d: %s\n", i + 1,
                !out ? out.error().text.c_str() : out->reply.ok ? "started" : out->reply.error.c_str());
    timeline.print(total);
    (void)daemon_call(daemon, "stop");
  }
  return 0;
}
