// Three namespaces in a row for tests and benchmarks over a bad link:
// client (192.0.2.1) — middle — server (192.0.2.2), one veth pair on each
// side of the middle. The middle either bridges the two pairs (a clean link)
// or runs link_shaper between them (delay, jitter, reordering, loss); cut()
// makes the server vanish without a word, as a dead route would.
#pragma once

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "engine/tests/netns_fixture.h"
#include "engine/tests/vless_fixture.h"

namespace corvane::testing {

// How link_shaper treats each direction.
struct LinkShape {
  // One-way delay.
  int delayMs = 0;
  // Uniform spread around the delay.
  int jitterMs = 0;
  // Share of frames dropped, percent.
  double lossPercent = 0;
  // Whether jitter may reorder frames.
  bool reorder = false;
  // Lifetime of the shaper; it ends by itself after this.
  int seconds = 120;
};

class ShapedLink {
 public:
  static constexpr const char* kClientAddress = "192.0.2.1";
  static constexpr const char* kServerAddress = "192.0.2.2";

  // shaperPath: the link_shaper program; logDir: where its output goes.
  ShapedLink(std::string_view prefix, std::string shaperPath, std::string logDir)
      : client(std::string(prefix) + "c"),
        middle(std::string(prefix) + "m"),
        server(std::string(prefix) + "s"),
        shaperPath_(std::move(shaperPath)),
        log_(std::move(logDir) + "/link_shaper.log") {
    for (const auto& [ns, cmd] : std::initializer_list<std::pair<const NetNs*, std::string>>{
             {&client, "ip link add name sl-c type veth peer name sl-mc netns " + middle.name()},
             {&server, "ip link add name sl-s type veth peer name sl-ms netns " + middle.name()},
             {&client, "ip addr add " + std::string(kClientAddress) + "/24 dev sl-c"},
             {&server, "ip addr add " + std::string(kServerAddress) + "/24 dev sl-s"},
             {&client, "ip link set sl-c up"},
             {&server, "ip link set sl-s up"},
             {&middle, "ip link set sl-mc up"},
             {&middle, "ip link set sl-ms up"},
             {&middle, "ip link add name sl-br type bridge"},
         }) {
      if (ns->run(cmd) != 0) throw std::runtime_error("shaped link: " + cmd);
    }
  }
  ~ShapedLink() { stopShaper(); }

  // A clean link: the middle bridges the pairs and segments travel offloaded.
  void bridge() {
    stopShaper();
    setOffload(true);
    must(middle, "ip link set sl-br up");
    must(middle, "ip link set sl-mc master sl-br");
    must(middle, "ip link set sl-ms master sl-br");
  }

  // A bad link: link_shaper forwards every frame, one MTU-sized frame at a
  // time so that loss and delay apply per packet.
  void shape(const LinkShape& s) {
    stopShaper();
    middle.run("ip link set sl-mc nomaster");
    middle.run("ip link set sl-ms nomaster");
    setOffload(false);
    std::ofstream(log_, std::ios::trunc);
    std::vector<std::string> args{shaperPath_,  "sl-mc",
                                  "sl-ms",      "--delay-ms",
                                  std::to_string(s.delayMs), "--jitter-ms",
                                  std::to_string(s.jitterMs), "--loss",
                                  std::to_string(s.lossPercent), "--seconds",
                                  std::to_string(s.seconds)};
    if (s.reorder) args.push_back("--reorder");
    {
      EnterNetNs in(middle);
      shaper_.emplace(args, log_);
    }
    for (int i = 0; i < 200; i++) {
      if (logText().find("ready") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("link_shaper did not start: " + logText());
  }

  // Every frame to and from the server disappears until restore().
  void cut() { must(middle, "ip link set sl-ms down"); }
  void restore() { must(middle, "ip link set sl-ms up"); }

  // What the shaper printed, counts included once it has stopped.
  std::string logText() const {
    std::ifstream f(log_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  NetNs client, middle, server;

 private:
  static void must(const NetNs& ns, const std::string& cmd) {
    if (ns.run(cmd) != 0) throw std::runtime_error("shaped link: " + cmd);
  }

  // Offloaded segments would reach the shaper as one frame of up to 64 KiB.
  void setOffload(bool on) {
    std::string segs = on ? "65535" : "1";
    must(client, "ip link set sl-c gso_max_segs " + segs);
    must(server, "ip link set sl-s gso_max_segs " + segs);
  }

  void stopShaper() { shaper_.reset(); }

  std::string shaperPath_, log_;
  std::optional<Child> shaper_;
};

}  // namespace corvane::testing
