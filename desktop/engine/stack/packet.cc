/*
 * Parses and builds the IPv4 and IPv6 packets of a TUN device, with TCP, UDP, ICMP and ICMPv6 on
 * top. parsePacket reads the IP layer first, then checks any virtio-net offload header against it,
 * then hands off to one transport parser, which fills a Packet of offsets into the caller's
 * buffer. rewriteEndpoints and makeEchoReply edit such a parsed buffer in place and patch its
 * checksums incrementally. The write functions append whole new packets to a vector, each building
 * its IP header through writeIpHeader before filling in its transport checksum.
 */
#include "engine/stack/packet.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/stack/checksum.h"

namespace corvane::engine::stack {
namespace {

constexpr size_t kIpv4HeaderSize = 20;
constexpr size_t kIpv6HeaderSize = 40;
constexpr size_t kUdpHeaderSize = 8;
constexpr size_t kIcmpHeaderSize = 8;
constexpr uint8_t kIcmpEchoRequest = 8, kIcmpEchoReply = 0;
constexpr uint8_t kIcmpv6EchoRequest = 128, kIcmpv6EchoReply = 129;
// A chain longer than this is not traffic any local program sends.
constexpr int kMaxExtensionHeaders = 8;

// Big-endian read: the bytes 0x12 0x34 give 0x1234. The caller must have checked that at + 1 is in
// range.
uint16_t load16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

void store16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Reads 4 bytes for version 4 and 16 otherwise, with no bounds check; the IP header parsers have
// already proved the header is long enough.
asio::ip::address loadAddress(std::span<const uint8_t> b, size_t at, int version) {
  if (version == 4) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), b.data() + at, bytes.size());
    return asio::ip::address_v4(bytes);
  }
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), b.data() + at, bytes.size());
  return asio::ip::address_v6(bytes);
}

// The address bytes in network order: 4 or 16 of the returned array.
struct AddressBytes {
  // Holds either family in a fixed array, so building it needs no allocation.
  std::array<uint8_t, 16> bytes{};
  size_t size = 0;
  std::span<const uint8_t> span() const { return {bytes.data(), size}; }
};

AddressBytes addressBytes(const asio::ip::address& a) {
  AddressBytes out;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
    out.size = 4;
  } else {
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
    out.size = 16;
  }
  return out;
}

// Source and destination addresses are adjacent in both headers (12..20 in IPv4, 8..40 in IPv6),
// so a single subspan of twice the address size covers both.
size_t srcAddressOffset(int version) { return version == 4 ? 12 : 8; }
size_t dstAddressOffset(int version) { return version == 4 ? 16 : 24; }
size_t addressSize(int version) { return version == 4 ? 4 : 16; }

// Checksum over the pseudo-header and the transport segment [from, to).
uint16_t transportChecksum(std::span<const uint8_t> b, int version, uint8_t protocol, size_t from,
                           size_t to) {
  // The IPv4 pseudo-header puts a zero byte before the protocol, and IPv6 puts a 32-bit length and
  // three zero bytes before it. Adding the high length word and the protocol as whole words gives
  // the same sum for both families. Over a segment that includes a correct checksum field, the
  // result is 0.
  ChecksumSum sum;
  sum.add(b.subspan(srcAddressOffset(version), 2 * addressSize(version)));
  size_t length = to - from;
  sum.addWord(static_cast<uint16_t>(length >> 16));
  sum.addWord(static_cast<uint16_t>(length));
  sum.addWord(protocol);
  sum.add(b.subspan(from, length));
  return sum.finish();
}

// The pseudo-header sum alone, folded but not complemented: what a partial
// checksum field holds for a segment of this length.
uint16_t pseudoHeaderSum(std::span<const uint8_t> b, int version, uint8_t protocol,
                         size_t length) {
  ChecksumSum sum;
  sum.add(b.subspan(srcAddressOffset(version), 2 * addressSize(version)));
  sum.addWord(static_cast<uint16_t>(length >> 16));
  sum.addWord(static_cast<uint16_t>(length));
  sum.addWord(protocol);
  // finish() returns the complement, so inverting it gives back the folded sum that a partial
  // checksum field must hold.
  return static_cast<uint16_t>(~sum.finish());
}

