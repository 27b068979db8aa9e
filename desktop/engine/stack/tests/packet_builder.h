// Builds well-formed test packets byte by byte, so tests can break exactly one
// field of an otherwise valid packet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/stack/checksum.h"
#include "engine/stack/packet.h"

namespace corvane::engine::stack::testing {

inline asio::ip::address ip(const std::string& text) { return asio::ip::make_address(text); }

inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

struct PacketSpec {
  Endpoint src;
  Endpoint dst;
  uint8_t protocol = 6;
  std::vector<uint8_t> transport;             // transport header and payload, checksum zero
  std::vector<uint8_t> ipv6Extensions;        // raw extension headers, already chained
  uint8_t firstNextHeader = 0;                // next header of the IPv6 base header when extensions are given
  size_t checksumAt = SIZE_MAX;               // where the transport checksum goes; SIZE_MAX = none
  bool pseudoHeader = true;                   // ICMPv4 has none
};

// Lays out the IP header in front of spec.transport and fills every checksum.
inline std::vector<uint8_t> build(const PacketSpec& spec) {
  bool v4 = spec.src.address.is_v4();
  size_t header = v4 ? 20 : 40 + spec.ipv6Extensions.size();
  std::vector<uint8_t> b(header, 0);
  b.insert(b.end(), spec.transport.begin(), spec.transport.end());
  std::vector<uint8_t> addrs;
  if (v4) {
    auto s = spec.src.address.to_v4().to_bytes(), d = spec.dst.address.to_v4().to_bytes();
    addrs.insert(addrs.end(), s.begin(), s.end());
    addrs.insert(addrs.end(), d.begin(), d.end());
    b[0] = 0x45;
    put16(b, 2, static_cast<uint16_t>(b.size()));
    b[8] = 64;
    b[9] = spec.protocol;
    std::copy(addrs.begin(), addrs.end(), b.begin() + 12);
    put16(b, 10, internetChecksum(std::span<const uint8_t>(b).first(20)));
  } else {
    auto s = spec.src.address.to_v6().to_bytes(), d = spec.dst.address.to_v6().to_bytes();
    addrs.insert(addrs.end(), s.begin(), s.end());
    addrs.insert(addrs.end(), d.begin(), d.end());
    b[0] = 0x60;
    put16(b, 4, static_cast<uint16_t>(b.size() - 40));
    b[6] = spec.ipv6Extensions.empty() ? spec.protocol : spec.firstNextHeader;
    b[7] = 64;
    std::copy(addrs.begin(), addrs.end(), b.begin() + 8);
    std::copy(spec.ipv6Extensions.begin(), spec.ipv6Extensions.end(), b.begin() + 40);
  }
  if (spec.checksumAt != SIZE_MAX) {
    ChecksumSum sum;
    if (spec.pseudoHeader) {
      sum.add(addrs);
      sum.addWord(static_cast<uint16_t>(spec.transport.size() >> 16));
      sum.addWord(static_cast<uint16_t>(spec.transport.size()));
      sum.addWord(spec.protocol);
    }
    sum.add(spec.transport);
    put16(b, header + spec.checksumAt, sum.finish());
  }
  return b;
}

inline std::vector<uint8_t> tcpPacket(Endpoint src, Endpoint dst, uint8_t flags,
                                      std::vector<uint8_t> payload = {}, size_t optionWords = 0) {
  std::vector<uint8_t> t(20 + 4 * optionWords, 0);
  put16(t, 0, src.port);
  put16(t, 2, dst.port);
  t[12] = static_cast<uint8_t>((5 + optionWords) << 4);
  t[13] = flags;
  put16(t, 14, 65535);
  for (size_t i = 20; i < t.size(); ++i) t[i] = 1;  // NOP options
  t.insert(t.end(), payload.begin(), payload.end());
  return build({src, dst, 6, t, {}, 0, 16});
}

inline std::vector<uint8_t> udpPacket(Endpoint src, Endpoint dst, std::vector<uint8_t> payload) {
  std::vector<uint8_t> out;
  writeUdpPacket(out, src, dst, payload);
  return out;
}

inline std::vector<uint8_t> echoRequest(asio::ip::address src, asio::ip::address dst,
                                        uint16_t id, std::vector<uint8_t> payload) {
  bool v4 = src.is_v4();
  std::vector<uint8_t> t(8, 0);
  t[0] = v4 ? 8 : 128;
  put16(t, 4, id);
  put16(t, 6, 1);
  t.insert(t.end(), payload.begin(), payload.end());
  return build({{src, 0}, {dst, 0}, static_cast<uint8_t>(v4 ? 1 : 58), t, {}, 0, 2, !v4});
}

// A packet as a device with offloads hands it over: the transport checksum
// field holds only the pseudo-header sum, and the header says where the
// kernel is to finish it (and how to cut the packet when gsoType is set).
struct Offloaded {
  std::vector<uint8_t> packet;
  VnetHeader header;
};

inline Offloaded offloaded(std::vector<uint8_t> packet, uint8_t gsoType = VnetHeader::kGsoNone,
                           uint16_t gsoSize = 0) {
  bool v4 = (packet[0] >> 4) == 4;
  size_t at = v4 ? 20 : 40;
  uint8_t protocol = v4 ? packet[9] : packet[6];
  size_t field = protocol == 6 ? 16 : 6;
  size_t length = v4 ? (packet[2] << 8 | packet[3]) - at : (packet[4] << 8 | packet[5]);
  ChecksumSum sum;
  sum.add(std::span<const uint8_t>(packet).subspan(v4 ? 12 : 8, v4 ? 8 : 32));
  sum.addWord(static_cast<uint16_t>(length));
  sum.addWord(protocol);
  put16(packet, at + field, static_cast<uint16_t>(~sum.finish()));
  Offloaded out{std::move(packet), {}};
  out.header.flags = VnetHeader::kNeedsChecksum;
  out.header.gsoType = gsoType;
  out.header.gsoSize = gsoSize;
  out.header.headerLength = static_cast<uint16_t>(at + (protocol == 6 ? 20 : 8));
  out.header.checksumStart = static_cast<uint16_t>(at);
  out.header.checksumOffset = static_cast<uint16_t>(field);
  return out;
}

// What the kernel does with a partial checksum: sums from checksumStart to
// the end, the pseudo-header sum in the field included, and stores the
// complement.
inline std::vector<uint8_t> finishChecksum(const Offloaded& o) {
  std::vector<uint8_t> b = o.packet;
  ChecksumSum sum;
  sum.add(std::span<const uint8_t>(b).subspan(o.header.checksumStart));
  put16(b, o.header.checksumStart + o.header.checksumOffset, sum.finish());
  return b;
}

}  // namespace corvane::engine::stack::testing
