// TCP throughput through the engine's packet path, measured with iperf3:
// a client namespace runs the engine (TUN device, auto_route, a direct
// outbound), a server namespace behind a veth pair runs the iperf3 server.
// The same transfers over the bare veth pair are the baseline. One stream and
// eight streams (iperf3 -P 8), each direction; for the tunnelled runs also
// the engine's CPU time per gigabyte (the engine runs in this process, iperf3
// in others, so this process's rusage is the engine's). Root only.
//
//   packet_path_bench [--seconds N] [--streams N] [--soak SECONDS]
//
// --soak runs one long upload with the given stream count (default 1) and
// compares the first minute's throughput with the last minute's (the first
// and last halves when the soak is shorter than two minutes).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "engine/engine.h"
#include "engine/tests/netns_fixture.h"
#include "process_usage.h"

namespace {

using corvane::bench::selfCpuSeconds;
using corvane::testing::EnterNetNs;
using corvane::testing::NetNs;

const char* const kDocument = R"({
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "cvp0",
                "address": ["172.19.0.1/30"], "auto_route": true, "stack": "system"}],
  "outbounds": [{"type": "direct", "tag": "proxy"}],
  "route": {"final": "proxy", "default_mark": 20835}
})";

struct Transfer {
  double gbits = -1;  // receiving side's rate
  double bytes = 0;   // received
  double cpu = 0;     // this process's CPU seconds during the run
  nlohmann::json report;
  double cpuPerGB() const { return bytes > 0 ? cpu / (bytes / 1e9) : -1; }
};

Transfer iperf(const NetNs& client, const std::string& server, int seconds, int streams,
               bool reverse, int interval = 0) {
  std::string cmd = "iperf3 -J -c " + server + " -t " + std::to_string(seconds) + " -P " +
                    std::to_string(streams) + (reverse ? " -R" : "");
  if (interval > 0) cmd += " -i " + std::to_string(interval);
  Transfer t;
  double before = selfCpuSeconds();
  std::string out = client.output(cmd);
  t.cpu = selfCpuSeconds() - before;
  t.report = nlohmann::json::parse(out, nullptr, false);
  if (t.report.is_discarded() || !t.report.contains("end")) return t;
  const auto& received = t.report["end"]["sum_received"];
  t.gbits = received["bits_per_second"].get<double>() / 1e9;
  t.bytes = received["bytes"].get<double>();
  return t;
}

// Mean Gbit/s of the intervals that lie wholly inside [from, to) seconds.
double intervalGbits(const nlohmann::json& report, double from, double to) {
  double bits = 0, span = 0;
  if (!report.contains("intervals")) return -1;
  for (const auto& i : report["intervals"]) {
    const auto& sum = i["sum"];
    double start = sum["start"].get<double>(), end = sum["end"].get<double>();
    if (start < from || end > to + 0.01) continue;
    bits += sum["bits_per_second"].get<double>() * (end - start);
    span += end - start;
  }
  return span > 0 ? bits / span / 1e9 : -1;
}

bool setUp(const NetNs& client, const NetNs& server, const std::string& pidFile) {
  for (const auto& [ns, cmd] : std::initializer_list<std::pair<const NetNs*, std::string>>{
           {&client, "ip link add cvp-a type veth peer name cvp-b netns " + server.name()},
           {&client, "ip addr add 192.0.2.1/24 dev cvp-a"},
           {&client, "ip link set cvp-a up"},
           {&client, "ip route add default via 192.0.2.2"},
           {&server, "ip addr add 192.0.2.2/24 dev cvp-b"},
           {&server, "ip link set cvp-b up"},
           {&server, "ip addr add 203.0.113.10/32 dev lo"},
           {&server, "iperf3 -s -D -I " + pidFile},
       }) {
    if (ns->run(cmd) != 0) {
      std::cerr << "setup failed: " << cmd << "\n";
      return false;
    }
  }
  return true;
}

