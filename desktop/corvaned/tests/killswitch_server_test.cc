// A start request with the kill switch: the policy comes from every
// configuration, the block is armed before the engine starts, and the engine
// only ever sees configurations patched to match the block.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "corvaned/ipc.h"
#include "corvaned/killswitch.h"
#include "corvaned/tests/fakes.h"
#include "corvaned/tests/killswitch_fakes.h"

using namespace corvane;
using corvane::nstest::FakeFirewall;
namespace fs = std::filesystem;

namespace {

// The tun inbound already names an interface, which the patch must replace; route.final must
// survive the patch.
const std::string kVless =
    R"({"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"tun7","address":["172.19.0.1/30"]}],)"
    R"("outbounds":[{"type":"vless","tag":"proxy","server":"203.0.113.5","server_port":443,"uuid":"u"},)"
    R"({"type":"direct","tag":"direct"}],"route":{"final":"proxy","auto_detect_interface":true}})";
// The hysteria2 server hops ports, so it yields two node entries: 443, and 20000 to 30000.
const std::string kHysteria =
    R"({"inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"]}],)"
    R"("outbounds":[{"type":"hysteria2","tag":"proxy","server":"198.51.100.7","server_port":443,)"
    R"("server_ports":["20000:30000"],"password":"p"}]})";
// Only a direct outbound exists, so no node address can be found.
const std::string kDirectOnly =
    R"({"inbounds":[{"type":"tun"}],"outbounds":[{"type":"direct","tag":"direct"}]})";

// Wires a Server to a fake candidate engine and a kill switch over a FakeFirewall, with its state
// in a per-process directory and the boot id fixed at "boot".
class KillSwitchServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("cvk-server-" + std::to_string(::getpid()));
    // Removes anything left by an earlier run with the same process id, so no old state file is
    // read as armed.
    fs::remove_all(dir);
    ks = NewKillSwitch(fw, dir.string(), [] { return std::string("boot"); });
    server = std::make_shared<Server>(engine, nullptr, ks);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string nodesText() const {
    std::string out;
    for (const auto& n : fw->last->Nodes) out += n.IP.text() + ":" + portSpecText(n) + " ";
    return out;
  }
  static std::string portSpecText(const NodeAddr& n) {
    return n.Port == n.PortTo ? std::to_string(n.Port)
                              : std::to_string(n.Port) + "-" + std::to_string(n.PortTo);
  }

  fs::path dir;
  std::shared_ptr<FakeFirewall> fw = std::make_shared<FakeFirewall>();
  std::shared_ptr<corvane::testing::FakeCandidateEngine> engine =
      std::make_shared<corvane::testing::FakeCandidateEngine>();
  std::shared_ptr<KillSwitch> ks;
  std::shared_ptr<Server> server;
};

TEST_F(KillSwitchServer, ArmsForEveryCandidateAndStartsPatchedConfigs) {
  Response r = server->dispatch(R"({"id":2,"method":"start","kill_switch":true,"candidates":[)"
                                R"({"label":"de|vless|1","config":)" + kVless + R"(},)"
                                R"({"label":"nl|hysteria2|1","config":)" + kHysteria + R"(}]})");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status->killSwitch, "armed");
  ASSERT_TRUE(fw->last);
  // Nodes from both candidates are merged and ordered by address, so the hysteria2 node comes
  // before the vless one.
  EXPECT_EQ(nodesText(), "198.51.100.7:443 198.51.100.7:20000-30000 203.0.113.5:443 ");
  ASSERT_EQ(fw->last->TunPrefixes.size(), 1u);
  EXPECT_EQ(fw->last->TunPrefixes[0].text(), "172.19.0.0/30");

  // Candidates reach the engine in request order with their labels unchanged.
  ASSERT_EQ(engine->candidates.size(), 2u);
  EXPECT_EQ(engine->candidates[0].label, "de|vless|1");
  EXPECT_EQ(engine->candidates[1].label, "nl|hysteria2|1");
  for (const auto& c : engine->candidates) {
    auto doc = parseJson(c.config);
    ASSERT_TRUE(doc) << c.config;
    EXPECT_EQ((*doc)["inbounds"][0]["interface_name"], "corvane0") << c.label;
    // 20835 is 0x5163, the mark the state tests expect in the firewall policy.
    EXPECT_EQ((*doc)["route"]["default_mark"], 20835) << c.label;
  }
  // The patch leaves the route's other keys in place.
  EXPECT_EQ(parseJson(engine->candidates[0].config).value()["route"]["final"], "proxy");

  // A single configuration is patched the same way.
  r = server->dispatch(R"({"method":"start","kill_switch":true,"config":)" + kVless + "}");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_FALSE(engine->starts.empty());
  EXPECT_NE(engine->starts.back().find(R"("interface_name":"corvane0")"), std::string::npos);
  EXPECT_NE(engine->starts.back().find(R"("default_mark":20835)"), std::string::npos);
}

