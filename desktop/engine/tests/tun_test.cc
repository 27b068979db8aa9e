// The TUN inbound: the device comes up as configured and goes with close().
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/instance/instance.h"
#include "engine/tests/netns_fixture.h"
#include "engine/tests/test_options.h"
#include "engine/tun/tun_device_linux.h"

namespace corvane::engine {
namespace {

using testing::EnterNetNs;
using testing::NetNs;

// What `ip -j addr show dev <name>` says about one device; null if it is gone.
nlohmann::json linkInfo(const NetNs& ns, const std::string& name) {
  // The output is parsed with exceptions off, so output that is not JSON gives a discarded value
  // instead of a throw; that case and an empty array both count as the device being gone.
  std::string out = ns.output("ip -j addr show dev " + name);
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.empty()) return nullptr;
  return j[0];
}

std::vector<std::string> addresses(const nlohmann::json& link) {
  std::vector<std::string> out;
  for (const auto& a : link["addr_info"]) {
    if (a["scope"] == "link") continue;  // the kernel's own IPv6 link-local address
    out.push_back(a["local"].get<std::string>() + "/" + std::to_string(a["prefixlen"].get<int>()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Tun, StartBringsTheDeviceUpAndCloseRemovesIt) {
  NetNs ns("cvrt");
  // Entering ns makes the instance create its device in the same namespace that linkInfo queries.
  EnterNetNs inside(ns);
  auto opts = testing::options({testing::direct("direct")},
                               {testing::tun("cvrt0", {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}, 1400)});
  auto inst = Instance::create(opts, Context::background());
  ASSERT_TRUE(inst.ok()) << inst.error().text;
  auto started = (*inst)->start();
  ASSERT_TRUE(started.ok()) << started.error().text;

  auto link = linkInfo(ns, "cvrt0");
  ASSERT_FALSE(link.is_null());
  EXPECT_EQ(link["mtu"], 1400);
  auto flags = link["flags"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end());
  EXPECT_EQ(addresses(link),
            (std::vector<std::string>{"172.19.0.1/30", "fdfe:dcba:9876::1/126"}));

  EXPECT_TRUE((*inst)->close().ok());
  EXPECT_TRUE(linkInfo(ns, "cvrt0").is_null()) << "device left behind by close";
  // A second close, after the device is already gone, must still report success.
  EXPECT_TRUE((*inst)->close().ok());
}

TEST(Tun, WithoutANameTheKernelPicksTheFirstFreeTunN) {
  NetNs ns("cvrt");
  EnterNetNs inside(ns);
  // tun0 is taken first, so the unnamed device has to come out as tun1, the first free number, and
  // not a fixed name.
  ASSERT_EQ(ns.run("ip tuntap add dev tun0 mode tun"), 0);
  auto opts = testing::options({testing::direct("direct")}, {testing::tun("", {"172.19.0.1/30"})});
  auto inst = createInstance(opts, Context::background(), builtinOutbounds());
  ASSERT_TRUE(inst.ok()) << inst.error().text;
  ASSERT_TRUE((*inst)->start().ok());
  // The downcast to InstanceImpl gives access to the devices the instance opened.
  auto& impl = static_cast<InstanceImpl&>(**inst);
  ASSERT_EQ(impl.tunDevices().size(), 1u);
  EXPECT_EQ(impl.tunDevices()[0].name(), "tun1");
  // No mtu was passed to tun(), so the default 65535 is what the device should have.
  EXPECT_EQ(linkInfo(ns, "tun1")["mtu"], 65535);
  // The destructor closes too.
  inst->reset();
  EXPECT_TRUE(linkInfo(ns, "tun1").is_null());
}

TEST(Tun, ANameInUseFailsTheStartAndCloseCleansUp) {
  NetNs ns("cvrt");
  EnterNetNs inside(ns);
  // A veth already holds the name cvrt0, so the TUN create must fail with the invalid-argument
  // text checked below.
  ASSERT_EQ(ns.run("ip link add cvrt0 type veth peer name cvrt1"), 0);
  auto opts = testing::options({testing::direct("direct")}, {testing::tun("cvrt0", {"172.19.0.1/30"})});
  auto inst = Instance::create(opts, Context::background());
  ASSERT_TRUE(inst.ok());
  auto started = (*inst)->start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text, "create tun cvrt0: invalid argument");
  // close() after a failed start must still succeed, and it must leave the veth in place because
  // the instance never made it.
  EXPECT_TRUE((*inst)->close().ok());
  EXPECT_FALSE(linkInfo(ns, "cvrt0").is_null()) << "someone else's device was removed";
}

// The flags the kernel keeps for the device behind a descriptor.
short deviceFlags(int fd) {
  ifreq ifr{};
  // A failed TUNGETIFF yields 0, which the test then reads as a device without IFF_VNET_HDR.
  return ::ioctl(fd, TUNGETIFF, &ifr) == 0 ? ifr.ifr_flags : 0;
}

TEST(Tun, OffloadsComeWithHeadersAndARefusalLeavesAPlainDevice) {
  NetNs ns("tofrt");
  EnterNetNs inside(ns);
  constexpr uint32_t kBasic = kTunOffloadChecksum | kTunOffloadTso4 | kTunOffloadTso6;
  // No kernel knows this bit, so it refuses every offload call that has it.
  constexpr uint32_t kUnknown = 0x40000000;
  struct Case {
    std::string name;
    uint32_t asked;
    bool headers;
  };
  // headers is true exactly when the device should carry vnet headers; an offload set with the
  // unknown bit is refused, so that device falls back to plain, and asking for nothing gives plain
  // from the start.
  for (const Case& c : {Case{"wanted", kTunOffloadsWanted, true},
                        Case{"basic", kBasic, true},
                        Case{"refused", kTunOffloadsWanted | kUnknown, false},
                        Case{"none", 0, false}}) {
    SCOPED_TRACE(c.name);
    auto dev = TunDevice::create("tofrt0", c.asked);
    ASSERT_TRUE(dev.ok()) << dev.error().text;
    EXPECT_EQ(dev->vnetHeader(), c.headers);
    EXPECT_EQ((deviceFlags(dev->fd()) & IFF_VNET_HDR) != 0, c.headers);
    if (c.headers) {
      // Kernels before 6.2 drop only the UDP offloads.
      EXPECT_EQ(dev->offloads() & kBasic, kBasic);
      // The kernel may grant fewer offloads than were asked for, but never any that were not asked
      // for.
      EXPECT_EQ(dev->offloads() & ~c.asked, 0u);
    } else {
      EXPECT_EQ(dev->offloads(), 0u);
    }
    EXPECT_EQ(dev->name(), "tofrt0");
    EXPECT_FALSE(linkInfo(ns, "tofrt0").is_null());
    dev->close();
    // This also covers the refused case, where the device was opened a second time after the
    // offload call failed.
    EXPECT_TRUE(linkInfo(ns, "tofrt0").is_null()) << "a fallback left the first device behind";
  }
}

}  // namespace
}  // namespace corvane::engine
