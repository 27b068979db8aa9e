#include "engine/tun/tun_device_linux.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "engine/tun/netlink_linux.h"

namespace corvane::engine {

Result<TunDevice> TunDevice::create(std::string_view name) {
  if (name.size() >= IFNAMSIZ) return Error{"interface name too long: " + std::string(name)};
  std::string label = name.empty() ? "tun" : std::string(name);

  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return errnoError("open /dev/net/tun", errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // A "%d" in the name makes the kernel pick the first free number.
  std::string requested = name.empty() ? "tun%d" : std::string(name);
  std::memcpy(ifr.ifr_name, requested.data(), requested.size());
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return errnoError("create tun " + label, errno);

  std::string actual(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  int index = static_cast<int>(::if_nametoindex(actual.c_str()));
  if (index == 0) return errnoError("find tun " + actual, errno);
  return TunDevice(std::move(fd), std::move(actual), index);
}

Result<TunDevice> bringUpTun(const TunSettings& settings) {
  auto dev = TunDevice::create(settings.name);
  if (!dev) return dev.error();
  auto nl = RouteNetlink::open();
  if (!nl) return nl.error();
  std::string prefix = "configure tun " + dev->name();
  for (const auto& a : settings.addresses) {
    if (auto s = nl->addAddress(dev->index(), a); !s) return wrap(prefix, s.error());
  }
  if (auto s = nl->setLink(dev->index(), settings.mtu, true); !s) return wrap(prefix, s.error());
  return dev;
}

}  // namespace corvane::engine
