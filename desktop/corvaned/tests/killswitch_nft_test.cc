// The firewall and the kill switch against the real nft program, each test
// inside a network namespace of its own.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "common/log.h"
#include "corvaned/killswitch.h"
#include "corvaned/killswitch_linux.h"
#include "corvaned/tests/killswitch_netns.h"

using namespace corvane;
using corvane::nstest::inNetns;
using corvane::nstest::TestNetns;
namespace fs = std::filesystem;

namespace {

NodeAddr node(const char* ip, uint16_t port, uint16_t to = 0) {
  return NodeAddr{*IPAddr::parse(ip), port, to ? to : port};
}

// The second argument becomes the tunnel device name in the policy; the refused-ruleset case
// passes a 20-character name here so that nft rejects the whole file.
ksPolicy policyOf(std::vector<NodeAddr> nodes, std::string tun = "corvane0") {
  return ksPolicy{std::move(nodes), std::move(tun), 0x5163, {}};
}

// The output of an nft command in the current thread's namespace.
std::string nftOutput(const std::string& args) {
  std::string out;
  // stderr is merged into the result so nft's error lines can be checked too; popen forks from the
  // calling thread, so inside inNetns the command sees that thread's namespace.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(("nft " + args + " 2>&1").c_str(), "r"), ::pclose);
  // When the command cannot be started at all, the result is an empty string.
  if (!p) return out;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p.get())) out.append(buf.data(), n);
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Each search resumes one character after the last hit, so overlapping hits count: count("aaa",
  // "aa") is 2.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class KillSwitchNft : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns.ok()) << "cannot build namespace " << ns.name();
    dir = fs::temp_directory_path() / ("cvk-nft-" + std::to_string(::getpid()));
    // Clearing first keeps a directory left under the same pid from handing this test an old state
    // file.
    fs::remove_all(dir);
    // Collects every log line so tests can look for the kill switch's messages; the sink captures
    // this, so it is reset in TearDown before the fixture goes away.
    setLogSink([this](std::string_view line) { log += std::string(line); });
  }
  void TearDown() override {
    setLogSink({});
    fs::remove_all(dir);
  }

  TestNetns ns{"n"};
  fs::path dir;
  std::string log;
};

TEST_F(KillSwitchNft, ApplyReplacesTheOneTableAndRemoveDeletesIt) {
  auto done = inNetns(ns.name(), [] {
    nftFirewall fw;
    EXPECT_FALSE(fw.Present());
    // Remove on a namespace that never had the table must still report success.
    EXPECT_TRUE(fw.Remove()) << "removing an absent table succeeds";

    EXPECT_TRUE(fw.Apply(policyOf({node("203.0.113.5", 443)})));
    EXPECT_TRUE(fw.Present());
    auto first = nftOutput("list ruleset");
    EXPECT_EQ(count(first, "table inet corvane_ks"), 1u) << first;
    EXPECT_NE(first.find("policy drop"), std::string::npos) << first;
    EXPECT_NE(first.find("ip daddr 203.0.113.5 meta l4proto { tcp, udp } th dport 443 accept"),
              std::string::npos)
        << first;

    EXPECT_TRUE(fw.Apply(policyOf({node("198.51.100.7", 20000, 30000), node("2001:db8::1", 443)})));
    auto second = nftOutput("list ruleset");
    // Exactly one table after the second Apply shows that it replaced the first table rather than
    // adding a second one.
    EXPECT_EQ(count(second, "table "), 1u) << second;
    EXPECT_EQ(second.find("203.0.113.5"), std::string::npos) << second;
    EXPECT_NE(second.find("ip daddr 198.51.100.7 meta l4proto { tcp, udp } th dport 20000-30000 accept"),
              std::string::npos)
        << second;
    EXPECT_NE(second.find("ip6 daddr 2001:db8::1 meta l4proto { tcp, udp } th dport 443 accept"),
              std::string::npos)
        << second;

    // A ruleset that nft refuses leaves the table in force as it was.
    auto refused = fw.Apply(policyOf({node("203.0.113.5", 443)}, std::string(20, 'x')));
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().text.rfind("nft: exit status 1: ", 0), 0u) << refused.error().text;
      EXPECT_NE(refused.error().text.find("Error:"), std::string::npos) << refused.error().text;
    }
    // An unchanged listing proves that the failed Apply touched nothing.
    EXPECT_EQ(nftOutput("list ruleset"), second);

    EXPECT_TRUE(fw.Remove());
    EXPECT_FALSE(fw.Present());
    // An empty ruleset shows that Remove deleted the only table in the namespace.
    EXPECT_EQ(nftOutput("list ruleset"), "");
    return true;
  });
  ASSERT_TRUE(done) << "could not enter " << ns.name();
}

TEST_F(KillSwitchNft, ArmDisarmRoundTrip) {
  auto done = inNetns(ns.name(), [this] {
    // A fixed boot id is enough here because nothing is restored.
    auto ks = NewKillSwitch(std::make_shared<nftFirewall>(), dir.string(), [] { return std::string("b1"); });
    EXPECT_TRUE(ks->Arm({node("203.0.113.5", 443)}, {*IPPrefix::parse("172.19.0.0/30")}));
    auto rules = nftOutput("list table inet corvane_ks");
    EXPECT_NE(rules.find("oifname \"corvane0\" accept"), std::string::npos) << rules;
    EXPECT_NE(rules.find("meta mark 0x00005163 accept"), std::string::npos) << rules;
    EXPECT_TRUE(fs::exists(dir / "killswitch.json"));

    EXPECT_TRUE(ks->Disarm());
    EXPECT_EQ(nftOutput("list ruleset"), "");
    EXPECT_FALSE(fs::exists(dir / "killswitch.json"));
    return true;
  });
  ASSERT_TRUE(done) << "could not enter " << ns.name();
}

