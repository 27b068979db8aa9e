// Reading and writing the IP packets that cross the TUN device: IPv4 and IPv6
// with TCP, UDP, ICMP and ICMPv6 on top. The parser validates every length and
// checksum; anything it cannot vouch for (truncated, fragmented, unknown
// protocol, bad checksum, an offload header that does not fit the packet) is
// refused with a reason and the caller drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/ip/address.hpp>

#include "common/result.h"
#include "engine/stack/vnet_header.h"

namespace corvane::engine::stack {

enum class IpProtocol : uint8_t { icmp = 1, tcp = 6, udp = 17, icmpv6 = 58 };

namespace tcpflag {
inline constexpr uint8_t fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, ack = 0x10;
}

struct Endpoint {
  asio::ip::address address;
  uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// A validated view of one packet: offsets into the buffer it was parsed from.
struct Packet {
  int version = 4;
  IpProtocol protocol = IpProtocol::tcp;
  Endpoint src;  // port: TCP/UDP source port, ICMP echo identifier
  Endpoint dst;  // port: TCP/UDP destination port, 0 for ICMP
  size_t transportOffset = 0;  // after the IP header and any IPv6 extension headers
  size_t payloadOffset = 0;    // after the TCP/UDP/ICMP header
  size_t size = 0;             // end of the packet; later buffer bytes are padding
  uint8_t tcpFlags = 0;
  uint32_t tcpSeq = 0;
  uint8_t icmpType = 0;
  uint8_t icmpCode = 0;
  // The transport checksum field holds only the pseudo-header sum; the
  // kernel finishes it (VIRTIO_NET_HDR_F_NEEDS_CSUM).
  bool partialChecksum = false;
  // A GSO super-packet: payload bytes per segment (UDP datagram), else 0.
  uint16_t gsoSize = 0;

  bool isIcmp() const { return protocol == IpProtocol::icmp || protocol == IpProtocol::icmpv6; }
  bool isEchoRequest() const;
  size_t payloadSize() const { return size - payloadOffset; }
};

// The error text names why the packet was refused, e.g. "bad TCP checksum".
// vnet is the virtio-net header the packet came with from a device that
// has them. A packet whose checksum is left to the kernel cannot have it
// verified; instead its header must point at the transport checksum field
// and that field must hold the pseudo-header sum of the packet as it
// stands, which catches the damaged addresses and lengths a full check would.
Result<Packet> parsePacket(std::span<const uint8_t> buf, const VnetHeader& vnet = {});

// Rewrites the addresses and ports of a parsed TCP or UDP packet in place and
// patches the IPv4 header and transport checksums incrementally; a partial
// checksum takes only the address change (ports are not in the pseudo
// header). The new addresses must be of the packet's own family.
void rewriteEndpoints(std::span<uint8_t> buf, Packet& packet, const Endpoint& src,
                      const Endpoint& dst);

// Turns a parsed echo request (ICMP type 8 or ICMPv6 type 128) into its echo
// reply in place: addresses swapped, type changed, checksum patched.
void makeEchoReply(std::span<uint8_t> buf, Packet& packet);

// Appends a whole UDP packet (IP header, UDP header, payload) to out. src and
// dst must be of one family; the payload must fit in one IP packet.
void writeUdpPacket(std::vector<uint8_t>& out, const Endpoint& src, const Endpoint& dst,
                    std::span<const uint8_t> payload);

// Appends a bare TCP reset (no ACK, no options) from src to dst with sequence
// number seq; of one family.
void writeTcpReset(std::vector<uint8_t>& out, const Endpoint& src, const Endpoint& dst,
                   uint32_t seq);

// Appends an ICMP "port unreachable" (ICMPv6 type 1 code 4) for a parsed
// packet, from its destination back to its source, quoting as much of it as
// the error may carry (576 bytes in all for IPv4, 1280 for IPv6).
void writePortUnreachable(std::vector<uint8_t>& out, std::span<const uint8_t> original,
                          const Packet& packet);

}  // namespace corvane::engine::stack
