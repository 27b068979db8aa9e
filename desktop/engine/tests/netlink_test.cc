// The default-route lookup behind auto_detect_interface.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include "engine/tests/netns_fixture.h"
#include "engine/tun/netlink_linux.h"

namespace corvane::engine {
namespace {

using testing::EnterNetNs;
using testing::NetNs;

// The test builds its own namespace, so flushing the main table and adding default routes never
// touches the host. The veth pair gives two interfaces, cvrta and cvrtb, whose indexes the lookup
// can return.
TEST(RouteNetlink, DefaultRouteInterfaceFollowsTheMainTable) {
  NetNs ns("cvrt");
  // A netlink socket belongs to the namespace of the thread that creates it, so the thread enters
  // the namespace before RouteNetlink::open runs.
  EnterNetNs inside(ns);
  ASSERT_EQ(ns.run("ip link add cvrta type veth peer name cvrtb"), 0);
  ASSERT_EQ(ns.run("ip link set cvrta up"), 0);
  ASSERT_EQ(ns.run("ip link set cvrtb up"), 0);
  int a = static_cast<int>(::if_nametoindex("cvrta"));
  int b = static_cast<int>(::if_nametoindex("cvrtb"));
  ASSERT_GT(a, 0);
  auto nl = RouteNetlink::open();
  ASSERT_TRUE(nl.ok()) << nl.error().text;

  // A fresh namespace has no default route, so the lookup must fail with this exact text before
  // any case adds one.
  auto none = nl->defaultRouteInterface(AF_INET);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "no default route");

  struct Case {
    const char* name;
    std::string routes;  // "ip route" commands run before the lookup
    int want;
  };
  for (const Case& c : {
           Case{"single", "ip route replace default dev cvrtb", b},
           Case{"lowest metric", "ip route replace default dev cvrtb metric 20 && ip route add default dev cvrta metric 10", a},
           Case{"multipath", "ip route replace default nexthop dev cvrtb nexthop dev cvrta", b},
           Case{"other tables do not count",
                "ip route replace default dev cvrtb; ip route add default dev cvrta table 100", b},
       }) {
    // Each case starts from an empty main table, so no route left by the previous case can decide
    // the result. sh -c lets a case chain several ip commands with && or ;. For "lowest metric",
    // cvrta at metric 10 must beat cvrtb at metric 20. For "multipath", the first nexthop, cvrtb,
    // is expected. For the last case, the route in table 100 is ignored.
    ASSERT_EQ(ns.run("sh -c 'ip route flush table main; " + c.routes + "'"), 0) << c.name;
    auto got = nl->defaultRouteInterface(AF_INET);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::engine
