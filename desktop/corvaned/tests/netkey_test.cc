#include "corvaned/netkey.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

TEST(RouteCache, EntryLivesStrictlyLessThanItsTtlAndNeverInTheFuture) {
  SysTime now = SysTime() + 1000h;
  RouteCache cache(30min, [&] { return now; });

  cache.Set("net", "A");
  now += 29min + 59s;
  EXPECT_EQ(cache.Get("net"), "A");
  now += 1s;  // exactly 30 minutes old
  EXPECT_EQ(cache.Get("net"), std::nullopt);
  now -= 10min;  // dropped on the miss: even a younger clock does not bring it back
  EXPECT_EQ(cache.Get("net"), std::nullopt);

  cache.Set("net", "B");
  now -= 1s;  // the clock was set back: the entry now lies in the future
  EXPECT_EQ(cache.Get("net"), std::nullopt);
  now += 1s;
  EXPECT_EQ(cache.Get("net"), std::nullopt);
}

TEST(RouteCache, SetRenewsAndClearForgetsOneKey) {
  SysTime now = SysTime() + 1000h;
  RouteCache cache(30min, [&] { return now; });
  EXPECT_EQ(cache.Get("never"), std::nullopt);

  cache.Set("home", "A");
  cache.Set("work", "B");
  now += 20min;
  cache.Set("home", "A");  // renewed: counted again from now
  now += 20min;
  EXPECT_EQ(cache.Get("home"), "A");
  EXPECT_EQ(cache.Get("work"), std::nullopt);

  cache.Clear("home");
  cache.Clear("home");
  EXPECT_EQ(cache.Get("home"), std::nullopt);
}

TEST(NetworkKey, FromRouteTable) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* name;
    std::string table;
    std::string gateway;
  };
  const Case cases[] = {
      {"default via gateway", header +
           "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
           "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
       "wlan0/0101A8C0"},
      {"on-link default is skipped for a later real one", header +
           "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
           "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "eth0/0102A8C0"},
      {"only on-link default", header + "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
      {"no default route", header + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", ""},
      {"short lines", "eth0 00000000\n\n   \n", ""},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultGatewayFrom(c.table), c.gateway) << c.name;

  EXPECT_EQ(networkKeyFrom("192.168.1.57", "wlan0/0101A8C0"), "192.168.1.0/24@wlan0/0101A8C0");
  EXPECT_EQ(networkKeyFrom("10.20.30.40", ""), "10.20.30.0/24");
  // Same subnet, another gateway or interface: another network.
  EXPECT_NE(networkKeyFrom("192.168.1.57", "wlan0/0101A8C0"), networkKeyFrom("192.168.1.9", "wlan0/FE01A8C0"));
  EXPECT_NE(networkKeyFrom("192.168.1.57", "wlan0/0101A8C0"), networkKeyFrom("192.168.1.9", "wlan1/0101A8C0"));
  EXPECT_EQ(networkKeyFrom("192.168.1.57", "wlan0/0101A8C0"), networkKeyFrom("192.168.1.9", "wlan0/0101A8C0"));
}

// A namespace of the test's own with one veth pair, so the key is read
// from a real kernel without touching the host's routes.
class NetworkKeyInNamespace : public ::testing::Test {
 protected:
  // Named after the process: CTest runs each case in a process of its own, in parallel.
  static inline const std::string kNs = "cvs-nk" + std::to_string(getpid());

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    sh(std::string("ip netns del ") + kNs + " 2>/dev/null");
    ASSERT_EQ(sh(std::string("ip netns add ") + kNs), 0);
    ASSERT_EQ(ns("link add cvsnk0 type veth peer name cvsnk1"), 0);
    ASSERT_EQ(ns("addr add 192.168.1.57/24 dev cvsnk0"), 0);
    ASSERT_EQ(ns("link set cvsnk0 up"), 0);
    ASSERT_EQ(ns("link set cvsnk1 up"), 0);
  }
  void TearDown() override { sh(std::string("ip netns del ") + kNs + " 2>/dev/null"); }

  static int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
  static int ns(const std::string& args) { return sh("ip -n " + kNs + " " + args); }

  // /proc/net follows the process, not a thread, so the key is computed in a
  // child that has entered the namespace as a whole.
  static std::string keyInNamespace() {
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      int fd = open((std::string("/var/run/netns/") + kNs).c_str(), O_RDONLY);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(1);
      std::string key = networkKey();
      if (write(p[1], key.data(), key.size()) < 0) _exit(1);
      _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
  }
};

TEST_F(NetworkKeyInNamespace, SubnetAndGatewayFromTheKernel) {
  EXPECT_EQ(keyInNamespace(), "") << "no IPv4 default route: no key";

  ASSERT_EQ(ns("route add default via 192.168.1.1 dev cvsnk0"), 0);
  EXPECT_EQ(keyInNamespace(), "192.168.1.0/24@cvsnk0/0101A8C0");

  ASSERT_EQ(ns("route replace default dev cvsnk0"), 0);
  EXPECT_EQ(keyInNamespace(), "192.168.1.0/24") << "on-link default: subnet only";
}

TEST_F(NetworkKeyInNamespace, ARunningTunnelsRoutesDoNotChangeTheKey) {
  ASSERT_EQ(ns("route add default via 192.168.1.1 dev cvsnk0"), 0);
  // What a tunnel installs: its device, and every unmarked socket routed there.
  ASSERT_EQ(ns("link add cvsnk2 type veth peer name cvsnk3"), 0);
  ASSERT_EQ(ns("addr add 172.19.0.1/30 dev cvsnk2"), 0);
  ASSERT_EQ(ns("link set cvsnk2 up"), 0);
  ASSERT_EQ(ns("route add default dev cvsnk2 table 2022"), 0);
  ASSERT_EQ(ns("rule add not fwmark 0x5163 lookup 2022 priority 9000"), 0);
  EXPECT_EQ(keyInNamespace(), "192.168.1.0/24@cvsnk0/0101A8C0");

  // The network underneath moves to another gateway while the tunnel runs.
  ASSERT_EQ(ns("route replace default via 192.168.1.254 dev cvsnk0"), 0);
  EXPECT_EQ(keyInNamespace(), "192.168.1.0/24@cvsnk0/FE01A8C0");
}

}  // namespace
}  // namespace corvane
