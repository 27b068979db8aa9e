/*
 * Checks the packet parser and packet writers on IPv4 and IPv6 packets carrying TCP, UDP and ICMP,
 * all built with the test builder helpers. A well-formed packet must parse to the expected
 * protocol, endpoints, payload size and datagram size. Malformed packets come from changing single
 * header bytes of a good packet, and each must be refused with one exact error text. Rewrite tests
 * parse a packet, change its endpoints and parse it again, so every checksum the parser verifies
 * is checked after the change. Offload tests pair a packet with a virtio-net header and a
 * pseudo-header-only checksum, and compare the result with the same rewrite done on a complete
 * checksum.
 */
#include "engine/stack/packet.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/stack/tests/packet_builder.h"

namespace corvane::engine::stack {
namespace {

using namespace testing;

const Endpoint kClient4{ip("172.19.0.1"), 40000};
const Endpoint kServer4{ip("198.51.100.7"), 443};
const Endpoint kClient6{ip("fdfe:dcba:9876::1"), 40000};
const Endpoint kServer6{ip("2001:db8::7"), 443};

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ParsePacket, AcceptsWellFormedPackets) {
  struct Case {
    std::string name;
    std::vector<uint8_t> packet;
    IpProtocol protocol;
    Endpoint src, dst;
    size_t payload;
  };
  // Hop-by-hop header (8 bytes, PadN) in front of UDP.
  std::vector<uint8_t> hopByHop{17, 0, 1, 4, 0, 0, 0, 0};
  // The UDP header and payload are cut from a plain IPv6 packet by skipping its 40-byte fixed
  // header, and bytes 6 and 7 of the UDP header, its checksum, are cleared. The parser refuses a
  // zero UDP checksum in IPv6 (see UdpZeroChecksumMeansNoneOnlyInIpv4), so the hop-by-hop case can
  // only pass if build fills the field in.
  std::vector<uint8_t> udpInV6;
  writeUdpPacket(udpInV6, kClient6, kServer6, bytes("hello"));
  std::vector<uint8_t> udpSegment(udpInV6.begin() + 40, udpInV6.end());
  udpSegment[6] = udpSegment[7] = 0;
  // The extension header reads: next header 17 (UDP), length 0 meaning (0 + 1) * 8 = 8 bytes, then
  // a PadN option of type 1 with 4 data bytes, so 2 + 2 + 4 = 8.
  auto withHopByHop = build({kClient6, kServer6, 17, udpSegment, hopByHop, 0, 6});

  // Expected payload sizes count only the data after any TCP options. For ICMP echo, the
  // identifier 77 stands as the source port and the destination port is 0.
  std::vector<Case> cases{
      {"tcp4 syn", tcpPacket(kClient4, kServer4, tcpflag::syn), IpProtocol::tcp, kClient4, kServer4, 0},
      {"tcp4 options and data", tcpPacket(kClient4, kServer4, tcpflag::ack, bytes("GET /"), 3),
       IpProtocol::tcp, kClient4, kServer4, 5},
      {"tcp6", tcpPacket(kClient6, kServer6, tcpflag::syn, bytes("x")), IpProtocol::tcp, kClient6, kServer6, 1},
      {"udp4", udpPacket(kClient4, kServer4, bytes("query")), IpProtocol::udp, kClient4, kServer4, 5},
      {"udp6", udpPacket(kClient6, kServer6, {}), IpProtocol::udp, kClient6, kServer6, 0},
      {"udp6 after hop-by-hop", withHopByHop, IpProtocol::udp, kClient6, kServer6, 5},
      {"icmp echo", echoRequest(kClient4.address, kServer4.address, 77, bytes("ping")),
       IpProtocol::icmp, {kClient4.address, 77}, {kServer4.address, 0}, 4},
      {"icmpv6 echo", echoRequest(kClient6.address, kServer6.address, 77, {}), IpProtocol::icmpv6,
       {kClient6.address, 77}, {kServer6.address, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parsePacket(c.packet);
    // ASSERT rather than EXPECT ends the case before a failed result is dereferenced below.
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(p->protocol, c.protocol);
    EXPECT_EQ(p->src, c.src);
    EXPECT_EQ(p->dst, c.dst);
    EXPECT_EQ(p->payloadSize(), c.payload);
    EXPECT_EQ(p->size, c.packet.size());
  }
}

TEST(ParsePacket, TcpFieldsAndTrailingPadding) {
  auto packet = tcpPacket(kClient4, kServer4, tcpflag::syn | tcpflag::ack, bytes("abc"), 2);
  size_t size = packet.size();
  packet.resize(size + 6, 0xee);  // link-layer padding after the IP datagram
  auto p = parsePacket(packet);
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->tcpFlags, tcpflag::syn | tcpflag::ack);
  // The last tcpPacket argument adds TCP options in 4-byte words, so 2 words make a 28-byte TCP
  // header after the 20-byte IPv4 header.
  EXPECT_EQ(p->payloadOffset, 20u + 28u);
  // size stays at the built length although the buffer is 6 bytes longer, so padding past the IPv4
  // total length is ignored, not refused.
  EXPECT_EQ(p->size, size);
}

// The reset that ends a TIME_WAIT: valid checksums, RST alone, the sequence
// number given, no options (a timestamp would subject it to PAWS).
TEST(TcpReset, IsAValidBareResetInEitherFamily) {
  for (const auto& [src, dst] : {std::pair{kClient4, kServer4}, std::pair{kClient6, kServer6}}) {
    SCOPED_TRACE(src.address.to_string());
    std::vector<uint8_t> packet;
    writeTcpReset(packet, src, dst, 0xfedcba98);
    auto p = parsePacket(packet);
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(p->src, src);
    EXPECT_EQ(p->dst, dst);
    EXPECT_EQ(p->tcpFlags, tcpflag::rst);
    EXPECT_EQ(p->tcpSeq, 0xfedcba98u);
    // The TCP header spans from transportOffset to payloadOffset, and 20 bytes is its minimum
    // length.
    EXPECT_EQ(p->payloadOffset - p->transportOffset, 20u);
    EXPECT_EQ(p->payloadSize(), 0u);
  }
}

// In IPv4 the UDP checksum sits at 20 + 6 = 26, and a zero there means none was sent, so the
// packet parses. In IPv6 the checksum sits at 40 + 6 = 46, and a zero there is refused.
TEST(ParsePacket, UdpZeroChecksumMeansNoneOnlyInIpv4) {
  auto v4 = udpPacket(kClient4, kServer4, bytes("a"));
  v4[26] = v4[27] = 0;
  EXPECT_TRUE(parsePacket(v4));
  auto v6 = udpPacket(kClient6, kServer6, bytes("a"));
  v6[46] = v6[47] = 0;
  auto p = parsePacket(v6);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text, "bad UDP checksum");
}

// Each case starts from a good packet, applies one mutation and expects exactly one error text.
// Where several checks could fail, the expected text also fixes which check runs first.
TEST(ParsePacket, RefusesMalformedPackets) {
  using Mutate = std::function<void(std::vector<uint8_t>&)>;
  auto tcp4 = [] { return tcpPacket(kClient4, kServer4, tcpflag::syn, bytes("data")); };
  auto udp4 = [] { return udpPacket(kClient4, kServer4, bytes("data")); };
  // The tcp6 checksum case flips b[8], the first source address byte. IPv6 has no header checksum,
  // so only the TCP pseudo-header sum catches that damage.
  auto tcp6 = [] { return tcpPacket(kClient6, kServer6, tcpflag::syn, bytes("data")); };
  // Re-sums the IPv4 header after a deliberate change to it.
  auto resum = [](std::vector<uint8_t>& b) {
    // The field is zeroed first so its old value is not summed. The header length is the IHL
    // nibble times 4, which is 20 bytes here. The IHL cases skip this call and leave a stale
    // checksum, so their expected texts show the length checks run before the checksum check.
    b[10] = b[11] = 0;
    put16(b, 10, internetChecksum(std::span<const uint8_t>(b).first((b[0] & 0xf) * 4)));
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> packet;
    Mutate mutate;
    std::string error;
  };
  // Offsets for the 44-byte tcp4 packet (20 + 20 + 4): IHL 4 means a 16-byte header and IHL 15 a
  // 60-byte one. b[6] |= 0x20 sets More Fragments, and b[7] = 1 sets an offset of one 8-byte unit.
  // b[32] is the TCP data offset, where 0x40 means 16 bytes and 0xf0 means 60. In UDP, b[24] is
  // the length, where 7 is under the header and 13 over 8 + 4. In IPv6, b[6] is the next header
  // and b[41] is the first extension's length, where 200 means 1608 bytes.
  std::vector<Case> cases{
      {"empty", {}, [](auto&) {}, "empty packet"},
      {"version 5", tcp4(), [](auto& b) { b[0] = 0x55; }, "unknown IP version"},
      {"short ipv4", tcp4(), [](auto& b) { b.resize(19); }, "truncated IPv4 header"},
      {"ihl below 5", tcp4(), [&](auto& b) { b[0] = 0x44; }, "bad IPv4 header length"},
      {"ihl past total", tcp4(), [](auto& b) { b[0] = 0x4f; }, "bad IPv4 total length"},
      {"total past buffer", tcp4(), [&](auto& b) { b.resize(b.size() - 1); }, "bad IPv4 total length"},
      {"header checksum", tcp4(), [](auto& b) { b[8] ^= 1; }, "bad IPv4 header checksum"},
      {"more fragments", tcp4(), [&](auto& b) { b[6] |= 0x20; resum(b); }, "IPv4 fragment"},
      {"fragment offset", tcp4(), [&](auto& b) { b[7] = 1; resum(b); }, "IPv4 fragment"},
      {"unknown protocol", tcp4(), [&](auto& b) { b[9] = 47; resum(b); }, "unknown transport protocol"},
      {"icmpv6 in ipv4", tcp4(), [&](auto& b) { b[9] = 58; resum(b); }, "ICMPv6 in IPv4"},
      {"short tcp", tcp4(), [&](auto& b) { b.resize(30); put16(b, 2, 30); resum(b); }, "truncated TCP header"},
      {"tcp offset below 5", tcp4(), [](auto& b) { b[32] = 0x40; }, "bad TCP data offset"},
      {"tcp offset past end", tcp4(), [](auto& b) { b[32] = 0xf0; }, "bad TCP data offset"},
      {"tcp checksum", tcp4(), [](auto& b) { b.back() ^= 1; }, "bad TCP checksum"},
      {"tcp6 checksum", tcp6(), [](auto& b) { b[8] ^= 1; }, "bad TCP checksum"},
      {"udp length short", udp4(), [](auto& b) { put16(b, 24, 7); }, "bad UDP length"},
      {"udp length long", udp4(), [](auto& b) { put16(b, 24, 13); }, "bad UDP length"},
      {"udp checksum", udp4(), [](auto& b) { b.back() ^= 0x80; }, "bad UDP checksum"},
      {"icmp checksum", echoRequest(kClient4.address, kServer4.address, 1, {}), [](auto& b) { b[25] ^= 1; }, "bad ICMP checksum"},
      {"short ipv6", tcp6(), [](auto& b) { b.resize(39); }, "truncated IPv6 header"},
      {"ipv6 length past buffer", tcp6(), [](auto& b) { b.pop_back(); }, "bad IPv6 payload length"},
      {"ipv6 fragment header", tcp6(), [](auto& b) { b[6] = 44; }, "IPv6 fragment"},
      {"ipv6 no next header", tcp6(), [](auto& b) { b[6] = 59; }, "unknown transport protocol"},
      {"ipv6 extension past end", tcp6(), [](auto& b) { b[6] = 60; b[41] = 200; }, "truncated IPv6 extension header"},
      {"icmp in ipv6", tcp6(), [](auto& b) { b[6] = 1; }, "ICMP in IPv6"},
  };
  // Nine chained destination-options headers of 8 bytes.
  std::vector<uint8_t> chain;
  // The first eight headers name 60 (destination options) as the next header and the ninth names
  // 17 (UDP), each 8 bytes in the hopByHop layout. The packet is otherwise sound, so only the
  // chain's length can refuse it.
  for (int i = 0; i < 9; ++i) chain.insert(chain.end(), {static_cast<uint8_t>(i < 8 ? 60 : 17), 0, 1, 4, 0, 0, 0, 0});
  cases.push_back({"extension chain", build({kClient6, kServer6, 17, std::vector<uint8_t>(8, 0), chain, 60, SIZE_MAX}),
                   [](auto&) {}, "too many IPv6 extension headers"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.mutate(c.packet);
    auto p = parsePacket(c.packet);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text, c.error);
  }
}

// The second parse verifies the IPv4 header, TCP and UDP checksums, so it fails unless
// rewriteEndpoints adjusts each of them for the new addresses and ports.
TEST(RewriteEndpoints, KeepsEveryChecksumValid) {
  struct Case {
    std::string name;
    std::vector<uint8_t> packet;
    Endpoint src, dst;
  };
  auto zeroSumUdp = udpPacket(kClient4, kServer4, bytes("no checksum"));
  // Bytes 26 and 27 are the IPv4 UDP checksum, and zero means the sender gave none.
  zeroSumUdp[26] = zeroSumUdp[27] = 0;
  std::vector<Case> cases{
      {"tcp4", tcpPacket(kClient4, kServer4, tcpflag::syn, bytes("abc"), 1),
       {ip("172.19.0.2"), 10001}, {ip("172.19.0.1"), 33333}},
      {"udp4", udpPacket(kClient4, kServer4, bytes("odd")), {ip("203.0.113.9"), 53}, {ip("172.19.0.1"), 1}},
      {"udp4 without checksum", zeroSumUdp, {ip("10.0.0.1"), 1}, {ip("10.0.0.2"), 2}},
      {"tcp6", tcpPacket(kClient6, kServer6, tcpflag::ack, bytes("abcd")),
       {ip("fdfe:dcba:9876::2"), 10001}, {ip("fdfe:dcba:9876::1"), 33333}},
      {"udp6", udpPacket(kClient6, kServer6, bytes("x")), {ip("2001:db8::53"), 53}, {ip("::1"), 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parsePacket(c.packet);
    ASSERT_TRUE(p);
    size_t payload = p->payloadSize();
    rewriteEndpoints(c.packet, *p, c.src, c.dst);
    auto again = parsePacket(c.packet);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->src, c.src);
    EXPECT_EQ(again->dst, c.dst);
    EXPECT_EQ(again->payloadSize(), payload);
  }
  EXPECT_EQ(zeroSumUdp[26] | zeroSumUdp[27], 0) << "a missing UDP checksum must stay missing";
}

TEST(RewriteEndpoints, PartialChecksumsTakeOnlyTheAddressChange) {
  struct Case {
    std::string name;
    std::vector<uint8_t> packet;  // complete checksums
    uint8_t gsoType;
    uint16_t gsoSize;
    Endpoint src, dst;
  };
  std::vector<uint8_t> segment(3000, 0x5a);
  segment.back() = 0x01;  // an odd byte count
  std::vector<Case> cases{
      {"tcp4 super-packet", tcpPacket(kClient4, kServer4, tcpflag::ack, segment, 3),
       VnetHeader::kGsoTcpV4, 1448, {ip("172.19.0.2"), 10001}, {ip("172.19.0.1"), 33333}},
      {"tcp4 with ECN", tcpPacket(kServer4, kClient4, tcpflag::ack | tcpflag::psh, segment),
       VnetHeader::kGsoTcpV4 | VnetHeader::kGsoEcn, 1460, {ip("203.0.113.1"), 443},
       {ip("172.19.0.1"), 40000}},
      {"tcp4 one segment", tcpPacket(kClient4, kServer4, tcpflag::syn, {}, 1), VnetHeader::kGsoNone,
       0, {ip("172.19.0.2"), 65535}, {ip("172.19.0.1"), 1}},
      {"tcp6 super-packet", tcpPacket(kClient6, kServer6, tcpflag::ack, segment),
       VnetHeader::kGsoTcpV6, 1428, {ip("fdfe:dcba:9876::2"), 10001},
       {ip("fdfe:dcba:9876::1"), 33333}},
      {"udp4", udpPacket(kClient4, kServer4, bytes("odd")), VnetHeader::kGsoNone, 0,
       {ip("203.0.113.9"), 53}, {ip("172.19.0.1"), 1}},
      {"udp6 super-packet", udpPacket(kClient6, kServer6, segment), VnetHeader::kGsoUdpL4, 1200,
       {ip("2001:db8::53"), 53}, {ip("fdfe:dcba:9876::1"), 40000}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // offloaded turns a packet with complete checksums into a virtio-net header with the given GSO
    // type and size, plus a packet whose checksum field holds only the pseudo-header sum.
    Offloaded in = offloaded(c.packet, c.gsoType, c.gsoSize);
    auto p = parsePacket(in.packet, in.header);
    ASSERT_TRUE(p) << p.error().text;
    // The kGsoNone cases also parse with partialChecksum set, so a partial checksum does not
    // depend on segmentation.
    EXPECT_TRUE(p->partialChecksum);
    EXPECT_EQ(p->gsoSize, c.gsoSize);
    rewriteEndpoints(in.packet, *p, c.src, c.dst);
    // The field must hold the pseudo-header sum of the new addresses, just
    // as the kernel would have written it for them.
    Offloaded expected = offloaded(in.packet, c.gsoType, c.gsoSize);
    EXPECT_EQ(in.packet, expected.packet);
    auto again = parsePacket(in.packet, in.header);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->src, c.src);
    EXPECT_EQ(again->dst, c.dst);
    // Once the kernel finishes it, the packet equals the same rewrite of the
    // packet with a complete checksum.
    auto plain = parsePacket(c.packet);
    ASSERT_TRUE(plain);
    rewriteEndpoints(c.packet, *plain, c.src, c.dst);
    EXPECT_EQ(finishChecksum(in), c.packet);
  }
}

TEST(ParsePacket, RefusesOffloadHeadersThatDoNotFitThePacket) {
  using Mutate = std::function<void(Offloaded&)>;
  auto tcp4 = [] { return offloaded(tcpPacket(kClient4, kServer4, tcpflag::ack, bytes("data")), VnetHeader::kGsoTcpV4, 1448); };
  auto tcp6 = [] { return offloaded(tcpPacket(kClient6, kServer6, tcpflag::ack, bytes("data")), VnetHeader::kGsoTcpV6, 1448); };
  auto udp4 = [] { return offloaded(udpPacket(kClient4, kServer4, bytes("data"))); };
  // The udp length damaged case adds one byte and updates the IPv6 payload length (byte 4) and the
  // UDP length (byte 44), but not the checksum field. The pseudo-header sum includes the UDP
  // length, so it no longer matches.
  auto udp6 = [] { return offloaded(udpPacket(kClient6, kServer6, bytes("data")), VnetHeader::kGsoUdpL4, 1200); };
  struct Case {
    std::string name;
    Offloaded in;
    Mutate mutate;
    std::string error;
  };
  // IPv4 transport starts at 20, so checksumStart 24 does not fit. The checksum field lies 16
  // bytes into a TCP header and 6 into a UDP one, so 16 on UDP does not fit either. In the partial
  // icmp case, offset 2 is the ICMP checksum field, yet a partial checksum on ICMP is still
  // refused.
  std::vector<Case> cases{
      {"unknown flag", tcp4(), [](auto& o) { o.header.flags |= 4; }, "unknown virtio-net header flags"},
      {"tcp6 gso on ipv4", tcp4(), [](auto& o) { o.header.gsoType = VnetHeader::kGsoTcpV6; }, "GSO type does not fit the packet"},
      {"tcp4 gso on ipv6", tcp6(), [](auto& o) { o.header.gsoType = VnetHeader::kGsoTcpV4; }, "GSO type does not fit the packet"},
      {"udp gso on tcp", tcp4(), [](auto& o) { o.header.gsoType = VnetHeader::kGsoUdpL4; }, "GSO type does not fit the packet"},
      {"tcp gso on udp", udp6(), [](auto& o) { o.header.gsoType = VnetHeader::kGsoTcpV6; }, "GSO type does not fit the packet"},
      {"ecn on udp", udp6(), [](auto& o) { o.header.gsoType |= VnetHeader::kGsoEcn; }, "GSO type does not fit the packet"},
      {"ecn alone", tcp4(), [](auto& o) { o.header.gsoType = VnetHeader::kGsoEcn; }, "GSO type does not fit the packet"},
      {"legacy udp fragmentation", udp4(), [](auto& o) { o.header.gsoType = 3; o.header.gsoSize = 1400; }, "GSO type does not fit the packet"},
      {"gso without partial checksum", tcp4(), [](auto& o) { o.header.flags = 0; }, "bad GSO header"},
      {"gso size zero", tcp4(), [](auto& o) { o.header.gsoSize = 0; }, "bad GSO header"},
      {"checksum start off", tcp4(), [](auto& o) { o.header.checksumStart = 24; }, "bad partial checksum offsets"},
      {"checksum offset off", udp4(), [](auto& o) { o.header.checksumOffset = 16; }, "bad partial checksum offsets"},
      {"partial icmp", offloaded(tcpPacket(kClient4, kServer4, tcpflag::ack, bytes("data"))),
       [](auto& o) { o.packet = echoRequest(kClient4.address, kServer4.address, 1, {}); o.header.checksumOffset = 2; },
       "bad partial checksum offsets"},
      {"header length past end", udp4(), [](auto& o) { o.header.headerLength = 1000; }, "bad virtio-net header length"},
      // A complete checksum where the kernel put the pseudo-header sum.
      {"tcp full checksum", tcp4(), [](auto& o) { o = {tcpPacket(kClient4, kServer4, tcpflag::ack, bytes("data")), o.header}; }, "bad TCP partial checksum"},
      {"tcp address damaged", tcp6(), [](auto& o) { o.packet[39] ^= 1; }, "bad TCP partial checksum"},
      {"udp length damaged", udp6(), [](auto& o) { o.packet.push_back(0); put16(o.packet, 4, static_cast<uint16_t>(o.packet.size() - 40)); put16(o.packet, 44, static_cast<uint16_t>(o.packet.size() - 40)); }, "bad UDP partial checksum"},
      // The kernel would sum the padding into the datagram's checksum.
      {"padded udp", udp6(), [](auto& o) { o.packet.push_back(0); put16(o.packet, 4, static_cast<uint16_t>(o.packet.size() - 40)); }, "bad UDP length"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unbroken packet is parsed first, so each refusal can only come from its mutation.
    ASSERT_TRUE(parsePacket(c.in.packet, c.in.header)) << "the unbroken packet must parse";
    c.mutate(c.in);
    auto p = parsePacket(c.in.packet, c.in.header);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text, c.error);
  }
  // Data the kernel already checked still has its complete checksum checked.
  auto packet = tcpPacket(kClient4, kServer4, tcpflag::ack, bytes("data"));
  VnetHeader valid;
  valid.flags = VnetHeader::kDataValid;
  EXPECT_TRUE(parsePacket(packet, valid));
  packet.back() ^= 1;
  EXPECT_FALSE(parsePacket(packet, valid));
}

TEST(MakeEchoReply, SwapsAddressesAndStaysValid) {
  for (auto [src, dst] : {std::pair{kClient4.address, kServer4.address}, {kClient6.address, kServer6.address}}) {
    SCOPED_TRACE(src.to_string());
    auto packet = echoRequest(src, dst, 4242, bytes("payload!"));
    auto p = parsePacket(packet);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->isEchoRequest());
    // The reply is written over the request in place, at the offsets recorded in p.
    makeEchoReply(packet, *p);
    auto reply = parsePacket(packet);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_FALSE(reply->isEchoRequest());
    EXPECT_EQ(reply->icmpType, src.is_v4() ? 0 : 129);
    EXPECT_EQ(reply->src.address, dst);
    EXPECT_EQ(reply->dst.address, src);
    // The identifier 4242, shown as the source port, must survive the address swap.
    EXPECT_EQ(reply->src.port, 4242);
  }
}

TEST(PortUnreachable, QuotesTheDatagramBackToItsSender) {
  struct Case {
    Endpoint src, dst;
    size_t payload;
    uint8_t type, code;
    size_t limit;
  };
  // ICMPv4 port unreachable is type 3 code 3 and ICMPv6 is type 1 code 4. The limits of 576 and
  // 1280 bytes cap the error's size, and each family has a payload below and above its cap.
  for (const Case& c : {Case{kClient4, kServer4, 30, 3, 3, 576}, Case{kClient4, kServer4, 2000, 3, 3, 576},
                        Case{kClient6, kServer6, 30, 1, 4, 1280}, Case{kClient6, kServer6, 3000, 1, 4, 1280}}) {
    SCOPED_TRACE(c.src.address.to_string() + " " + std::to_string(c.payload));
    auto datagram = udpPacket(c.src, c.dst, std::vector<uint8_t>(c.payload, 0x5a));
    auto p = parsePacket(datagram);
    ASSERT_TRUE(p);
    std::vector<uint8_t> out;
    writePortUnreachable(out, datagram, *p);
    auto error = parsePacket(out);
    ASSERT_TRUE(error) << error.error().text;
    EXPECT_EQ(error->icmpType, c.type);
    EXPECT_EQ(error->icmpCode, c.code);
    EXPECT_EQ(error->src.address, c.dst.address);
    EXPECT_EQ(error->dst.address, c.src.address);
    // The error adds 20 + 8 = 28 bytes around the quote in IPv4, or 40 + 8 = 48 in IPv6. A 30-byte
    // IPv4 payload gives 58 + 28 = 86 bytes, while 2000 would give 2028 + 28 = 2056 and is cut to
    // 576. IPv6 with 3000 would give 3048 + 48 and is cut to 1280.
    EXPECT_EQ(out.size(), std::min(c.limit, datagram.size() + (c.src.address.is_v4() ? 28u : 48u)));
    // The quote starts with the original packet's own header.
    EXPECT_TRUE(std::equal(datagram.begin(), datagram.begin() + 20, out.begin() + error->payloadOffset));
  }
}

}  // namespace
}  // namespace corvane::engine::stack