// transportOffset is where the transport header starts. end is the packet length taken from the IP
// header, which may be shorter than the buffer.
struct IpLayer {
  int version = 4;
  uint8_t protocol = 0;
  size_t transportOffset = 0;
  size_t end = 0;
};

Result<IpLayer> parseIpv4(std::span<const uint8_t> b) {
  if (b.size() < kIpv4HeaderSize) return Error{"truncated IPv4 header"};
  // The IHL nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and options make it larger.
  size_t headerSize = static_cast<size_t>(b[0] & 0x0f) * 4;
  size_t total = load16(b, 2);
  if (headerSize < kIpv4HeaderSize) return Error{"bad IPv4 header length"};
  if (total < headerSize || total > b.size()) return Error{"bad IPv4 total length"};
  // Summing a header that contains its own correct checksum yields 0.
  if (internetChecksum(b.first(headerSize)) != 0) return Error{"bad IPv4 header checksum"};
  uint16_t fragment = load16(b, 6);
  // 0x2000 is the more-fragments bit and 0x1fff the fragment offset. A first fragment has only the
  // first set, and a later fragment has the offset. The don't-fragment bit 0x4000 is allowed
  // through.
  if ((fragment & 0x2000) != 0 || (fragment & 0x1fff) != 0) return Error{"IPv4 fragment"};
  return IpLayer{4, b[9], headerSize, total};
}

Result<IpLayer> parseIpv6(std::span<const uint8_t> b) {
  if (b.size() < kIpv6HeaderSize) return Error{"truncated IPv6 header"};
  // The payload length excludes the fixed 40-byte header.
  size_t total = kIpv6HeaderSize + load16(b, 4);
  if (total > b.size()) return Error{"bad IPv6 payload length"};
  uint8_t next = b[6];
  size_t at = kIpv6HeaderSize;
  for (int i = 0;; ++i) {
    // Hop-by-hop, routing and destination options share one length layout.
    if (next != 0 && next != 43 && next != 60) break;
    // This check runs only once a ninth extension header is found, so a chain of exactly
    // kMaxExtensionHeaders is accepted.
    if (i == kMaxExtensionHeaders) return Error{"too many IPv6 extension headers"};
    if (total - at < 8) return Error{"truncated IPv6 extension header"};
    // The length byte counts 8-byte units beyond the first: 0 gives 8 bytes, and 2 gives 24.
    size_t length = (static_cast<size_t>(b[at + 1]) + 1) * 8;
    if (total - at < length) return Error{"truncated IPv6 extension header"};
    next = b[at];
    at += length;
  }
  // A fragment header (44) ends the walk because it is not in the loop's set. The packet is
  // refused here rather than read as an unknown transport.
  if (next == 44) return Error{"IPv6 fragment"};
  return IpLayer{6, next, at, total};
}

Status parseTcp(std::span<const uint8_t> b, Packet& p) {
  size_t at = p.transportOffset;
  if (p.size - at < 20) return Error{"truncated TCP header"};
  // The data-offset nibble counts words: 0x50 gives 20 bytes, and 0xf0 gives 60.
  size_t headerSize = static_cast<size_t>(b[at + 12] >> 4) * 4;
  if (headerSize < 20 || headerSize > p.size - at) return Error{"bad TCP data offset"};
  // A partial checksum cannot be verified over the data, so its stored field is compared with the
  // pseudo-header sum for this segment length instead.
  bool valid = p.partialChecksum
                   ? load16(b, at + 16) == pseudoHeaderSum(b, p.version, 6, p.size - at)
                   : transportChecksum(b, p.version, 6, at, p.size) == 0;
  if (!valid) return Error{p.partialChecksum ? "bad TCP partial checksum" : "bad TCP checksum"};
  p.src.port = load16(b, at);
  p.dst.port = load16(b, at + 2);
  p.tcpFlags = b[at + 13];
  // The sequence number is assembled from two 16-bit reads: bytes 4..7 in network order.
  p.tcpSeq = static_cast<uint32_t>(load16(b, at + 4)) << 16 | load16(b, at + 6);
  p.payloadOffset = at + headerSize;
  return {};
}

