/*
 * Removes what a killed engine left in the kernel over one rtnetlink socket: first the engine's
 * tagged entries, then the link carrying the kill switch's interface name.
 */
#include "corvaned/leftovers_linux.h"

#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <string>

#include "corvaned/killswitch.h"
#include "engine/autoroute/auto_route_linux.h"
#include "engine/autoroute/rtnetlink_linux.h"

namespace corvane {

Status removeEngineLeftovers() {
  namespace ar = engine::autoroute;
  auto nl = ar::RtNetlink::open();
  if (!nl) return nl.error();
  // A failure here returns before the device deletion is tried.
  if (auto s = ar::removeEngineRoutes(*nl); !s) return s;
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  ar::NetlinkMessage del(RTM_DELLINK, 0, link);
  del.addString(IFLA_IFNAME, std::string(kKillSwitchTun));
  return nl->request(del, "delete link " + std::string(kKillSwitchTun), ENODEV);
}

}  // namespace corvane
