// The daemon process and its unblock role against what an earlier run left:
// a restart in the same boot keeps the block (putting back a table deleted by
// hand), a state file from another boot releases it, and the unblock role
// removes rules and file without a daemon; start and the unblock role clear
// what a killed engine left; overlapping and refused requests never lose the
// block. Everything runs inside a network namespace the test builds, with the
// state in a temporary directory.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "corvaned/ctl.h"
#include "corvaned/ipc.h"
#include "corvaned/killswitch_linux.h"
#include "corvaned/listen_unix.h"
#include "corvaned/tests/killswitch_netns.h"

using namespace corvane;
using corvane::nstest::inNetns;
using corvane::nstest::sh;
using corvane::nstest::TestNetns;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A configuration the real engine starts: a TUN device and a vless node at
// 127.0.0.1:port.
std::string nodeConfig(uint16_t port) {
  return R"({"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"cvkd-tun","address":["172.19.0.1/30"]}],)"
         R"("outbounds":[{"type":"vless","tag":"proxy","server":"127.0.0.1","server_port":)" +
         std::to_string(port) + R"(,"uuid":"21a95e8877de4d5cbb60582d4a9cc467"}]})";
}

std::string stateFile(const std::string& boot) {
  return R"({"active":true,"nodes":[{"ip":"203.0.113.5","port":443,"port_to":443}],"boot":")" + boot +
         R"("})";
}

class KillSwitchDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns.ok());
    dir = fs::temp_directory_path() / ("cvk-daemon-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "state");
  }
  void TearDown() override {
    stop();
    fs::remove_all(dir);
  }

  void writeState(const std::string& text) { std::ofstream(dir / "state" / "killswitch.json") << text; }
  bool tablePresent() const { return sh(nft("list table inet corvane_ks")); }
  std::string nft(const std::string& args) const { return "ip netns exec " + ns.name() + " nft " + args; }

  // Starts corvaned in the namespace and waits until its socket answers.
  bool start() {
    std::string socket = (dir / "corvaned.sock").string();
    std::vector<std::string> argv{"/usr/bin/ip", "netns",  "exec",       ns.name(),
                                  CORVANED_BIN,  "-socket", socket,      "-group",
                                  "root",        "-state-dir", (dir / "state").string()};
    std::string log = (dir / "daemon.log").string();
    pid = ::fork();
    if (pid == 0) {
      FILE* f = std::fopen(log.c_str(), "w");
      if (f) ::dup2(::fileno(f), 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    for (int i = 0; i < 500; i++) {
      if (dialIPC(socket)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int stop() {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  Response request(const std::string& line) {
    auto conn = dialIPC((dir / "corvaned.sock").string());
    if (!conn) return Response{};
    (void)sendAll(conn->get(), line + "\n");
    std::string got;
    char c;
    while (::recv(conn->get(), &c, 1, 0) == 1 && c != '\n') got += c;
    auto r = decodeResponse(got);
    return r ? *r : Response{};
  }

  // Engine rules and routes tagged as the engine tags them, an IPv6
  // black hole as strict routing makes, and a persistent device with the
  // tunnel's name.
  bool plantLeftovers() const {
    return ns.ip("rule add pref 9000 lookup 2022 protocol 213") &&
           ns.ip("-6 rule add pref 9001 unreachable protocol 213") &&
           ns.ip("route add 198.51.100.0/24 dev lo table 2022 protocol 213") &&
           ns.ip("tuntap add dev corvane0 mode tun");
  }
  // How many of them are still there.
  int leftovers() const {
    int n = 0;
    for (const char* what : {"-4 rule show", "-6 rule show", "route show table 2022"})
      n += sh("ip -n " + ns.name() + " " + what + " | grep -q 'proto 213'");
    return n + sh("ip -n " + ns.name() + " link show corvane0");
  }

  TestNetns ns{"d"};
  fs::path dir;
  pid_t pid = -1;
};

TEST_F(KillSwitchDaemon, EngineLeftoversGoAtStartAndWithTheUnblockRole) {
  for (bool byRole : {false, true}) {
    SCOPED_TRACE(byRole ? "unblock role" : "daemon start");
    ASSERT_TRUE(plantLeftovers());
    ASSERT_EQ(leftovers(), 4);
    if (byRole) {
      EXPECT_TRUE(sh("ip netns exec " + ns.name() +
                     " unshare -m --propagation private sh -c \"mount -t tmpfs cvk /var/lib && timeout 10 " +
                     CORVANED_BIN + " unblock\""));
    } else {
      ASSERT_TRUE(start());
      EXPECT_TRUE(request(R"({"id":1,"method":"status"})").ok);
      EXPECT_EQ(stop(), 0);
    }
    EXPECT_EQ(leftovers(), 0);
  }
}

// Two starts with the kill switch, the second while the first still probes
// its candidate: the second is the last wish, so its block must be in force
// (the first, aborted, used to release it). A later refused start changes
// nothing.
TEST_F(KillSwitchDaemon, OverlappingStartsKeepTheLaterBlockAndRefusedOnesChangeNothing) {
  // A node that accepts and never answers, so the first run's probe stalls.
  auto listener = inNetns(ns.name(), [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return std::pair<int, uint16_t>{-1, 0};
    return std::pair<int, uint16_t>{fd, ntohs(a.sin_port)};
  });
  ASSERT_TRUE(listener && listener->first >= 0);
  UniqueFd stall(listener->first);
  const std::string config = nodeConfig(listener->second);
  ASSERT_TRUE(start());

  Response first;
  std::thread runner([&] {
    first = request(R"({"id":1,"method":"start","kill_switch":true,"probe":{"timeout_ms":30000},)"
                    R"("candidates":[{"label":"A","config":)" + config + "}]}");
  });
  pollfd pending{stall.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pending, 1, 20000), 1) << "the first run never probed";

  Response second = request(R"({"id":2,"method":"start","kill_switch":true,"config":)" + config + "}");
  runner.join();
  EXPECT_EQ(first.error, "start aborted by stop/restart");
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.status->state, "running");
  EXPECT_EQ(second.status->killSwitch, "armed");
  EXPECT_TRUE(tablePresent());
  EXPECT_TRUE(fs::exists(dir / "state" / "killswitch.json"));

  std::string nine;
  for (int i = 0; i < 9; i++)
    nine += std::string(i ? "," : "") + R"({"label":"c)" + std::to_string(i) + R"(","config":)" + config + "}";
  Response refused = request(R"({"id":3,"method":"start","candidates":[)" + nine + "]}");
  EXPECT_EQ(refused.error, "too many candidates (9 > 8)");
  ASSERT_TRUE(refused.status);
  EXPECT_EQ(refused.status->state, "running");
  EXPECT_EQ(refused.status->killSwitch, "armed");
  EXPECT_TRUE(tablePresent());

  Response stopped = request(R"({"id":4,"method":"stop"})");
  EXPECT_TRUE(stopped.ok) << stopped.error;
  EXPECT_FALSE(tablePresent());
}

TEST_F(KillSwitchDaemon, RestartInTheSameBootKeepsTheBlockUntilUnblock) {
  writeState(stateFile(bootID()));
  ASSERT_FALSE(tablePresent());  // deleted by hand while no daemon ran
  ASSERT_TRUE(start());

  // The socket accepts before the kill switch is restored; the first answer
  // comes after it.
  Response r = request(R"({"id":1,"method":"status"})");
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->state, "stopped");
  EXPECT_EQ(r.status->killSwitch, "blocking");
  EXPECT_TRUE(tablePresent()) << "the table was not put back before serving";

  // Shutting down leaves the block in force.
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(tablePresent());
  EXPECT_TRUE(fs::exists(dir / "state" / "killswitch.json"));

  ASSERT_TRUE(start());
  r = request(R"({"id":2,"method":"unblock"})");
  EXPECT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->killSwitch, "");
  EXPECT_FALSE(tablePresent());
  EXPECT_FALSE(fs::exists(dir / "state" / "killswitch.json"));
  EXPECT_NE(readFile(dir / "daemon.log").find("killswitch: kept from before the restart (1 node addresses)"),
            std::string::npos);
}

TEST_F(KillSwitchDaemon, StateFromAnotherBootIsReleased) {
  writeState(stateFile("an-earlier-boot"));
  ASSERT_TRUE(sh("printf 'table inet corvane_ks {}\\n' | " + nft("-f -")));
  ASSERT_TRUE(start());
  Response r = request(R"({"id":1,"method":"status"})");
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->killSwitch, "");
  EXPECT_FALSE(tablePresent());
  EXPECT_FALSE(fs::exists(dir / "state" / "killswitch.json"));
  EXPECT_NE(readFile(dir / "daemon.log").find("killswitch: state is from another boot, releasing the network"),
            std::string::npos);
}

// The role always works on /var/lib/corvane; here that path lies on a
// scratch file system in the command's own mount namespace.
TEST_F(KillSwitchDaemon, UnblockRoleRemovesRulesAndState) {
  ASSERT_TRUE(sh("printf 'table inet corvane_ks {}\\n' | " + nft("-f -")));
  std::string script = "mount -t tmpfs cvk /var/lib && mkdir -p /var/lib/corvane && printf '%s' '" +
                       stateFile(bootID()) + "' > /var/lib/corvane/killswitch.json && timeout 10 " + CORVANED_BIN +
                       " unblock -state-dir /elsewhere && test ! -e /var/lib/corvane/killswitch.json";
  EXPECT_TRUE(sh("ip netns exec " + ns.name() + " unshare -m --propagation private sh -c \"" + script + "\""));
  EXPECT_FALSE(tablePresent());
}

}  // namespace
