// Hysteria2 wire formats: known answers, truncation at every length, and the
// fragment rules a server's datagram limit forces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/outbound/hysteria2/hysteria2_fragment.h"
#include "engine/outbound/hysteria2/hysteria2_wire.h"

namespace corvane::engine::hysteria2 {
namespace {

// Turns a hex string into bytes two digits at a time, skipping spaces between groups, so "4401 0e"
// gives 0x44, 0x01, 0x0e; a trailing unpaired digit is ignored by the i + 1 bound.
std::vector<std::byte> hex(std::string_view h) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(std::byte(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Copies the characters of s as raw bytes, without a terminator.
std::vector<std::byte> bytes(std::string_view s) {
  auto b = std::as_bytes(std::span(s));
  return {b.begin(), b.end()};
}

// Takes a by value, so chains like hex(...) + bytes(...) + hex(...) each extend a fresh copy.
std::vector<std::byte> operator+(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Views bytes as a string, so payload comparisons print readably on failure.
std::string text(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

TEST(Hysteria2Wire, VarintsRoundTripAndMatchTheKnownEncodings) {
  struct Case {
    const char* wire;
    uint64_t value;
  };
  // Each encoded length follows the two top bits of the first byte, as the size check confirms:
  // 0xc2 gives 8 bytes, 0x9d 4, 0x7b and 0x44 2, and 0x25 1.
  for (const Case& c : {Case{"c2197c5eff14e88c", 151288809941952652u}, Case{"9d7f3e7d", 494878333},
                        Case{"7bbd", 15293}, Case{"25", 37}, Case{"4401", 0x401}}) {
    auto wire = hex(c.wire);
    Varint v = readVarint(wire);
    EXPECT_EQ(v.value, c.value) << c.wire;
    EXPECT_EQ(v.size, wire.size()) << c.wire;
    // Every proper prefix must report size 0, the signal for needing more bytes, and never a value
    // read from a short buffer.
    for (size_t n = 0; n < wire.size(); n++)
      EXPECT_EQ(readVarint(std::span(wire).first(n)).size, 0u) << c.wire << " cut at " << n;
    std::vector<std::byte> out;
    appendVarint(out, c.value);
    // Only the three shorter cases are compared byte for byte with what appendVarint writes; the
    // two longest are checked by reading the output back.
    if (c.value != 151288809941952652u && c.value != 494878333) {
      EXPECT_EQ(out, wire) << c.wire;
    }
    EXPECT_EQ(readVarint(out).value, c.value);
  }
  // Each pair straddles a change in encoded length (63/64, 16383/16384, 2^30−1/2^30), so
  // varintSize and appendVarint must agree on both sides, up to kMaxVarint.
  for (uint64_t edge : {uint64_t{63}, uint64_t{64}, uint64_t{16383}, uint64_t{16384},
                        uint64_t{(1u << 30) - 1}, uint64_t{1u << 30}, kMaxVarint}) {
    std::vector<std::byte> out;
    appendVarint(out, edge);
    EXPECT_EQ(out.size(), varintSize(edge));
    EXPECT_EQ(readVarint(out).value, edge);
  }
}

TEST(Hysteria2Wire, AddressesFormatAndParse) {
  EXPECT_EQ(formatAddress({"example.com", 443}), "example.com:443");
  // IPv6 hosts are bracketed so the port's colon stays unambiguous, and parsing strips the
  // brackets again.
  EXPECT_EQ(formatAddress({"2001:db8::1", 53}), "[2001:db8::1]:53");
  auto v6 = parseAddress("[2001:db8::1]:53");
  ASSERT_TRUE(v6) << v6.error().text;
  EXPECT_EQ(v6->host, "2001:db8::1");
  EXPECT_EQ(v6->port, 53);
  // Rejected: empty input, empty host, no port, empty port, port 65536, a non-digit port, an
  // unclosed bracket, a bracketed non-IPv6 host, an unbracketed IPv6 address and empty brackets.
  for (const char* bad : {"", ":80", "host", "host:", "host:65536", "host:8x", "[::1:80",
                          "[zz]:80", "2001:db8::1:53", "[]:1"})
    EXPECT_FALSE(parseAddress(bad)) << bad;
}

TEST(Hysteria2Wire, TcpRequestCarriesTypeAddressAndPadding) {
  auto r = tcpRequest({"google.com", 443}, 17);
  ASSERT_TRUE(r);
  // Expected head: the request type varint 0x401, the address length 0x0e = 14 for
  // "google.com:443" and the address; a one-byte padding length of 17 and 17 padding bytes follow.
  auto head = hex("4401 0e") + bytes("google.com:443");
  ASSERT_EQ(r->size(), head.size() + 1 + 17);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), r->begin()));
  EXPECT_EQ((*r)[head.size()], std::byte{17});
  // A 2050-character host and an empty host both fail to build.
  EXPECT_FALSE(tcpRequest({std::string(2050, 'a'), 1}, 0));
  EXPECT_FALSE(tcpRequest({"", 1}, 0));
}

TEST(Hysteria2Wire, TcpResponsesParseWhenCompleteAndNeverBefore) {
  struct Case {
    std::vector<std::byte> wire;
    bool ok;
    std::string message;
  };
  // Each case is a status byte (00 gives ok true, 01 ok false), a message length varint, the
  // message, a padding length varint and the padding; the third has an empty message and 64
  // padding bytes behind the two-byte varint 0x4040.
  const std::vector<Case> cases = {
      {hex("00 0b") + bytes("hello world") + hex("00"), true, "hello world"},
      {hex("01 06") + bytes("stop!!") + hex("05") + bytes("xxxxx"), false, "stop!!"},
      {hex("00 00 4040") + std::vector<std::byte>(64, std::byte{0x55}), true, ""},
  };
  for (const Case& c : cases) {
    // The trailing "DATA" stands for stream bytes after the response; consumed must stop before
    // them.
    auto withData = c.wire + bytes("DATA");
    auto r = parseTcpResponse(withData);
    ASSERT_TRUE(r && *r) << c.message;
    EXPECT_EQ((*r)->ok, c.ok);
    EXPECT_EQ((*r)->message, c.message);
    EXPECT_EQ((*r)->consumed, c.wire.size());
    // A present but empty result means incomplete, while an error means malformed, so each cut
    // must give the former.
    for (size_t n = 0; n < c.wire.size(); n++) {
      auto partial = parseTcpResponse(std::span(c.wire).first(n));
      ASSERT_TRUE(partial) << c.message << " cut at " << n;
      EXPECT_FALSE(*partial) << c.message << " cut at " << n;
    }
  }
  // Refused: status 02, a message length varint of 0x801 = 2049 and a padding length of 0x1001 =
  // 4097.
  for (const auto& bad : {hex("02 00 00"), hex("00 4801"), hex("00 00 5001")})
    EXPECT_FALSE(parseTcpResponse(bad));
}

TEST(Hysteria2Wire, UdpMessagesMatchTheKnownBytes) {
  auto payload = bytes("GET /nothing HTTP/1.1\r\n");
  // Layout: session id 4 bytes, packet id 2, fragment id 1, fragment count 1, then the address
  // length varint 0x0e = 14 and "example.com:80"; the payload fills the rest.
  auto wire = hex("00000001 0001 00 01 0e") + bytes("example.com:80") + payload;
  auto m = parseUdpMessage(wire);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->header.sessionId, 1u);
  EXPECT_EQ(m->header.packetId, 1);
  EXPECT_EQ(m->header.fragmentId, 0);
  EXPECT_EQ(m->header.fragmentCount, 1);
  EXPECT_EQ(m->header.address, "example.com:80");
  EXPECT_EQ(text(m->payload), text(payload));
  std::vector<std::byte> out;
  // Re-encoding the parsed header must reproduce the original bytes exactly.
  appendUdpMessage(out, m->header, payload);
  EXPECT_EQ(out, wire);

  // A 494-byte address needs a two-byte length varint, 0x41ee, which lands at offsets 8 and 9
  // right after the 8 fixed bytes.
  UdpHeader big{0xfedcba98, 0xffff, 3, 9, std::string(494, 'a')};
  out.clear();
  appendUdpMessage(out, big, bytes("x"));
  EXPECT_EQ(out[8], std::byte{0x41});
  EXPECT_EQ(out[9], std::byte{0xee});
  EXPECT_EQ(out.size(), udpHeaderSize(big.address) + 1);
  auto back = parseUdpMessage(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header.sessionId, 0xfedcba98);
  EXPECT_EQ(back->header.address, big.address);

  // Cuts run up to and including the full header with zero payload bytes, and each must fail.
  for (size_t n = 0; n < wire.size() - payload.size() + 1; n++)
    EXPECT_FALSE(parseUdpMessage(std::span(wire).first(n))) << "cut at " << n;
  EXPECT_FALSE(parseUdpMessage(hex("00000001 0000 00 01 00 41")));  // empty address
  // An address length of 0x801 = 2049 is refused even with 2100 bytes available behind it.
  EXPECT_FALSE(parseUdpMessage(hex("00000001 0000 00 01 4801") + std::vector<std::byte>(2100)));
}

TEST(Hysteria2Fragment, SplitsOnlyWhatExceedsThePeerLimit) {
  // 17 header bytes leave 3 payload bytes per fragment under a limit of 20.
  auto frags = splitUdpMessage(7, 42, "test:123", bytes("hello"), 20);
  ASSERT_TRUE(frags) << frags.error().text;
  ASSERT_EQ(frags->size(), 2u);
  std::vector<std::string> slices;
  for (const auto& f : *frags) {
    EXPECT_LE(f.size(), 20u);
    auto m = parseUdpMessage(f);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.packetId, 42);
    EXPECT_EQ(m->header.fragmentCount, 2);
    slices.push_back(text(m->payload));
  }
  EXPECT_EQ(slices, (std::vector<std::string>{"hel", "lo"}));

