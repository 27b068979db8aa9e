/*
 * Tests the KillSwitch object against a FakeFirewall. Arm checks its input, writes a private JSON
 * state file and then applies the rules. Disarm removes the rules before the file, so a crash
 * between steps leaves a file that blocks again on restart. Mode maps the armed flag and an engine
 * state to a status word, and Restore reconciles the file, the current boot id and the installed
 * table at start-up. Each test has its own directory, named after the process id and the test, and
 * captures log lines through setLogSink; TearDown removes both.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/log.h"
#include "corvaned/killswitch.h"
#include "corvaned/tests/killswitch_fakes.h"

using namespace corvane;
using corvane::nstest::FakeFirewall;
namespace fs = std::filesystem;

namespace {

// With to left at 0 the range is a single port; the parse is dereferenced unchecked, so only valid
// literals may be passed.
NodeAddr node(const char* ip, uint16_t port, uint16_t to = 0) {
  return NodeAddr{*IPAddr::parse(ip), port, to ? to : port};
}

// Returns the file's exact bytes, so state files can be compared verbatim.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class KillSwitchState : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("cvk-state-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    setLogSink([this](std::string_view line) { log += std::string(line); });
  }
  void TearDown() override {
    setLogSink({});
    fs::remove_all(dir);
  }
  // The boot id source returns bootNow whenever it is set and the captured default otherwise, so a
  // test can change the boot between arming and restoring.
  std::unique_ptr<KillSwitch> make(std::string boot = "boot-a") {
    return NewKillSwitch(fw, (dir / "state").string(), [this, boot] { return bootNow.value_or(boot); });
  }
  fs::path file() const { return dir / "state" / "killswitch.json"; }

  fs::path dir;
  std::shared_ptr<FakeFirewall> fw = std::make_shared<FakeFirewall>();
  std::optional<std::string> bootNow;
  std::string log;
};

TEST_F(KillSwitchState, ArmWritesPolicyAndPrivateFileAtomically) {
  auto ks = make();
  ASSERT_TRUE(ks->Arm({node("203.0.113.5", 443)}, {*IPPrefix::parse("172.19.0.0/30")}));
  EXPECT_TRUE(ks->Active());
  ASSERT_TRUE(fw->last);
  // The tunnel interface name and the mark are fixed by the kill switch, not by Arm's arguments.
  EXPECT_EQ(fw->last->Tun, "corvane0");
  EXPECT_EQ(fw->last->Mark, 0x5163u);
  // The file text is exact: nodes keep the order given, and tun prefixes are stored as text.
  EXPECT_EQ(readFile(file()),
            R"({"active":true,"nodes":[{"ip":"203.0.113.5","port":443,"port_to":443}],)"
            R"("tun":["172.19.0.0/30"],"boot":"boot-a"})");
  struct stat sb;
  ASSERT_EQ(::stat(file().c_str(), &sb), 0);
  // The state file may be read and written by its owner only, and its directory is closed to
  // others.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0750u);
  // The file is written through a ".tmp" sibling, and none may remain after a successful Arm.
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));

  // Re-arming replaces both the rules and the file; an empty tunnel prefix
  // list leaves the key out.
  ASSERT_TRUE(ks->Arm({node("2001:db8::1", 8443), node("198.51.100.7", 20000, 30000)}, {}));
  EXPECT_EQ(fw->last->Nodes.size(), 2u);
  EXPECT_EQ(readFile(file()),
            R"({"active":true,"nodes":[{"ip":"2001:db8::1","port":8443,"port_to":8443},)"
            R"({"ip":"198.51.100.7","port":20000,"port_to":30000}],"boot":"boot-a"})");
}

TEST_F(KillSwitchState, FailedArmLeavesEarlierStateUntouched) {
  auto ks = make();
  ASSERT_TRUE(ks->Arm({node("203.0.113.5", 443)}, {}));
  std::string before = readFile(file());

  // An empty node list is refused before the firewall is touched: applies stays at 1.
  auto empty = ks->Arm({}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "no node address found in the config");
  EXPECT_EQ(fw->applies, 1);

  // A firewall refusal leaves the earlier rules, the active flag and the file byte for byte as
  // they were.
  fw->applyErr = Error{"nft: exit status 1: syntax error"};
  auto rejected = ks->Arm({node("198.51.100.1", 443)}, {});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text, "nft: exit status 1: syntax error");
  EXPECT_TRUE(ks->Active());
  EXPECT_EQ(fw->last->Nodes, std::vector<NodeAddr>{node("203.0.113.5", 443)});
  EXPECT_EQ(readFile(file()), before);
}

TEST_F(KillSwitchState, UnwritableStateRefusesToArm) {
  fs::create_directories(dir);
  // A regular file where the state directory should be makes the state write fail.
  std::ofstream(dir / "state") << "a file where the directory should be";
  auto ks = make();
  auto armed = ks->Arm({node("203.0.113.5", 443)}, {});
  ASSERT_FALSE(armed);
  EXPECT_NE(armed.error().text.find("state"), std::string::npos) << armed.error().text;
  EXPECT_EQ(fw->applies, 0) << "rules that no file records would be dropped by the next start-up";
  EXPECT_FALSE(ks->Active());
}

TEST_F(KillSwitchState, DisarmThatCannotRemoveTheRulesStaysArmed) {
  auto ks = make();
  // Disarming when nothing is armed succeeds and changes nothing.
  ASSERT_TRUE(ks->Disarm());  // nothing armed: success, nothing changes
  EXPECT_FALSE(ks->Active());

  ASSERT_TRUE(ks->Arm({node("203.0.113.5", 443)}, {}));
  fw->removeErr = Error{"nft delete: exit status 1: busy"};
  auto st = ks->Disarm();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "nft delete: exit status 1: busy");
  // A failed removal keeps the kill switch active and the file present, and Mode reports
  // "blocking" for a stopped engine.
  EXPECT_TRUE(ks->Active()) << "the rules still block";
  EXPECT_EQ(ks->Mode("stopped"), "blocking");
  EXPECT_TRUE(fs::exists(file()));

  fw->removeErr.reset();
  ASSERT_TRUE(ks->Disarm());
  EXPECT_FALSE(ks->Active());
  EXPECT_FALSE(fs::exists(file()));
}

// The process dies right after a firewall step; the next start-up in the
// same boot must find the block in force, never the network open.
TEST_F(KillSwitchState, ACrashAfterAnyFirewallStepFailsClosed) {
  // The hook copies the state file and notes whether the table is installed at the moment right
  // after the firewall step. A new KillSwitch with a fresh firewall then restores in the same boot
  // from that copy.
  struct Case {
    const char* name;
    bool armedBefore;  // with 198.51.100.1
    bool disarm;       // the step is a removal, not an apply
  } cases[] = {
      {"first arm", false, false},
      {"re-arm with other nodes", true, false},
      {"disarm", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    // A new fake firewall is made for every case, because make() passes the current fw to the
    // KillSwitch.
    fw = std::make_shared<FakeFirewall>();
    auto ks = make();
    if (c.armedBefore) {
      ASSERT_TRUE(ks->Arm({node("198.51.100.1", 443)}, {}));
    }
    fs::path crashed = dir / "crashed";
    bool tableAtCrash = false;
    auto crash = [&] {
      fs::create_directories(crashed);
      if (fs::exists(file())) fs::copy_file(file(), crashed / "killswitch.json");
      tableAtCrash = fw->installed;
    };
    (c.disarm ? fw->afterRemove : fw->afterApply) = crash;
    if (c.disarm) {
      ASSERT_TRUE(ks->Disarm());
    } else {
      ASSERT_TRUE(ks->Arm({node("203.0.113.5", 443)}, {}));
    }

    auto after = std::make_shared<FakeFirewall>();
    // The restarted firewall starts with the table as it stood at the crash.
    after->installed = tableAtCrash;
    auto restarted = NewKillSwitch(after, crashed.string(), [] { return std::string("boot-a"); });
    restarted->Restore();
    EXPECT_TRUE(after->installed) << log;
    EXPECT_TRUE(restarted->Active());
    // In the disarm case only the table's presence is checked, not which nodes were applied.
    if (!c.disarm) {
      ASSERT_TRUE(after->last);
      EXPECT_EQ(after->last->Nodes, std::vector<NodeAddr>{node("203.0.113.5", 443)}) << "the rules match the file";
    }
  }
}

TEST_F(KillSwitchState, ModeFollowsArmedFlagAndEngineState) {
  auto ks = make();
  struct Case {
    bool armed;
    const char* state;
    const char* mode;
  } cases[] = {
      {false, "running", ""},        {false, "stopped", ""},
      {true, "running", "armed"},    {true, "starting", "armed"},
      {true, "stopped", "blocking"}, {true, "error", "blocking"},
  };
  for (const auto& c : cases) {
    // The armed state changes only when a case needs a different one, so the case order decides
    // how often Arm and Disarm run.
    if (c.armed != ks->Active()) {
      ASSERT_TRUE(c.armed ? ks->Arm({node("203.0.113.5", 443)}, {}) : ks->Disarm());
    }
    EXPECT_EQ(ks->Mode(c.state), c.mode) << c.armed << " " << c.state;
  }
}

// Start-up after a restart: what the file, the boot id and the kernel's table
// say decides whether the block is kept, re-applied or released.
TEST_F(KillSwitchState, RestoreReconcilesFileBootAndTable) {
  struct Case {
    const char* name;
    bool armedBefore;
    const char* bootAtArm;
    const char* bootAtStart;
    bool tableLeft;  // the table is still installed at start-up
    bool wantActive, wantTable, wantFile;
    const char* wantLog;
  } cases[] = {
      {"same boot, table kept", true, "boot-a", "boot-a", true, true, true, true,
       "killswitch: kept from before the restart (1 node addresses)"},
      {"same boot, table deleted by hand", true, "boot-a", "boot-a", false, true, true, true,
       "killswitch: kept from before the restart (1 node addresses)"},
      {"unreadable boot id both times", true, "", "", false, true, true, true,
       "killswitch: kept from before the restart"},
      {"another boot", true, "boot-a", "boot-b", false, false, false, false,
       "killswitch: state is from another boot, releasing the network"},
      {"rules without state", false, "boot-a", "boot-a", true, false, false, false,
       "killswitch: rules without state, removing"},
      {"nothing at all", false, "boot-a", "boot-a", false, false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fw = std::make_shared<FakeFirewall>();
    // The boot id recorded in the file is the one in force while arming.
    bootNow = c.bootAtArm;
    if (c.armedBefore) {
      ASSERT_TRUE(make()->Arm({node("203.0.113.5", 443)}, {}));
    }
    // Whether the table survived is set apart from the file, covering the cases where the table
    // was deleted by hand or left without state.
    fw->installed = c.tableLeft;
    int appliesBefore = fw->applies;
    bootNow = c.bootAtStart;
    log.clear();

    auto ks = make();
    ks->Restore();
    EXPECT_EQ(ks->Active(), c.wantActive);
    EXPECT_EQ(fw->installed, c.wantTable);
    EXPECT_EQ(fs::exists(file()), c.wantFile);
    // Applied again even over a table still there, so the rules match the file.
    EXPECT_EQ(fw->applies - appliesBefore, c.armedBefore && c.wantActive ? 1 : 0);
    // An empty wantLog means Restore must log nothing at all.
    if (*c.wantLog) {
      EXPECT_NE(log.find(c.wantLog), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
    if (c.wantActive) {
      // When the block is kept, the rules applied come from the file's nodes.
      EXPECT_EQ(fw->last->Nodes, std::vector<NodeAddr>{node("203.0.113.5", 443)});
    }
  }
}

TEST_F(KillSwitchState, RestoreKeepsArmedWhenReapplyFails) {
  ASSERT_TRUE(make()->Arm({node("203.0.113.5", 443)}, {}));
  // The table is gone, and applying it again fails.
  fw->installed = false;
  fw->applyErr = Error{"nft: exit status 1: boom"};
  auto ks = make();
  ks->Restore();
  // The file is still trusted: the kill switch stays armed even though no rules could be applied,
  // and only the failure is logged.
  EXPECT_TRUE(ks->Active());
  EXPECT_NE(log.find("killswitch: re-apply failed: nft: exit status 1: boom"), std::string::npos);
  EXPECT_EQ(log.find("kept from before"), std::string::npos);
}

TEST_F(KillSwitchState, DamagedStateFileReadsAsReleased) {
  // The texts are empty, truncated, an array, a node with a bad address, and a non-boolean
  // "active"; each must read as not active.
  for (const char* text : {"", "{", "[]", R"({"active":true,"nodes":[{"ip":"not an ip"}]})",
                           R"({"active":"yes"})"}) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
    EXPECT_FALSE(make()->Active()) << text;
  }
  // Keys are read without regard to case, like every record the daemon reads.
  std::ofstream(file(), std::ios::binary | std::ios::trunc)
      << R"({"Active":true,"NODES":[{"IP":"::ffff:203.0.113.5","Port":443,"port_to":443}],"boot":"x"})";
  auto st = decodeState(readFile(file()));
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_TRUE(st->Active);
  EXPECT_EQ(st->Nodes, std::vector<NodeAddr>{node("203.0.113.5", 443)});
}

}  // namespace