Status parseUdp(std::span<const uint8_t> b, Packet& p) {
  size_t at = p.transportOffset;
  if (p.size - at < kUdpHeaderSize) return Error{"truncated UDP header"};
  size_t length = load16(b, at + 4);
  if (length < kUdpHeaderSize || length > p.size - at) return Error{"bad UDP length"};
  // Trimming p.size here makes every later step, including payloadSize and the full checksum,
  // ignore the trailing bytes.
  bool padded = p.size != at + length;
  p.size = at + length;  // bytes past the datagram are padding
  uint16_t stored = load16(b, at + 6);
  if (p.partialChecksum) {
    // The kernel would finish the sum over the padding too.
    if (padded) return Error{"bad UDP length"};
    if (stored != pseudoHeaderSum(b, p.version, 17, length)) {
      return Error{"bad UDP partial checksum"};
    }
  } else if (!(stored == 0 && p.version == 4) &&  // IPv4 allows "no checksum" (zero); IPv6 does not
             transportChecksum(b, p.version, 17, at, p.size) != 0) {
    return Error{"bad UDP checksum"};
  }
  p.src.port = load16(b, at);
  p.dst.port = load16(b, at + 2);
  p.payloadOffset = at + kUdpHeaderSize;
  return {};
}

Status parseIcmp(std::span<const uint8_t> b, Packet& p) {
  size_t at = p.transportOffset;
  if (p.size - at < kIcmpHeaderSize) return Error{"truncated ICMP header"};
  // The ICMPv4 checksum covers only the ICMP message. ICMPv6 adds an IPv6 pseudo-header, which is
  // why version 6 is passed directly: the caller admits ICMPv6 only in IPv6.
  bool valid = p.protocol == IpProtocol::icmp
                   ? internetChecksum(b.subspan(at, p.size - at)) == 0
                   : transportChecksum(b, 6, 58, at, p.size) == 0;
  if (!valid) return Error{"bad ICMP checksum"};
  p.icmpType = b[at];
  p.icmpCode = b[at + 1];
  // Storing the echo identifier as the source port lets callers key echo flows the way they key
  // TCP and UDP flows.
  p.src.port = load16(b, at + 4);  // echo identifier
  p.payloadOffset = at + kIcmpHeaderSize;
  return {};
}

// The header must describe this very packet: a GSO type of its family and
// transport, and a partial checksum exactly at its transport checksum field.
Status checkOffload(const VnetHeader& h, const IpLayer& ip, size_t size) {
  // Only the needs-checksum and data-valid flags may be set; any other bit refuses the packet.
  if ((h.flags & ~(VnetHeader::kNeedsChecksum | VnetHeader::kDataValid)) != 0) {
    return Error{"unknown virtio-net header flags"};
  }
  if (h.isGso()) {
    // The ECN bit is stripped before the TCP comparisons. The UDP case compares the unmasked type,
    // so ECN combined with UDP fails to fit.
    uint8_t type = h.gsoType & static_cast<uint8_t>(~VnetHeader::kGsoEcn);
    bool tcp = ip.protocol == 6;  // the ECN bit goes only with TCP
    bool fits = (type == VnetHeader::kGsoTcpV4 && ip.version == 4 && tcp) ||
                (type == VnetHeader::kGsoTcpV6 && ip.version == 6 && tcp) ||
                (h.gsoType == VnetHeader::kGsoUdpL4 && ip.protocol == 17);
    if (!fits) return Error{"GSO type does not fit the packet"};
    // A GSO packet must also leave its checksum to the kernel and give a non-zero segment size.
    if (!h.needsChecksum() || h.gsoSize == 0) return Error{"bad GSO header"};
  }
  if (h.needsChecksum()) {
    // The checksum field is 16 bytes into a TCP header and 6 into a UDP header. Any other protocol
    // gets 0, which refuses the offsets.
    size_t field = ip.protocol == 6 ? 16 : ip.protocol == 17 ? 6 : 0;
    if (field == 0 || h.checksumStart != ip.transportOffset || h.checksumOffset != field) {
      return Error{"bad partial checksum offsets"};
    }
  }
  if (h.headerLength > size) return Error{"bad virtio-net header length"};
  return {};
}

