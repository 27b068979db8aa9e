// Connection storms through the engine's TUN path: a client namespace runs
// the engine (TUN device, auto_route, a direct outbound), a server namespace
// behind a veth pair runs storm_load's echo server. Loads, each storm_load in
// the client namespace:
//   hold   N TCP connections open at once, each proved before and after the hold;
//   churn  connect, one byte, echo, close, at the highest rate for S seconds,
//          through the tunnel and, as the baseline, over the bare veth pair;
//   udp    many short UDP sessions (one datagram and its echo each), both ways.
// Throughout, the engine's descriptors (this process's: the loads and the
// server run in their own) and resident memory are sampled; after the loads
// both must come back to their baseline, the descriptors must stay within the
// process's limit, and nothing may be refused. Root only.
//
//   connection_storm_bench [--connections N] [--seconds N] [--udp-seconds N]
//                          [--inflight N] [--settle N]
//
// The descriptor limit is set as the daemon sets it (65536, the hard limit
// raised to that as root). A held connection costs the engine two
// descriptors, and a spliced direction a pipe more only while bytes flow; the
// engine carries as many connections at once as its share of the limit allows
// (descriptor_budget.h) and refuses more with a reset: past that share
// connections may be refused, and only those.
//
// Sessions end after 15 s idle here (udp_timeout) so that the descriptors come
// back within the bench; the daemon's default is 5 minutes, during which the
// stack's session limit bounds them.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "engine/engine.h"
#include "engine/router/descriptor_budget.h"
#include "engine/tests/netns_fixture.h"
#include "process_usage.h"

namespace {

using corvane::bench::statusKiB;
using corvane::testing::EnterNetNs;
using corvane::testing::NetNs;
using Clock = std::chrono::steady_clock;

const char* const kDocument = R"({
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "cvs0",
                "address": ["172.19.0.1/30"], "auto_route": true, "stack": "system",
                "udp_timeout": "15s"}],
  "outbounds": [{"type": "direct", "tag": "proxy"}],
  "route": {"final": "proxy", "default_mark": 20835}
})";
const char* const kBareServer = "192.0.2.2";
const char* const kTunnelServer = "203.0.113.10";
constexpr int kTcpPort = 5201, kUdpPort = 5202;
// What the allocator may keep of a storm once it has given back what it can.
constexpr long kRssSlackKiB = 8192;

struct Args {
  long connections = 10000;
  int seconds = 60;      // churn
  int udpSeconds = 20;   // UDP storm
  long inflight = 256;   // churn and UDP exchanges at once
  int settle = 60;       // longest wait for descriptors to come back
};

std::optional<Args> parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    long value = std::atol(argv[++i]);
    if (value <= 0) return std::nullopt;
    if (flag == "--connections") a.connections = value;
    else if (flag == "--seconds") a.seconds = static_cast<int>(value);
    else if (flag == "--udp-seconds") a.udpSeconds = static_cast<int>(value);
    else if (flag == "--inflight") a.inflight = value;
    else if (flag == "--settle") a.settle = static_cast<int>(value);
    else return std::nullopt;
  }
  return a;
}

long openDescriptors() {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    ++n;
  return n;
}

// The engine's peak descriptors and memory while a load runs.
class Sampler {
 public:
  Sampler() : thread_([this] { run(); }) {}
  ~Sampler() {
    done_ = true;
    thread_.join();
  }
  void reset() {
    peakFds_ = openDescriptors();
    peakRss_ = statusKiB(::getpid(), "VmRSS");
  }
  long peakFds() const { return peakFds_; }
  long peakRss() const { return peakRss_; }