// Ends the iperf3 server this run started, by the id it wrote.
void stopServer(const std::string& pidFile) {
  if (FILE* f = std::fopen(pidFile.c_str(), "r")) {
    int pid = 0;
    if (std::fscanf(f, "%d", &pid) == 1 && pid > 0) ::kill(pid, SIGTERM);
    std::fclose(f);
    std::remove(pidFile.c_str());
  }
}

struct Args {
  int seconds = 5;
  int streams = 1;  // for --soak
  int soak = 0;
};

std::optional<Args> parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    int value = std::atoi(argv[++i]);
    if (value <= 0) return std::nullopt;
    if (flag == "--seconds") {
      a.seconds = value;
    } else if (flag == "--streams") {
      a.streams = value;
    } else if (flag == "--soak") {
      a.soak = value;
    } else {
      return std::nullopt;
    }
  }
  return a;
}

void printRow(const char* path, int streams, const char* direction, const Transfer& t,
              bool withCpu) {
  std::printf("%-10s %2d stream%s %-8s %6.2f Gbit/s", path, streams, streams == 1 ? " " : "s",
              direction, t.gbits);
  if (withCpu) {
    std::printf("   %5.2f CPU s/GB (%.1f s for %.2f GB)", t.cpuPerGB(), t.cpu, t.bytes / 1e9);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parseArgs(argc, argv);
  if (!args) {
    std::cerr << "usage: packet_path_bench [--seconds N] [--streams N] [--soak SECONDS]\n";
    return 2;
  }
  NetNs client("cvp-bc"), server("cvp-bs");
  std::string pidFile = "/tmp/cvp-bench-iperf3-" + std::to_string(::getpid()) + ".pid";
  if (!setUp(client, server, pidFile)) return 1;
  // Let the daemonised iperf3 server bind before the first client.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  struct Run {
    int streams;
    bool reverse;
  };
  const std::vector<Run> runs = {{1, false}, {1, true}, {8, false}, {8, true}};
  std::vector<Transfer> bare, tunnelled;
  std::optional<Transfer> soak;
  if (args->soak == 0) {
    for (const Run& r : runs) {
      bare.push_back(iperf(client, "192.0.2.2", args->seconds, r.streams, r.reverse));
    }
  }
  bool started = false;
  {
    EnterNetNs in(client);
    auto options = corvane::engine::parseOptions(kDocument);
    if (!options) {
      std::cerr << options.error().text << "\n";
      stopServer(pidFile);
      return 1;
    }
    auto instance = corvane::engine::Instance::create(*options, corvane::Context::background());
    started = instance && (*instance)->start();
    if (started && args->soak > 0) {
      soak = iperf(client, "203.0.113.10", args->soak, args->streams, false, 1);
    } else if (started) {
      for (const Run& r : runs) {
        tunnelled.push_back(iperf(client, "203.0.113.10", args->seconds, r.streams, r.reverse));
      }
    }
    if (instance) (void)(*instance)->close();
  }
  stopServer(pidFile);
  if (!started) {
    std::cerr << "engine did not start\n";
    return 1;
  }

  if (soak) {
    double window = std::min(60.0, args->soak / 2.0);
    double first = intervalGbits(soak->report, 0, window);
    double last = intervalGbits(soak->report, args->soak - window, args->soak);
    std::printf("soak: %d s upload through the TUN, %d stream%s\n", args->soak, args->streams,
                args->streams == 1 ? "" : "s");
    std::printf("whole run          %6.2f Gbit/s   %5.2f CPU s/GB\n", soak->gbits,
                soak->cpuPerGB());
    std::printf("first %3.0f s        %6.2f Gbit/s\n", window, first);
    std::printf("last  %3.0f s        %6.2f Gbit/s\n", window, last);
    return soak->gbits > 0 && first > 0 && last > 0 ? 0 : 1;
  }
  bool ok = true;
  for (size_t i = 0; i < runs.size(); ++i) {
    const char* direction = runs[i].reverse ? "download" : "upload";
    printRow("bare veth", runs[i].streams, direction, bare[i], false);
    printRow("tunnel", runs[i].streams, direction, tunnelled[i], true);
    ok = ok && tunnelled[i].gbits > 0;
  }
  return ok ? 0 : 1;
}
