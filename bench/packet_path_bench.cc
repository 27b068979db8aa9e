// TCP throughput through the engine's packet path, measured with iperf3:
// a client namespace runs the engine (TUN device, auto_route, a direct
// outbound), a server namespace behind a veth pair runs the iperf3 server.
// The same transfer over the bare veth pair is the baseline. Root only.
//
//   packet_path_bench [seconds]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "engine/engine.h"
#include "engine/tests/netns_fixture.h"

namespace {

using corvane::testing::EnterNetNs;
using corvane::testing::NetNs;
using corvane::testing::shellOutput;

const char* const kDocument = R"({
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "cvp0",
                "address": ["172.19.0.1/30"], "auto_route": true, "stack": "system"}],
  "outbounds": [{"type": "direct", "tag": "proxy"}],
  "route": {"final": "proxy", "default_mark": 20835}
})";

// Gbit/s that iperf3 reports for the receiving side, or a negative value.
double iperfGbits(const NetNs& client, const std::string& server, int seconds, bool reverse) {
  std::string out = client.output("iperf3 -J -c " + server + " -t " + std::to_string(seconds) +
                                  (reverse ? " -R" : ""));
  auto report = nlohmann::json::parse(out, nullptr, false);
  if (report.is_discarded() || !report.contains("end")) return -1;
  return report["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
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

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  NetNs client("cvp-bc"), server("cvp-bs");
  std::string pidFile = "/tmp/cvp-bench-iperf3-" + std::to_string(::getpid()) + ".pid";
  if (!setUp(client, server, pidFile)) return 1;
  // Let the daemonised iperf3 server bind before the first client.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  double bare = iperfGbits(client, "192.0.2.2", seconds, false);
  double tunnelled = -1, tunnelledReverse = -1;
  {
    EnterNetNs in(client);
    auto options = corvane::engine::parseOptions(kDocument);
    if (!options) {
      std::cerr << options.error().text << "\n";
      return 1;
    }
    auto instance = corvane::engine::Instance::create(*options, corvane::Context::background());
    if (!instance || !(*instance)->start()) {
      std::cerr << "engine did not start\n";
      return 1;
    }
    tunnelled = iperfGbits(client, "203.0.113.10", seconds, false);
    tunnelledReverse = iperfGbits(client, "203.0.113.10", seconds, true);
    (void)(*instance)->close();
  }
  // Ends the iperf3 server this run started, by the id it wrote.
  if (FILE* f = std::fopen(pidFile.c_str(), "r")) {
    int pid = 0;
    if (std::fscanf(f, "%d", &pid) == 1 && pid > 0) ::kill(pid, SIGTERM);
    std::fclose(f);
    std::remove(pidFile.c_str());
  }
  std::printf("bare veth          %.2f Gbit/s\n", bare);
  std::printf("through the TUN    %.2f Gbit/s (upload)\n", tunnelled);
  std::printf("through the TUN    %.2f Gbit/s (download)\n", tunnelledReverse);
  return tunnelled > 0 && tunnelledReverse > 0 ? 0 : 1;
}