 private:
  void run() {
    while (!done_) {
      peakFds_ = std::max(peakFds_.load(), openDescriptors());
      peakRss_ = std::max(peakRss_.load(), statusKiB(::getpid(), "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::atomic<bool> done_{false};
  std::atomic<long> peakFds_{0}, peakRss_{0};
  std::thread thread_;
};

bool setUp(const NetNs& client, const NetNs& server) {
  for (const auto& [ns, cmd] : std::initializer_list<std::pair<const NetNs*, std::string>>{
           {&client, "ip link add cvs-a type veth peer name cvs-b netns " + server.name()},
           {&client, "ip addr add 192.0.2.1/24 dev cvs-a"},
           {&client, "ip link set cvs-a up"},
           {&client, "ip route add default via 192.0.2.2"},
           {&client, "sysctl -q -w net.ipv4.ip_local_port_range='1024 65535' net.core.somaxconn=65535"},
           {&server, "ip addr add 192.0.2.2/24 dev cvs-b"},
           {&server, "ip link set cvs-b up"},
           {&server, "ip addr add 203.0.113.10/32 dev lo"},
           {&server, "sysctl -q -w net.core.somaxconn=65535 net.ipv4.tcp_max_syn_backlog=65535"},
       }) {
    if (ns->run(cmd) != 0) {
      std::cerr << "setup failed: " << cmd << "\n";
      return false;
    }
  }
  return true;
}

// The echo server, in its own process in the server namespace.
pid_t startServer(const NetNs& server) {
  std::vector<std::string> argv = {"ip",        "netns", "exec", server.name(), STORM_LOAD, "serve",
                                   std::to_string(kTcpPort), std::to_string(kUdpPort), kBareServer, kTunnelServer};
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(raw[0], raw.data());
    ::_exit(127);
  }
  for (int i = 0; i < 100; ++i) {
    if (server.output("ss -Hltn 'sport = :" + std::to_string(kTcpPort) + "'").find("LISTEN") != std::string::npos)
      return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pid;
}

nlohmann::json load(const NetNs& client, const std::string& args) {
  auto out = client.output(std::string(STORM_LOAD) + " " + args);
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) {
    std::cerr << "storm_load " << args << ": no report (" << out << ")\n";
    return nlohmann::json::object();
  }
  return j;
}

long number(const nlohmann::json& j, const char* key) { return j.contains(key) ? j[key].get<long>() : -1; }

// Waits until the descriptors are back at baseline or the time is up; the count then.
long settle(long baseline, int seconds) {
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  long now = openDescriptors();
  while (now > baseline && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    now = openDescriptors();
  }
  return now;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parseArgs(argc, argv);
  if (!args) {
    std::cerr << "usage: connection_storm_bench [--connections N] [--seconds N] [--udp-seconds N] "
                 "[--inflight N] [--settle N]\n";
    return 2;
  }
  // As the daemon does (corvaned's main.cc).
  constexpr rlim_t kDescriptorLimit = 65536;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  rlimit wanted{kDescriptorLimit, std::max(limit.rlim_max, kDescriptorLimit)};
  if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) {
    limit = wanted;
  } else {
    limit.rlim_cur = std::min(limit.rlim_max, kDescriptorLimit);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const long bound = static_cast<long>(corvane::engine::descriptorBudget().tcpConnections);

  NetNs client("cvs-sc"), server("cvs-ss");
  if (!setUp(client, server)) return 1;
  pid_t serverPid = startServer(server);
  const std::string inflight = std::to_string(args->inflight);
  const std::string churnArgs = std::to_string(kTcpPort) + " " + std::to_string(args->seconds) + " " + inflight;
  const std::string udpArgs = std::to_string(kUdpPort) + " " + std::to_string(args->udpSeconds) + " " + inflight;

  auto bareChurn = load(client, std::string("churn ") + kBareServer + " " + churnArgs);
  auto bareUdp = load(client, std::string("udp ") + kBareServer + " " + udpArgs);

  nlohmann::json hold, churn, udp;
  long baseFds = 0, baseRss = 0, holdFds = 0, holdRss = 0, churnFds = 0, udpFds = 0, afterFds = 0, afterRss = 0,
       trimmedRss = 0;
  bool started = false;
  {
    EnterNetNs in(client);
    auto options = corvane::engine::parseOptions(kDocument);
    if (!options) {
      std::cerr << options.error().text << "\n";
      ::kill(serverPid, SIGTERM);
      return 1;
    }
    auto instance = corvane::engine::Instance::create(*options, corvane::Context::background());
    started = instance && (*instance)->start();
    if (started) {
      // The loop's relay threads start with the first spliced relay and stay
      // for the instance's life: part of the baseline, not of a storm.
      (void)load(client, std::string("churn ") + kTunnelServer + " " + std::to_string(kTcpPort) + " 1 16");
      settle(0, 2);
      baseFds = openDescriptors();
      baseRss = statusKiB(::getpid(), "VmRSS");
      Sampler sampler;
      sampler.reset();
      hold = load(client, std::string("hold ") + kTunnelServer + " " + std::to_string(kTcpPort) + " " +
                              std::to_string(args->connections) + " 3");
      holdFds = sampler.peakFds();
      holdRss = sampler.peakRss();
      settle(baseFds, args->settle);
      sampler.reset();
      churn = load(client, std::string("churn ") + kTunnelServer + " " + churnArgs);
      churnFds = sampler.peakFds();
      settle(baseFds, args->settle);
      sampler.reset();
      udp = load(client, std::string("udp ") + kTunnelServer + " " + udpArgs);
      udpFds = sampler.peakFds();
      afterFds = settle(baseFds, args->settle);
      afterRss = statusKiB(::getpid(), "VmRSS");
    }
    if (instance) (void)(*instance)->close();
    // As the daemon stops a tunnel.
    ::malloc_trim(0);
    trimmedRss = statusKiB(::getpid(), "VmRSS");
  }
  ::kill(serverPid, SIGTERM);
  ::waitpid(serverPid, nullptr, 0);
  if (!started) {
    std::cerr << "engine did not start\n";
    return 1;
  }

  std::printf("descriptor limit %lu, %ld connections at once; engine baseline %ld descriptors, %ld KiB "
              "resident\n",
              static_cast<unsigned long>(limit.rlim_cur), bound, baseFds, baseRss);
  std::printf("hold   %ld of %ld connections established in %.2f s, %ld alive after the hold; errors %s %s\n",
              number(hold, "established"), args->connections, hold.value("open_seconds", -1.0),
              number(hold, "alive_after_hold"), hold.value("errors", nlohmann::json::object()).dump().c_str(),
              hold.value("errors_after_hold", nlohmann::json::object()).dump().c_str());
  std::printf("       engine peak %ld descriptors, %ld KiB resident\n", holdFds, holdRss);
  std::printf("churn  tunnel %6ld conn/s (%ld failed %s), bare veth %6ld conn/s (%ld failed); engine peak %ld "
              "descriptors\n",
              number(churn, "per_second"), number(churn, "failed"),
              churn.value("errors", nlohmann::json::object()).dump().c_str(), number(bareChurn, "per_second"),
              number(bareChurn, "failed"), churnFds);
  std::printf("udp    tunnel %6ld sessions/s (%ld failed %s), bare veth %6ld sessions/s (%ld failed); engine peak %ld "
              "descriptors\n",
              number(udp, "per_second"), number(udp, "failed"),
              udp.value("errors", nlohmann::json::object()).dump().c_str(), number(bareUdp, "per_second"),
              number(bareUdp, "failed"), udpFds);
  std::printf("after  %ld descriptors (baseline %ld), %ld KiB resident; stopped and trimmed %ld KiB (baseline %ld)\n",
              afterFds, baseFds, afterRss, trimmedRss, baseRss);

  const long limitFds = static_cast<long>(limit.rlim_cur);
  const bool heldAll = number(hold, "established") == std::min(args->connections, bound);
  bool ok = heldAll && number(hold, "alive_after_hold") == number(hold, "established") &&
            number(churn, "failed") == 0 &&
            number(churn, "completed") > 0 && number(udp, "failed") <= number(bareUdp, "failed") &&
            number(udp, "completed") > 0 && afterFds <= baseFds &&
            std::max({holdFds, churnFds, udpFds}) <= limitFds && trimmedRss <= baseRss + kRssSlackKiB;
  if (args->connections > bound) std::printf("hold   %ld past the engine's bound refused\n", args->connections - bound);
  std::printf("%s\n", ok ? "storm: pass" : "storm: FAIL");
  return ok ? 0 : 1;
}