// Writes the IP header of b, a whole packet whose header bytes are zero, from
// src to dst with a hop limit of 64.
void writeIpHeader(std::span<uint8_t> b, int version, uint8_t protocol, const asio::ip::address& src,
                   const asio::ip::address& dst, bool dontFragment) {
  size_t ipHeader = version == 4 ? kIpv4HeaderSize : kIpv6HeaderSize;
  if (version == 4) {
    // 0x45 is version 4 with a 20-byte header, and 0x60 is version 6 with zero traffic class and
    // flow label. The other header bytes rely on the caller having zeroed them.
    b[0] = 0x45;
    // The IPv4 total length counts the header, while the IPv6 payload length does not; hence the
    // subtraction in the other branch.
    store16(b, 2, static_cast<uint16_t>(b.size()));
    if (dontFragment) store16(b, 6, 0x4000);
    b[8] = 64;
    b[9] = protocol;
  } else {
    b[0] = 0x60;
    store16(b, 4, static_cast<uint16_t>(b.size() - ipHeader));
    b[6] = protocol;
    b[7] = 64;
  }
  AddressBytes s = addressBytes(src), d = addressBytes(dst);
  std::copy(s.bytes.begin(), s.bytes.begin() + s.size, b.begin() + srcAddressOffset(version));
  std::copy(d.bytes.begin(), d.bytes.begin() + d.size, b.begin() + dstAddressOffset(version));
  // This runs after every other header byte is written and while the checksum field is still zero,
  // so the sum covers the finished header.
  if (version == 4) store16(b, 10, internetChecksum(b.first(ipHeader)));
}

}  // namespace

bool Packet::isEchoRequest() const {
  return (protocol == IpProtocol::icmp && icmpType == kIcmpEchoRequest && icmpCode == 0) ||
         (protocol == IpProtocol::icmpv6 && icmpType == kIcmpv6EchoRequest && icmpCode == 0);
}

Result<Packet> parsePacket(std::span<const uint8_t> buf, const VnetHeader& vnet) {
  if (buf.empty()) return Error{"empty packet"};
  // The version is the high nibble of the first byte.
  int version = buf[0] >> 4;
  Result<IpLayer> ip = version == 4   ? parseIpv4(buf)
                       : version == 6 ? parseIpv6(buf)
                                      : Result<IpLayer>(Error{"unknown IP version"});
  if (!ip) return ip.error();
  // The offload header is checked before any transport parsing, since the transport parsers rely
  // on it to choose partial or full checksum checks.
  if (Status st = checkOffload(vnet, *ip, buf.size()); !st) return st.error();
  Packet p;
  p.version = ip->version;
  p.transportOffset = ip->transportOffset;
  // The size comes from the IP length, so link padding in buf is excluded; parseUdp may shorten it
  // further.
  p.size = ip->end;
  p.partialChecksum = vnet.needsChecksum();
  p.gsoSize = vnet.isGso() ? vnet.gsoSize : 0;
  p.src.address = loadAddress(buf, srcAddressOffset(version), version);
  p.dst.address = loadAddress(buf, dstAddressOffset(version), version);
  Status transport;
  switch (ip->protocol) {
    case 6:
      p.protocol = IpProtocol::tcp;
      transport = parseTcp(buf, p);
      break;
    case 17:
      p.protocol = IpProtocol::udp;
      transport = parseUdp(buf, p);
      break;
    case 1:
      if (version != 4) return Error{"ICMP in IPv6"};
      p.protocol = IpProtocol::icmp;
      transport = parseIcmp(buf, p);
      break;
    case 58:
      if (version != 6) return Error{"ICMPv6 in IPv4"};
      p.protocol = IpProtocol::icmpv6;
      transport = parseIcmp(buf, p);
      break;
    default:
      return Error{"unknown transport protocol"};
  }
  if (!transport) return transport.error();
  return p;
}