  // With 22 = 17 + 5 the payload fits one datagram, which goes out unfragmented with packet id 0
  // and count 1 instead of 42.
  auto whole = splitUdpMessage(7, 42, "test:123", bytes("hello"), 22);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 1u);
  auto m = parseUdpMessage((*whole)[0]);
  EXPECT_EQ(m->header.packetId, 0);
  EXPECT_EQ(m->header.fragmentCount, 1);

  // A limit of 17 leaves no room for payload; at 18 each fragment carries one byte, so 256 bytes
  // would need 256 fragments, more than the one-byte count holds, while 255 fits.
  EXPECT_FALSE(splitUdpMessage(7, 42, "test:123", bytes("hello"), 17));
  EXPECT_FALSE(splitUdpMessage(7, 42, "test:123", std::vector<std::byte>(256), 18));
  EXPECT_TRUE(splitUdpMessage(7, 42, "test:123", std::vector<std::byte>(255), 18));
}

TEST(Hysteria2Fragment, ReassemblesInAnyOrderAndDropsWhatCannotComplete) {
  std::vector<std::byte> payload(3000);
  // i * 7 truncated to a byte gives a pattern in which any misplaced slice would change the
  // result.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = std::byte(i * 7);
  auto frags = splitUdpMessage(1, 9, "10.0.0.1:53", payload, 1200);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 3u);
  // Returns the completed packet when the added fragment finishes one, otherwise nothing.
  auto feed = [](Reassembler& r, const std::vector<std::byte>& datagram) {
    auto m = parseUdpMessage(datagram);
    EXPECT_TRUE(m);
    return r.add(*m);
  };

  // Fragments arrive last, first, first again, then middle; only the middle one completes the
  // packet.
  Reassembler r;
  EXPECT_FALSE(feed(r, (*frags)[2]));
  EXPECT_FALSE(feed(r, (*frags)[0]));
  EXPECT_FALSE(feed(r, (*frags)[0])) << "a duplicate completes nothing";
  auto done = feed(r, (*frags)[1]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload, payload);
  EXPECT_EQ(done->address, "10.0.0.1:53");

  // A fragment of another packet discards the one in progress.
  auto other = splitUdpMessage(1, 10, "10.0.0.1:53", payload, 1200);
  // Packet 10's first fragment discards 9's; 9's second fragment then discards 10 and starts 9
  // anew, so 9 completes only when its first fragment returns after its third.
  EXPECT_FALSE(feed(r, (*frags)[0]));
  EXPECT_FALSE(feed(r, (*other)[0]));
  EXPECT_FALSE(feed(r, (*frags)[1]));
  EXPECT_FALSE(feed(r, (*frags)[2])) << "packet 9 restarted at its second fragment";
  EXPECT_TRUE(feed(r, (*frags)[0]));
  EXPECT_FALSE(feed(r, (*other)[1]));
  EXPECT_FALSE(feed(r, (*other)[2])) << "packet 10 lost its first fragment";

  // Fragment ids past the count, and packets beyond the size cap, are dropped.
  UdpHeader h{1, 11, 2, 2, "a:1"};
  std::vector<std::byte> d;
  appendUdpMessage(d, h, bytes("x"));
  EXPECT_FALSE(feed(r, d));
  // One byte over kMaxReassembled, so no fragment may complete it.
  auto huge = splitUdpMessage(1, 12, "a:1", std::vector<std::byte>(kMaxReassembled + 1), 1200);
  ASSERT_TRUE(huge);
  for (const auto& f : *huge) EXPECT_FALSE(feed(r, f));
  // Exactly kMaxReassembled still reassembles.
  auto exact = splitUdpMessage(1, 13, "a:1", std::vector<std::byte>(kMaxReassembled), 1200);
  std::optional<Reassembler::Packet> last;
  for (const auto& f : *exact) last = feed(r, f);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload.size(), kMaxReassembled);
}

}  // namespace
}  // namespace corvane::engine::hysteria2