TEST_F(KillSwitchServer, FailuresBeforeTheEngineStarts) {
  struct Case {
    const char* name;
    std::string config;
    std::optional<Error> applyErr;
    std::string want;
  } cases[] = {
      {"no usable server", kDirectOnly, std::nullopt,
       "kill switch: no node address found in the config"},
      {"firewall refuses", kVless, Error{"nft: exit status 1: Error: no"},
       "kill switch: nft: exit status 1: Error: no"},
      {"inadmissible", R"({"inbounds":[{"type":"mixed"}],"outbounds":[{"type":"direct"}]})",
       std::nullopt, "config rejected: inbound type \"mixed\" is not allowed"},
  };
  for (const auto& c : cases) {
    fw->applyErr = c.applyErr;
    // applyErr is set for every case, so no earlier case's error carries over. Each failure must
    // come before the engine starts, without a table installed and with an empty kill-switch
    // status.
    Response r = server->dispatch(R"({"method":"start","kill_switch":true,"config":)" + c.config + "}");
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, c.want) << c.name;
    EXPECT_TRUE(engine->starts.empty()) << c.name;
    EXPECT_FALSE(fw->installed) << c.name;
    EXPECT_EQ(r.status->killSwitch, "") << c.name;
  }
}

TEST_F(KillSwitchServer, EngineFailureReleasesOnlyABlockThisRequestArmed) {
  engine->startError = "start instance: no device";
  // The block armed by this request is removed again when the engine fails, and its state file
  // with it.
  Response r = server->dispatch(R"({"method":"start","kill_switch":true,"config":)" + kVless + "}");
  EXPECT_EQ(r.error, "start instance: no device");
  EXPECT_EQ(r.status->killSwitch, "");
  EXPECT_FALSE(fw->installed);
  EXPECT_FALSE(fs::exists(dir / "killswitch.json"));

  engine->startError.clear();
  // Now a block is already in force from a successful start.
  ASSERT_TRUE(server->dispatch(R"({"method":"start","kill_switch":true,"config":)" + kVless + "}").ok);
  engine->startError = "start instance: no device";
  // The failed start still re-armed with its own nodes and leaves them in force. The status is
  // "blocking" because the engine is not running.
  r = server->dispatch(R"({"method":"start","kill_switch":true,"config":)" + kHysteria + "}");
  EXPECT_EQ(r.status->killSwitch, "blocking");
  EXPECT_TRUE(fw->installed);
  EXPECT_EQ(nodesText(), "198.51.100.7:443 198.51.100.7:20000-30000 ");

  // stop releases the block and deletes the state file.
  r = server->dispatch(R"({"method":"stop"})");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(fw->installed);
  EXPECT_FALSE(fs::exists(dir / "killswitch.json"));
}

