// VLESS headers and datagram framings against the worked examples of the
// protocol notes, and the parser's answers to short or malformed input.
#include <gtest/gtest.h>

#include "engine/outbound/vless/vless_wire.h"

namespace corvane::engine::vless {
namespace {

const UserId kId = {0x57, 0x83, 0xa3, 0xe7, 0xe3, 0x73, 0x51, 0xcd,
                    0x86, 0x42, 0xc8, 0x37, 0x82, 0xb8, 0x07, 0xc5};
// The same 16 bytes as kId in hex, so expected headers can be built by concatenation.
const std::string kIdHex = "5783a3e7e37351cd8642c83782b807c5";

// Two lowercase digits per byte, high nibble first.
std::string hex(std::span<const std::byte> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += digits[std::to_integer<int>(c) >> 4];
    s += digits[std::to_integer<int>(c) & 15];
  }
  return s;
}

// Spaces are ignored and each pair of hex digits becomes a byte.
std::vector<std::byte> unhex(std::string_view s) {
  std::vector<std::byte> out;
  std::string clean;
  for (char c : s)
    if (c != ' ') clean += c;
  for (size_t i = 0; i + 1 < clean.size(); i += 2)
    out.push_back(std::byte(std::stoi(clean.substr(i, 2), nullptr, 16)));
  return out;
}

// Views the string's characters as bytes without copying them.
std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

TEST(VlessWire, RequestHeaders) {
  struct Case {
    Command command;
    Destination dest;
    std::string want;
    std::string_view flow = {};
  } cases[] = {
      {Command::tcp, {"example.com", 443},
       "00" + kIdHex + "12 0a10 78746c732d727072782d766973696f6e 01 01bb 02 0b 6578616d706c652e636f6d",
       kVisionFlow},
      {Command::mux, {"ignored.example", 1},
       "00" + kIdHex + "12 0a10 78746c732d727072782d766973696f6e 03", kVisionFlow},
      {Command::udp, {"8.8.8.8", 53}, "00" + kIdHex + "00 02 0035 01 08080808"},
      {Command::tcp, {"example.com", 443}, "00" + kIdHex + "00 01 01bb 02 0b 6578616d706c652e636f6d"},
      {Command::tcp, {"2001:db8::1", 80}, "00" + kIdHex + "00 01 0050 03 20010db8000000000000000000000001"},
      {Command::udp, {std::string(kPacketAddrHost), 0},
       "00" + kIdHex + "00 02 0000 02 19 73702e7061636b65742d616464722e763266 6c792e61727061"},
      {Command::mux, {"ignored.example", 1}, "00" + kIdHex + "00 03"},
  };
  // Each row is version 00, the id, an addon length and addons, and the command. TCP and UDP then
  // add a big-endian port, an address type and the address: 01 for 4 bytes, 02 for a
  // length-prefixed domain, 03 for 16 bytes. The mux rows stop after the command.
  for (const auto& c : cases) {
    auto h = requestHeader(kId, c.command, c.dest, c.flow);
    ASSERT_TRUE(h.ok()) << c.dest.host;
    EXPECT_EQ(hex(*h), hex(unhex(c.want))) << c.dest.host;
  }
  // A domain's length takes one byte, so 256 characters cannot be encoded; an empty host is
  // refused too.
  EXPECT_FALSE(requestHeader(kId, Command::tcp, {std::string(256, 'a'), 1}).ok());
  EXPECT_FALSE(requestHeader(kId, Command::tcp, {"", 1}).ok());
}

TEST(VlessWire, ResponseHeader) {
  struct Case {
    std::string in;
    bool ok;
    size_t size;
  } cases[] = {
      {"", true, 0},          {"00", true, 0},       {"0000", true, 2},
      {"0000ffff", true, 2},  {"0002aa", true, 0},   {"0002aabb77", true, 4},
      {"01", false, 0},       {"4854", false, 0},  // "HT": not a VLESS server
  };
  // A size of 0 with ok means more bytes are needed: "0002aa" waits for its second addon byte.
  // Once complete the size is 2 plus the addon length, and trailing bytes are not counted
  // ("0002aabb77" gives 4).
  for (const auto& c : cases) {
    auto r = responseHeaderSize(unhex(c.in));
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.size) << c.in;
    }
  }
  // Any first byte other than 0 is an error; "4854" fails the same way as "01".
  EXPECT_EQ(responseHeaderSize(unhex("01")).error().text, "vless: unexpected response version 1");
}

