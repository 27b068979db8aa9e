#include "engine/tun/tun_device_linux.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "engine/tun/netlink_linux.h"

namespace corvane::engine {
namespace {

// The offloads the kernel takes of those wanted, 0 when it takes none.
uint32_t negotiateOffloads(int fd, uint32_t wanted) {
  int headerSize = 10;  // struct virtio_net_hdr, the legacy layout
  if (::ioctl(fd, TUNSETVNETHDRSZ, &headerSize) < 0) return 0;
  // An unknown flag fails the whole call, so the newer UDP ones go first.
  for (uint32_t flags : {wanted, wanted & ~(kTunOffloadUso4 | kTunOffloadUso6)}) {
    if (flags != 0 && ::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(flags)) == 0) {
      return flags;
    }
  }
  return 0;
}

}  // namespace

Result<TunDevice> TunDevice::create(std::string_view name, uint32_t offloads) {
  if (name.size() >= IFNAMSIZ) return Error{"interface name too long: " + std::string(name)};
  std::string label = name.empty() ? "tun" : std::string(name);

  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return errnoError("open /dev/net/tun", errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offloads != 0 ? IFF_VNET_HDR : 0);
  // A "%d" in the name makes the kernel pick the first free number.
  std::string requested = name.empty() ? "tun%d" : std::string(name);
  std::memcpy(ifr.ifr_name, requested.data(), requested.size());
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return errnoError("create tun " + label, errno);

  uint32_t taken = offloads != 0 ? negotiateOffloads(fd.get(), offloads) : 0;
  if (offloads != 0 && taken == 0) {
    // Headers without offloads would only cost; closing the descriptor
    // removes the device, so the name is free for a plain one.
    fd.reset();
    return create(name, 0);
  }
  std::string actual(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  int index = static_cast<int>(::if_nametoindex(actual.c_str()));
  if (index == 0) return errnoError("find tun " + actual, errno);
  return TunDevice(std::move(fd), std::move(actual), index, taken);
}

Result<TunDevice> bringUpTun(const TunSettings& settings) {
  auto dev = TunDevice::create(settings.name, settings.offloads);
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
