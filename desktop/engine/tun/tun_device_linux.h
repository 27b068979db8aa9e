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

struct TunSettings {
  // Interface name; empty lets the kernel pick the first free "tunN".
  std::string name;
  // Every address the device gets, IPv4 and IPv6.
  std::vector<InterfaceAddress> addresses;
  uint32_t mtu = 65535;
};

class TunDevice {
 public:
  // Creates the interface (IFF_TUN | IFF_NO_PI), down and without addresses.
  static Result<TunDevice> create(std::string_view name);

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  int index() const { return index_; }
  // Closes the descriptor, which removes the interface.
  void close() { fd_.reset(); }

 private:
  TunDevice(UniqueFd fd, std::string name, int index)
      : fd_(std::move(fd)), name_(std::move(name)), index_(index) {}

  UniqueFd fd_;
  std::string name_;
  int index_ = 0;
};

// Creates the device, gives it its addresses and MTU and sets it up.
Result<TunDevice> bringUpTun(const TunSettings& settings);

}  // namespace corvane::engine