// A request that is refused changes nothing: not the block, not the tunnel.
// Every check, the candidate count first, comes before the firewall.
TEST_F(KillSwitchServer, RefusedStartsChangeNothing) {
  int lookups = 0;
  // Every lookup fails and is counted.
  server->setNodeLookup([&](std::string_view) -> Result<std::vector<IPAddr>> {
    ++lookups;
    return Error{"no such host"};
  });
  // The server in kVless is a literal, so this start needs no lookup and the count stays at zero.
  ASSERT_TRUE(server->dispatch(R"({"method":"start","kill_switch":true,"config":)" + kVless + "}").ok);
  // Counters are taken after the successful start, so every refused case below must leave them
  // exactly as they are.
  const int applies = fw->applies, removes = fw->removes, stops = engine->stops;
  const size_t starts = engine->starts.size();

  std::string nine, named;
  // Nine candidates, one more than the limit of 8, all naming n.test.
  for (int i = 0; i < 9; i++)
    nine += std::string(i ? "," : "") + R"({"label":"c)" + std::to_string(i) + R"(","config":)" +
            R"({"outbounds":[{"type":"vless","server":"n.test","server_port":443}]}})";
  named = R"({"inbounds":[{"type":"tun"}],"outbounds":[{"type":"vless","server":"n.test","server_port":443}]})";
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  } cases[] = {
      {"too many candidates, no kill switch", R"({"method":"start","candidates":[)" + nine + "]}",
       "too many candidates (9 > 8)"},
      {"too many candidates, kill switch", R"({"method":"start","kill_switch":true,"candidates":[)" + nine + "]}",
       "too many candidates (9 > 8)"},
      {"unlabelled candidate", R"({"method":"start","candidates":[{"label":"","config":)" + kVless + "}]}",
       "candidate 0 has no label"},
      {"inadmissible single configuration", R"({"method":"start","config":{"inbounds":[{"type":"mixed"}]}})",
       "config rejected: inbound type \"mixed\" is not allowed"},
      {"node name does not resolve", R"({"method":"start","kill_switch":true,"config":)" + named + "}",
       R"(kill switch: resolve node "n.test": no such host)"},
  };
  for (const auto& c : cases) {
    Response r = server->dispatch(c.line);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, c.want) << c.name;
    // The status stays "armed" from the first start after each refusal.
    EXPECT_EQ(r.status->killSwitch, "armed") << c.name;
  }
  EXPECT_EQ(lookups, 1) << "only the last case got as far as its names";
  EXPECT_EQ(fw->applies, applies);
  EXPECT_EQ(fw->removes, removes);
  EXPECT_TRUE(fw->installed);
  EXPECT_EQ(engine->stops, stops);
  EXPECT_EQ(engine->starts.size(), starts);
}

// A stop still busy when a start with the kill switch arrives: the start is
// the later wish, so its block must be the one in force afterwards.
TEST_F(KillSwitchServer, StartAfterAStopInProgressKeepsItsBlock) {
  // A block and a running engine exist before the stop.
  ASSERT_TRUE(server->dispatch(R"({"method":"start","kill_switch":true,"config":)" + kVless + "}").ok);
  {
    std::lock_guard lock(engine->mu);
    // holdStop makes the engine's stop wait until release is called; the engine's mutex guards the
    // flag.
    engine->holdStop = true;
  }
  Response stopped, started;
  std::thread stopper([&] { stopped = server->dispatch(R"({"method":"stop"})"); });
  // Once the stop has reached the engine, the start is certain to arrive while the stop is in
  // progress.
  engine->waitForStops(1);
  std::thread starter(
      [&] { started = server->dispatch(R"({"method":"start","kill_switch":true,"config":)" + kHysteria + "}"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the start queues behind the stop
  engine->release();
  stopper.join();
  starter.join();
  EXPECT_TRUE(stopped.ok) << stopped.error;
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_TRUE(fw->installed);
  // The nodes are hysteria2's, so the later start's block survived the earlier stop.
  EXPECT_EQ(nodesText(), "198.51.100.7:443 198.51.100.7:20000-30000 ");
  EXPECT_TRUE(fs::exists(dir / "killswitch.json"));
  // "armed" means the kill switch is armed and the engine is running.
  EXPECT_EQ(server->dispatch(R"({"method":"status"})").status->killSwitch, "armed");
}

// A stop that arrives while a start is still arming: the candidate run that
// start goes on to begin must end too, not keep the stop waiting for it.
TEST_F(KillSwitchServer, AStopDuringTheKillSwitchStepsEndsTheRunThatFollows) {
  // holdRun is set so the candidate run that follows does not simply finish; it has to be ended by
  // the stop.
  engine->holdRun = true;
  std::mutex mu;
  std::condition_variable cv;
  bool applying = false, released = false;
  // The hook runs inside the firewall apply step. It reports that the step has been reached and
  // then blocks the starter until the test sets released.
  fw->afterApply = [&] {
    std::unique_lock lock(mu);
    applying = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  Response started, stopped;
  std::thread starter([&] {
    started = server->dispatch(R"({"method":"start","kill_switch":true,"candidates":[{"label":"A","config":)" +
                               kVless + "}]}");
  });
  {
    std::unique_lock lock(mu);
    // The stop is sent only after the start is inside the apply step.
    cv.wait(lock, [&] { return applying; });
  }
  std::thread stopper([&] { stopped = server->dispatch(R"({"method":"stop"})"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the stop has asked once, in vain
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  starter.join();
  stopper.join();
  // The start reports that it was aborted, and the stop succeeds without waiting on the run.
  EXPECT_EQ(started.error, "start aborted by stop/restart");
  EXPECT_TRUE(stopped.ok) << stopped.error;
  // No block remains after the stop.
  EXPECT_FALSE(fw->installed);
  EXPECT_EQ(stopped.status->state, "stopped");
}

}  // namespace
