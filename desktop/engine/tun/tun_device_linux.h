// The TUN device: an open /dev/net/tun descriptor and the interface the kernel
// made for it. The device is not persistent, so it disappears with the
// descriptor; whoever reads and writes packets takes fd() from here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/tun/interface_address.h"
#include "engine/tun/unique_fd.h"

namespace corvane::engine {

// TUN_F_* offloads: checksums left to finish, TCP super-packets (with ECN),
// UDP super-packets. Kernels before 6.2 lack the UDP ones.
inline constexpr uint32_t kTunOffloadChecksum = 0x01, kTunOffloadTso4 = 0x02,
                          kTunOffloadTso6 = 0x04, kTunOffloadTsoEcn = 0x08,
                          kTunOffloadUso4 = 0x20, kTunOffloadUso6 = 0x40;
inline constexpr uint32_t kTunOffloadsWanted = kTunOffloadChecksum | kTunOffloadTso4 |
                                               kTunOffloadTso6 | kTunOffloadTsoEcn |
                                               kTunOffloadUso4 | kTunOffloadUso6;

struct TunSettings {
  // Interface name; empty lets the kernel pick the first free "tunN".
  std::string name;
  // Every address the device gets, IPv4 and IPv6.
  std::vector<InterfaceAddress> addresses;
  uint32_t mtu = 65535;
  // TUN_F_* offloads to ask for; 0 opens the device without virtio-net headers.
  uint32_t offloads = kTunOffloadsWanted;
};

class TunDevice {
 public:
  // Creates the interface (IFF_TUN | IFF_NO_PI), down and without addresses.
  // With offloads it asks for virtio-net headers (IFF_VNET_HDR) and those
  // offloads, then for them without the UDP ones; a kernel that takes
  // neither gets a plain device again.
  static Result<TunDevice> create(std::string_view name, uint32_t offloads = kTunOffloadsWanted);

  int fd() const { return fd_.get(); }
  // Whether every packet read and written carries a struct virtio_net_hdr.
  bool vnetHeader() const { return offloads_ != 0; }
  // The TUN_F_* offloads the kernel took, 0 for a plain device.
  uint32_t offloads() const { return offloads_; }
  const std::string& name() const { return name_; }
  int index() const { return index_; }
  // Closes the descriptor, which removes the interface.
  void close() { fd_.reset(); }

 private:
  TunDevice(UniqueFd fd, std::string name, int index, uint32_t offloads)
      : fd_(std::move(fd)), name_(std::move(name)), index_(index), offloads_(offloads) {}

  UniqueFd fd_;
  std::string name_;
  int index_ = 0;
  uint32_t offloads_ = 0;
};

// Creates the device, gives it its addresses and MTU and sets it up.
Result<TunDevice> bringUpTun(const TunSettings& settings);

}  // namespace corvane::engine
