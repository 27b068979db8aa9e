// Splitting a UDP message into datagrams the peer accepts, and putting
// received fragments back together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/outbound/hysteria2/hysteria2_wire.h"

namespace corvane::engine::hysteria2 {

// Largest payload a reassembled message may have; bigger ones are dropped.
inline constexpr size_t kMaxReassembled = 4096;

// One datagram when header and payload fit maxDatagram, else fragments of
// consecutive payload slices under packetId (nonzero). Fails when even one
// byte of payload does not fit beside the header, or more than 255
// fragments would be needed.
Result<std::vector<std::vector<std::byte>>> splitUdpMessage(uint32_t sessionId, uint16_t packetId,
                                                            const std::string& address,
                                                            std::span<const std::byte> payload,
                                                            size_t maxDatagram);

// Collects the fragments of one session's packets. One packet is in progress
// at a time: a fragment of another packet id or count discards it.
class Reassembler {
 public:
  struct Packet {
    std::string address;
    std::vector<std::byte> payload;
  };
  // The whole packet once message completes one, else nothing.
  std::optional<Packet> add(const UdpMessage& message);

 private:
  void reset();

  uint16_t packetId_ = 0;
  uint8_t count_ = 0;  // 0: nothing in progress
  uint8_t received_ = 0;
  size_t bytes_ = 0;
  std::string address_;
  std::array<std::vector<std::byte>, 255> parts_;
};

}  // namespace corvane::engine::hysteria2