TEST(VlessWire, DatagramEncodings) {
  struct Case {
    Framing framing;
    Destination to;
    bool first;
    std::string want;
  } cases[] = {
      {Framing::plain, {"8.8.8.8", 53}, false, "0003 616263"},
      {Framing::packetaddr, {"8.8.8.8", 53}, false, "000a 01 08080808 0035 616263"},
      {Framing::packetaddr, {"::1", 53}, false,
       "0016 02 00000000000000000000000000000001 0035 616263"},
      {Framing::xudp, {"8.8.8.8", 53}, true,
       "0014 0000 01 01 02 0035 01 08080808 0000000000000000 0003 616263"},
      {Framing::xudp, {"8.8.8.8", 53}, false, "000c 0000 02 01 02 0035 01 08080808 0003 616263"},
  };
  // Plain is a 2-byte length and the payload. For packetaddr the length also covers address type,
  // address and port: 1+4+2+3 = 10, or 22 for a 16-byte address. For xudp the 2-byte length counts
  // the frame header (12 bytes here, 20 when first adds 8 zero bytes), and the payload keeps its
  // own 2-byte length.
  for (const auto& c : cases) {
    std::vector<std::byte> out;
    ASSERT_TRUE(appendDatagram(out, c.framing, bytes("abc"), c.to, c.first).ok());
    EXPECT_EQ(hex(out), hex(unhex(c.want))) << c.want;
  }
  std::vector<std::byte> out;
  // packetaddr takes only literal addresses, so a domain destination is refused.
  EXPECT_FALSE(appendDatagram(out, Framing::packetaddr, bytes("abc"), {"a.example", 1}, false).ok());
  std::vector<std::byte> big(kMaxDatagram + 1);
  // One byte over kMaxDatagram is refused rather than truncated.
  EXPECT_FALSE(appendDatagram(out, Framing::plain, big, {"8.8.8.8", 53}, false).ok());
}

TEST(VlessWire, DatagramParsing) {
  struct Case {
    Framing framing;
    std::string in;
    size_t consumed;
    std::string payload;
    std::string from;  // host:port or ""
    bool end = false;
  } cases[] = {
      {Framing::plain, "0003 616263 ff", 5, "abc", ""},
      {Framing::plain, "0003 6162", 0, "", ""},
      {Framing::packetaddr, "000a 01 08080808 0035 616263", 12, "abc", "8.8.8.8:53"},
      // A Keep frame without an address, as servers answer.
      {Framing::xudp, "0004 0000 02 01 0003 616263", 11, "abc", ""},
      {Framing::xudp, "000c 0000 02 01 02 0035 01 08080808 0003 616263", 19, "abc", "8.8.8.8:53"},
      {Framing::xudp, "0004 0000 02 01 0003 6162", 0, "", ""},
      {Framing::xudp, "0004 0000 03 00", 6, "", "", true},
  };
  // consumed counts frame header and payload, and 0 means the input is incomplete. The xudp keep
  // frame takes 2+4+2+3 = 11 bytes, or 19 with its 8-byte address part. offset and size locate the
  // payload inside the input.
  for (const auto& c : cases) {
    auto in = unhex(c.in);
    auto d = parseDatagram(in, c.framing);
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().text;
    EXPECT_EQ(d->consumed, c.consumed) << c.in;
    // An incomplete frame has nothing else to check.
    if (d->consumed == 0) continue;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.data() + d->offset), d->size), c.payload);
    EXPECT_EQ(d->from ? d->from->host + ":" + std::to_string(d->from->port) : "", c.from) << c.in;
    EXPECT_EQ(d->end, c.end) << c.in;
  }
  // Lengths, commands and address types the parser must reject. The last entry is parsed as
  // packetaddr, chosen by its "000a" prefix, and the rest as xudp.
  for (std::string bad : {"0002 0000", "0004 0000 09 01", "0004 0000 00 01", "000a 07 0808080800 35 616263"})
    EXPECT_FALSE(parseDatagram(unhex(bad), bad.substr(0, 4) == "000a" ? Framing::packetaddr
                                                                        : Framing::xudp)
                     .ok())
        << bad;
}

}  // namespace
}  // namespace corvane::engine::vless