// Daemon start-up against what a previous run left behind.
TEST_F(KillSwitchNft, RestoreAgainstTheKernelTable) {
  auto done = inNetns(ns.name(), [this] {
    auto fw = std::make_shared<nftFirewall>();
    // The boot id sits behind a shared pointer so every kill switch built by make sees the switch
    // to "b2" further down; each make stands for a fresh daemon start.
    auto boot = std::make_shared<std::string>("b1");
    auto make = [&] { return NewKillSwitch(fw, dir.string(), [boot] { return *boot; }); };
    auto armed = [&] { return nftOutput("list table inet corvane_ks").find("203.0.113.5") != std::string::npos; };

    // A table without a state file is removed.
    EXPECT_TRUE(fw->Apply(policyOf({node("203.0.113.5", 443)})));
    // The table came from fw->Apply and not from Arm, so no state file exists and Restore must
    // drop it.
    make()->Restore();
    EXPECT_FALSE(fw->Present());
    EXPECT_NE(log.find("killswitch: rules without state, removing"), std::string::npos) << log;

    // Same boot: the state is kept, and a table deleted by hand comes back.
    EXPECT_TRUE(make()->Arm({node("203.0.113.5", 443)}, {}));
    auto kept = make();
    kept->Restore();
    EXPECT_TRUE(kept->Active());
    EXPECT_TRUE(armed());
    // nft prints nothing when the delete succeeds.
    EXPECT_TRUE(nftOutput("delete table inet corvane_ks").empty());
    auto reapplied = make();
    reapplied->Restore();
    EXPECT_TRUE(reapplied->Active());
    EXPECT_TRUE(armed()) << "table not re-applied";
    EXPECT_EQ(reapplied->Mode("stopped"), "blocking");

    // Another boot: the network is released and the file deleted.
    *boot = "b2";
    auto released = make();
    released->Restore();
    EXPECT_FALSE(released->Active());
    EXPECT_FALSE(fw->Present());
    EXPECT_FALSE(fs::exists(dir / "killswitch.json"));
    EXPECT_NE(log.find("killswitch: state is from another boot, releasing the network"), std::string::npos);
    return true;
  });
  ASSERT_TRUE(done) << "could not enter " << ns.name();
}

TEST_F(KillSwitchNft, MissingProgramReadsAsAbsentAndFailsToApply) {
  // PATH is process-wide, so the namespace thread searches the empty directory and nft cannot be
  // found; the old value is put back afterwards.
  std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  fs::create_directories(dir / "empty");
  ::setenv("PATH", (dir / "empty").c_str(), 1);
  auto done = inNetns(ns.name(), [] {
    nftFirewall fw;
    EXPECT_FALSE(fw.Present());
    auto applied = fw.Apply(policyOf({node("203.0.113.5", 443)}));
    EXPECT_FALSE(applied);
    if (!applied) {
      EXPECT_EQ(applied.error().text.rfind("nft: exec: \"nft\": ", 0), 0u) << applied.error().text;
    }
    auto removed = fw.Remove();
    EXPECT_FALSE(removed);
    if (!removed) {
      EXPECT_EQ(removed.error().text.rfind("nft delete: exec: ", 0), 0u) << removed.error().text;
    }
    return true;
  });
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(done) << "could not enter " << ns.name();
}

// An nft that never finishes: each run is killed and reaped at the time-out,
// so no caller of the kill switch waits for ever and no child is left over.
TEST_F(KillSwitchNft, HungProgramIsKilledAtTheTimeOut) {
  std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  fs::create_directories(dir / "hang");
  {
    std::ofstream script(dir / "hang" / "nft");
    // The script logs its pid and then execs sleep in the same process, so each logged pid is the
    // process the firewall must kill.
    script << "#!/bin/sh\necho $$ >> " << (dir / "pids").string() << "\nexec /bin/sleep 600\n";
  }
  fs::permissions(dir / "hang" / "nft", fs::perms::owner_all);
  ::setenv("PATH", (dir / "hang").c_str(), 1);
  auto done = inNetns(ns.name(), [] {
    // A 100 ms time-out keeps the test short; the error text quotes it as "100ms".
    nftFirewall fw(std::chrono::milliseconds(100));
    auto applied = fw.Apply(policyOf({node("203.0.113.5", 443)}));
    EXPECT_FALSE(applied);
    if (!applied) {
      EXPECT_EQ(applied.error().text, "nft: timed out after 100ms: ");
    }
    EXPECT_FALSE(fw.Present());
    auto removed = fw.Remove();
    EXPECT_FALSE(removed);
    if (!removed) {
      EXPECT_EQ(removed.error().text, "nft delete: timed out after 100ms: ");
    }
    return true;
  });
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(done) << "could not enter " << ns.name();
  std::ifstream pids(dir / "pids");
  int runs = 0;
  // kill with signal 0 fails only once the process is gone and reaped; an unreaped child would
  // still answer and fail the check.
  for (pid_t pid; pids >> pid; runs++) EXPECT_NE(::kill(pid, 0), 0) << "child " << pid << " left running or unreaped";
  // Apply, Present and Remove may each run the script once, which gives the limit of three.
  EXPECT_LE(runs, 3) << "a run killed before its first line leaves no pid";
}

TEST(KillSwitchBoot, BootIDIsTheKernelsTrimmed) {
  std::string id = bootID();
  // 36 is the length of the textual UUID form, and the two checks that follow show that no
  // trailing newline or space is kept and that repeated reads agree.
  EXPECT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(id.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(bootID(), id);
}

}  // namespace
