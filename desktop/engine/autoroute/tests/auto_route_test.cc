/*
 * Exercises AutoRoute in a private network namespace with the TUN device cvp0 and a veth uplink
 * holding both default routes. Every check asks the kernel, through ip route get, which device a
 * lookup would use, so it tests the rules and routes as the kernel reads them. After removal, the
 * rule and table 2022 listings must equal a baseline taken before install.
 */
#include "engine/autoroute/auto_route_linux.h"

#include <net/if.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "engine/stack/tests/netns_fixture.h"

namespace corvane::engine::autoroute {
namespace {

using stack::testing::createTun;
using stack::testing::enterPrivateNetns;
using stack::testing::shell;

// What command prints on standard output and standard error.
std::string output(const std::string& command) {
  std::string out;
  // The brace group lets 2>&1 cover the whole command, so error text lands in the result too.
  FILE* p = ::popen(("{ " + command + "; } 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// The device a lookup picks, or the lookup's error text.
std::string routeDevice(const std::string& args) {
  // A leading "-6 " selects ip -6 and is cut off; rfind at position 0 tests for that prefix.
  // Without a " dev " word, as for an unreachable lookup, the whole output is returned, so a
  // failed check prints the kernel's message.
  bool v6 = args.rfind("-6 ", 0) == 0;
  std::string out = output(std::string(v6 ? "ip -6" : "ip") + " route get " + args.substr(v6 ? 3 : 0));
  size_t dev = out.find(" dev ");
  if (dev == std::string::npos) return out;
  size_t end = out.find(' ', dev + 5);
  return out.substr(dev + 5, end - dev - 5);
}

AddressPrefix prefix(const std::string& text) {
  size_t slash = text.find('/');
  return {asio::ip::make_address(text.substr(0, slash)), std::stoi(text.substr(slash + 1))};
}

// The "uplink" is one end of a veth pair with default routes, standing for the
// machine's real network; the TUN device is cvp0.
class AutoRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    enterPrivateNetns();
    tunFd_ = createTun();
    ASSERT_GE(tunFd_, 0);
    // Both default routes go through the uplink, so any lookup that leaves the engine's table ends
    // on cvp-up. nodad makes the IPv6 address usable at once.
    ASSERT_TRUE(shell("ip link add cvp-up type veth peer name cvp-up-peer"
                      " && ip link set cvp-up up && ip link set cvp-up-peer up"
                      " && ip addr add 192.0.2.1/24 dev cvp-up"
                      " && ip -6 addr add 2001:db8:1::1/64 dev cvp-up nodad"
                      " && ip route add default via 192.0.2.2"
                      " && ip -6 route add default via 2001:db8:1::2"));
    ASSERT_TRUE(shell("sysctl -qw net.ipv4.ip_forward=1"));
    // The baseline is read before any install, so clean() means the engine left no rule and no
    // table 2022 route behind.
    baseline_ = policy();
    settings_.interfaceName = "cvp0";
    settings_.interfaceIndex = static_cast<int>(::if_nametoindex("cvp0"));
    settings_.addresses = {prefix("172.19.0.1/30"), prefix("fdfe:dcba:9876::1/126")};
  }
  void TearDown() override {
    shell("ip link del cvp-up");
    if (tunFd_ >= 0) ::close(tunFd_);
  }

  static std::string policy() {
    // A table that never held a route reads as missing, one emptied again as empty.
    return output("ip rule; ip -6 rule; ip route show table 2022 2>/dev/null;"
                  " ip -6 route show table 2022 2>/dev/null");
  }
  bool clean() const { return policy() == baseline_; }

  int tunFd_ = -1;
  AutoRouteSettings settings_;
  std::string baseline_;
};

TEST_F(AutoRouteTest, CapturesTrafficAndKeepsBypassesOut) {
  settings_.bypassMark = 0x5163;
  auto route = AutoRoute::install(settings_);
  ASSERT_TRUE(route) << route.error().text;
  struct Case {
    std::string lookup;
    std::string device;
    std::string why;
  };
  // The uplink's subnet stays outside because the main lookup at P+2 suppresses only prefix length
  // 0: the connected /24 still matches there while the default route does not. DNS is left out of
  // that lookup and falls to the P+3 rules. Mark 0x5163 matches the bypass rule, which jumps past
  // the block.
  for (const Case& c : std::vector<Case>{
           {"203.0.113.10", "cvp0", "remote traffic goes to the device"},
           {"-6 2001:db8:2::10", "cvp0", "IPv6 as well"},
           {"192.0.2.77", "cvp-up", "the uplink's own subnet stays outside"},
           {"192.0.2.77 ipproto udp dport 53", "cvp0", "except DNS"},
           {"-6 2001:db8:1::77 ipproto udp dport 53", "cvp0", "IPv6 DNS too"},
           {"203.0.113.10 mark 0x5163", "cvp-up", "the engine's marked sockets bypass"},
           {"-6 2001:db8:2::10 mark 0x5163", "cvp-up", "on IPv6 too"},
           {"203.0.113.10 oif cvp-up", "cvp-up", "a socket bound to the uplink bypasses"},
           {"-6 2001:db8:2::10 oif cvp-up", "cvp-up", "on IPv6 too"},
           {"-6 2001:db8:2::10 from fdfe:dcba:9876::1", "cvp0", "the IPv6 device source stays captured"},
           {"203.0.113.10 from 172.19.0.1", "cvp0", "the device source stays captured"},
           {"203.0.113.10 from 192.0.2.9 iif cvp-up", "cvp0", "forwarded traffic is captured"},
       }) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(routeDevice(c.lookup), c.device) << c.lookup;
  }
  // After remove, the policy must match the baseline and remote traffic must use the uplink again.
  ASSERT_TRUE((*route)->remove());
  EXPECT_TRUE(clean()) << policy();
  EXPECT_EQ(routeDevice("203.0.113.10"), "cvp-up");
}

TEST_F(AutoRouteTest, RouteAddressAndExcludesShapeTheTable) {
  settings_.routeAddress = {prefix("203.0.113.0/24"), prefix("2001:db8:2::/48")};
  settings_.routeExcludeAddress = {prefix("203.0.113.128/25")};
  auto route = AutoRoute::install(settings_);
  ASSERT_TRUE(route) << route.error().text;
  // The exclude cuts the /24 down to its lower /25, the only IPv4 route in the table. proto 213 is
  // the engine's tag. The IPv6 /48 sits in the IPv6 table, which this command does not list.
  EXPECT_EQ(output("ip route show table 2022"), "203.0.113.0/25 dev cvp0 proto 213 scope link \n");
  for (auto [lookup, device] : std::vector<std::pair<std::string, std::string>>{
           {"203.0.113.10", "cvp0"},
           {"203.0.113.200", "cvp-up"},
           {"198.18.0.1", "cvp-up"},
           {"-6 2001:db8:2::10", "cvp0"},
           {"-6 2001:db8:3::10", "cvp-up"}}) {
    EXPECT_EQ(routeDevice(lookup), device) << lookup;
  }
}

TEST_F(AutoRouteTest, StrictRouteMakesFamilyWithoutAddressUnreachable) {
  // There is only an IPv4 device address, so with strictRoute the IPv6 family gets an unreachable
  // rule instead of the uplink.
  settings_.addresses = {prefix("172.19.0.1/30")};
  settings_.strictRoute = true;
  {
    // The inner scope ends route's life, so the destructor, not remove, does the cleanup checked
    // after the block.
    auto route = AutoRoute::install(settings_);
    ASSERT_TRUE(route) << route.error().text;
    EXPECT_EQ(routeDevice("203.0.113.10"), "cvp0");
    EXPECT_NE(output("ip -6 route get 2001:db8:2::10").find("unreachable"), std::string::npos);
  }
  EXPECT_TRUE(clean()) << "the destructor removes everything";
  EXPECT_EQ(routeDevice("-6 2001:db8:2::10"), "cvp-up");
}

TEST_F(AutoRouteTest, StrictRouteUnreachableFamilyCaughtTheEnginesMarkedSockets) {
  settings_.addresses = {prefix("172.19.0.1/30")};
  settings_.strictRoute = true;
  settings_.bypassMark = 0x5163;
  {
    auto route = AutoRoute::install(settings_);
    ASSERT_TRUE(route) << route.error().text;
    EXPECT_EQ(routeDevice("-6 2001:db8:2::10 mark 0x5163"), "cvp-up")
        << "the engine's own IPv6 sockets (a server, a nameserver) still go out";
    EXPECT_NE(output("ip -6 route get 2001:db8:2::10").find("unreachable"), std::string::npos)
        << "everything else of the family stays unreachable";
    // A mark one off from the bypass mark gets no exemption.
    EXPECT_NE(output("ip -6 route get 2001:db8:2::10 mark 0x5164").find("unreachable"), std::string::npos);
    EXPECT_EQ(routeDevice("203.0.113.10"), "cvp0");
    EXPECT_EQ(routeDevice("203.0.113.10 mark 0x5163"), "cvp-up");
  }
  EXPECT_TRUE(clean()) << "the destructor removes everything";
}

TEST_F(AutoRouteTest, LeftoversOfACrashedRunAreReplaced) {
  // The child installs and leaves through _exit, which runs no destructors, so its rules and
  // routes stay behind as a crashed run's would. Its exit status tells whether install worked.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A run that dies without cleaning up.
    auto route = AutoRoute::install(settings_);
    ::_exit(route ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string left = policy();
  ASSERT_NE(left.find("lookup 2022"), std::string::npos);

  auto route = AutoRoute::install(settings_);
  ASSERT_TRUE(route) << route.error().text;
  // Equal listings show the leftovers were deleted before the same plan went in, not added beside
  // them.
  EXPECT_EQ(policy(), left)
      << "the same rules once, not twice";
  ASSERT_TRUE((*route)->remove());
  EXPECT_TRUE(clean());
}

TEST_F(AutoRouteTest, LeftoversOfAnotherTableAndPriorityGoToo) {
  AutoRouteSettings earlier = settings_;
  // A different table and priority show that leftovers are found by the protocol tag alone.
  earlier.table = 3033;
  earlier.rulePriority = 7000;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto route = AutoRoute::install(earlier);
    ::_exit(route ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_NE(output("ip rule show").find("lookup 3033"), std::string::npos);

  auto route = AutoRoute::install(settings_);
  ASSERT_TRUE(route) << route.error().text;
  EXPECT_EQ(output("ip rule show").find("lookup 3033"), std::string::npos);
  EXPECT_EQ(output("ip route show table 3033 2>/dev/null"), "");
  ASSERT_TRUE((*route)->remove());
  EXPECT_TRUE(clean()) << policy();
}

}  // namespace
}  // namespace corvane::engine::autoroute