void rewriteEndpoints(std::span<uint8_t> buf, Packet& p, const Endpoint& src,
                      const Endpoint& dst) {
  // This assumes TCP or UDP: the checksum field is at transport offset 16 for TCP and 6 for UDP.
  size_t checksumAt = p.transportOffset + (p.protocol == IpProtocol::tcp ? 16 : 6);
  // A partial checksum is a plain sum; the update arithmetic works on its complement.
  uint16_t transportSum = p.partialChecksum ? static_cast<uint16_t>(~load16(buf, checksumAt))
                                            : load16(buf, checksumAt);
  // A zero UDP checksum over IPv4 means "none" and stays so.
  bool patchTransport = p.partialChecksum || !(p.protocol == IpProtocol::udp && transportSum == 0);
  // Only IPv4 has a header checksum. For IPv6 this stays 0 and is never written.
  uint16_t ipv4Sum = p.version == 4 ? load16(buf, 10) : 0;

  auto replaceAddress = [&](size_t at, const asio::ip::address& to) {
    AddressBytes next = addressBytes(to);
    std::span<uint8_t> field = buf.subspan(at, next.size);
    // The sums are updated from the old field bytes before the copy overwrites them. Reversing the
    // order would compute the change from the new bytes to themselves.
    transportSum = updateChecksum(transportSum, field, next.span());
    // Addresses sit in both the IPv4 header and the pseudo-header, so both sums take the change.
    // Ports affect only the transport sum.
    if (p.version == 4) ipv4Sum = updateChecksum(ipv4Sum, field, next.span());
    std::copy(next.bytes.begin(), next.bytes.begin() + next.size, field.begin());
  };
  auto replacePort = [&](size_t at, uint16_t to) {
    // The kernel sums the ports itself when it finishes a partial checksum.
    if (!p.partialChecksum) transportSum = updateChecksum(transportSum, load16(buf, at), to);
    store16(buf, at, to);
  };
  replaceAddress(srcAddressOffset(p.version), src.address);
  replaceAddress(dstAddressOffset(p.version), dst.address);
  replacePort(p.transportOffset, src.port);
  replacePort(p.transportOffset + 2, dst.port);
  if (p.version == 4) store16(buf, 10, ipv4Sum);
  if (p.partialChecksum) {
    // The working value is inverted back into the plain sum that a partial field holds.
    store16(buf, checksumAt, static_cast<uint16_t>(~transportSum));
  } else if (patchTransport) {
    // One's-complement arithmetic can yield 0x0000 where UDP must send 0xffff.
    if (p.protocol == IpProtocol::udp && transportSum == 0) transportSum = 0xffff;
    store16(buf, checksumAt, transportSum);
  }
  p.src = src;
  p.dst = dst;
}

void makeEchoReply(std::span<uint8_t> buf, Packet& p) {
  // Swapping the two address ranges in the buffer, and in p, turns the request's destination into
  // the reply's source.
  size_t size = addressSize(p.version);
  std::swap_ranges(buf.begin() + srcAddressOffset(p.version),
                   buf.begin() + srcAddressOffset(p.version) + size,
                   buf.begin() + dstAddressOffset(p.version));
  std::swap(p.src.address, p.dst.address);
  size_t at = p.transportOffset;
  uint8_t replyType = p.version == 4 ? kIcmpEchoReply : kIcmpv6EchoReply;
  // The old type and code word is captured before the type byte changes, so the incremental update
  // sees both values. The code byte is left as it was: 0, as isEchoRequest requires.
  uint16_t oldWord = load16(buf, at);
  buf[at] = replyType;
  // The swap leaves the IPv4 header sum and the ICMPv6 pseudo-header sum as they were.
  store16(buf, at + 2, updateChecksum(load16(buf, at + 2), oldWord, load16(buf, at)));
  p.icmpType = replyType;
}

