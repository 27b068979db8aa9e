// An address with its prefix length as the kernel takes it for an interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/socket.h>

namespace corvane::engine {

struct InterfaceAddress {
  int family = 0;                  // AF_INET or AF_INET6
  std::array<uint8_t, 16> addr{};  // network order; AF_INET uses the first 4 bytes
  uint8_t prefixLen = 0;

  size_t addrLen() const { return family == AF_INET6 ? 16 : 4; }
  // "172.19.0.1/30"
  std::string text() const;
};

}  // namespace corvane::engine
