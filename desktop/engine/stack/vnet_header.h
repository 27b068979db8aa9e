// The virtio-net header that a TUN device opened with IFF_VNET_HDR puts in
// front of every packet: whether the transport checksum is still to be
// finished (NEEDS_CSUM: the field holds only the pseudo-header sum) and, for a
// GSO super-packet, how the kernel is to cut it into segments. The device uses
// the legacy layout in host byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace corvane::engine::stack {

struct VnetHeader {
  static constexpr size_t kSize = 10;  // struct virtio_net_hdr
  static constexpr uint8_t kNeedsChecksum = 1, kDataValid = 2;
  // gsoType values; kGsoEcn may be or-ed into the TCP ones.
  static constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4, kGsoUdpL4 = 5,
                           kGsoEcn = 0x80;

  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t headerLength = 0;    // bytes of headers in front of each segment's payload
  uint16_t gsoSize = 0;         // payload bytes per segment
  uint16_t checksumStart = 0;   // where the device starts summing, from the IP header
  uint16_t checksumOffset = 0;  // where the sum goes, from checksumStart

  bool needsChecksum() const { return (flags & kNeedsChecksum) != 0; }
  bool isGso() const { return gsoType != kGsoNone; }

  // bytes must hold kSize bytes.
  static VnetHeader load(std::span<const uint8_t> bytes) {
    VnetHeader h;
    h.flags = bytes[0];
    h.gsoType = bytes[1];
    std::memcpy(&h.headerLength, bytes.data() + 2, 2);
    std::memcpy(&h.gsoSize, bytes.data() + 4, 2);
    std::memcpy(&h.checksumStart, bytes.data() + 6, 2);
    std::memcpy(&h.checksumOffset, bytes.data() + 8, 2);
    return h;
  }
  void store(std::span<uint8_t> bytes) const {
    bytes[0] = flags;
    bytes[1] = gsoType;
    std::memcpy(bytes.data() + 2, &headerLength, 2);
    std::memcpy(bytes.data() + 4, &gsoSize, 2);
    std::memcpy(bytes.data() + 6, &checksumStart, 2);
    std::memcpy(bytes.data() + 8, &checksumOffset, 2);
  }
};

}  // namespace corvane::engine::stack