void writeUdpPacket(std::vector<uint8_t>& out, const Endpoint& src, const Endpoint& dst,
                    std::span<const uint8_t> payload) {
  int version = src.address.is_v4() ? 4 : 6;
  size_t ipHeader = version == 4 ? kIpv4HeaderSize : kIpv6HeaderSize;
  size_t udpLength = kUdpHeaderSize + payload.size();
  size_t start = out.size();
  // The span is taken only after the resize, because resize may move the vector's storage. Bytes
  // already in out are untouched.
  out.resize(start + ipHeader + udpLength);
  std::span<uint8_t> b(out.data() + start, ipHeader + udpLength);
  // Only the header bytes are zeroed; the payload copy overwrites the rest.
  std::fill(b.begin(), b.begin() + ipHeader + kUdpHeaderSize, 0);
  writeIpHeader(b, version, 17, src.address, dst.address, true);
  store16(b, ipHeader, src.port);
  store16(b, ipHeader + 2, dst.port);
  store16(b, ipHeader + 4, static_cast<uint16_t>(udpLength));
  std::copy(payload.begin(), payload.end(), b.begin() + ipHeader + kUdpHeaderSize);
  uint16_t sum = transportChecksum(b, version, 17, ipHeader, b.size());
  // A computed 0 is sent as 0xffff, because a zero UDP checksum would mean that no checksum is
  // present.
  store16(b, ipHeader + 6, sum == 0 ? 0xffff : sum);
}

void writeTcpReset(std::vector<uint8_t>& out, const Endpoint& src, const Endpoint& dst,
                   uint32_t seq) {
  int version = src.address.is_v4() ? 4 : 6;
  size_t ipHeader = version == 4 ? kIpv4HeaderSize : kIpv6HeaderSize;
  constexpr size_t kTcpHeader = 20;
  size_t start = out.size();
  // The zero fill leaves the checksum field, window, acknowledgement and urgent fields at 0, so
  // the later checksum is computed over a zero field.
  out.resize(start + ipHeader + kTcpHeader, 0);
  std::span<uint8_t> b(out.data() + start, ipHeader + kTcpHeader);
  writeIpHeader(b, version, 6, src.address, dst.address, true);
  store16(b, ipHeader, src.port);
  store16(b, ipHeader + 2, dst.port);
  store16(b, ipHeader + 4, static_cast<uint16_t>(seq >> 16));
  store16(b, ipHeader + 6, static_cast<uint16_t>(seq));
  // (20 / 4) << 4 gives 0x50, a data offset of five words with no options.
  b[ipHeader + 12] = (kTcpHeader / 4) << 4;
  b[ipHeader + 13] = tcpflag::rst;
  store16(b, ipHeader + 16, transportChecksum(b, version, 6, ipHeader, b.size()));
}

void writePortUnreachable(std::vector<uint8_t>& out, std::span<const uint8_t> original,
                          const Packet& p) {
  int version = p.version;
  size_t ipHeader = version == 4 ? kIpv4HeaderSize : kIpv6HeaderSize;
  size_t limit = version == 4 ? 576 : 1280;
  // The quote is cut so the whole error fits the limit: 576 - 20 - 8 = 548 bytes for IPv4, and
  // 1280 - 40 - 8 = 1232 for IPv6. It never exceeds the original packet's length.
  size_t quoted = std::min(p.size, limit - ipHeader - kIcmpHeaderSize);
  size_t icmpLength = kIcmpHeaderSize + quoted;
  size_t start = out.size();
  out.resize(start + ipHeader + icmpLength, 0);
  std::span<uint8_t> b(out.data() + start, ipHeader + icmpLength);
  // The addresses are swapped so the error goes from the original destination back to its sender.
  // dontFragment is false here, unlike the other built packets.
  writeIpHeader(b, version, version == 4 ? 1 : 58, p.dst.address, p.src.address, false);
  b[ipHeader] = version == 4 ? 3 : 1;      // destination unreachable
  b[ipHeader + 1] = version == 4 ? 3 : 4;  // port unreachable
  std::copy(original.begin(), original.begin() + static_cast<ptrdiff_t>(quoted),
            b.begin() + static_cast<ptrdiff_t>(ipHeader + kIcmpHeaderSize));
  // The checksum is taken over the ICMP part with its field still zero. ICMPv6 adds the
  // pseudo-header built from the addresses just written.
  uint16_t sum = version == 4 ? internetChecksum(b.subspan(ipHeader))
                              : transportChecksum(b, 6, 58, ipHeader, b.size());
  store16(b, ipHeader + 2, sum);
}

}  // namespace corvane::engine::stack
