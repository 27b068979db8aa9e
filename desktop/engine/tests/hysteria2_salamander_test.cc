// BLAKE2b against its published vector, and Salamander against a worked
// example and itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/outbound/hysteria2/blake2b.h"
#include "engine/outbound/hysteria2/salamander.h"

namespace corvane::engine::hysteria2 {
namespace {

// Lowercase hex, high nibble first, two digits per byte.
std::string toHex(std::span<const std::byte> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::byte x : b) {
    out += digits[std::to_integer<int>(x) >> 4];
    out += digits[std::to_integer<int>(x) & 15];
  }
  return out;
}

// The two input spans are hashed as one concatenated message, and the digest length follows the
// output array: 64 bytes here, 32 below.
TEST(Hysteria2Blake2b, MatchesTheKnownDigests) {
  std::string abc = "abc";
  std::array<std::byte, 64> d512;
  blake2b(std::as_bytes(std::span(abc)), {}, d512);
  EXPECT_EQ(toHex(d512),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  // Inputs across block boundaries, split anywhere between the two parts.
  std::vector<std::byte> data(300);
  for (size_t i = 0; i < data.size(); i++) data[i] = std::byte(i);
  // 127, 128 and 129 straddle the 128-byte block, and 256 fills two blocks exactly; the split at n
  // / 3 gives, for 300, parts of 100 and 200 bytes.
  for (size_t n : {size_t{0}, size_t{127}, size_t{128}, size_t{129}, size_t{256}, size_t{300}}) {
    std::array<std::byte, 32> whole, split;
    blake2b(std::span(data).first(n), {}, whole);
    blake2b(std::span(data).first(n / 3), std::span(data).subspan(n / 3, n - n / 3), split);
    EXPECT_EQ(toHex(whole), toHex(split)) << n;
  }
  std::array<std::byte, 32> empty;
  blake2b({}, {}, empty);
  EXPECT_EQ(toHex(empty), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
}

// The packet is 40 bytes, 0x40 to 0x4f and then zeros; the output is the 8 salt bytes unchanged,
// followed by 40 transformed bytes, 48 in all.
TEST(Hysteria2Salamander, MatchesTheWorkedExampleAndRoundTrips) {
  Salamander s("average_password");
  std::array<std::byte, 8> salt;
  for (size_t i = 0; i < salt.size(); i++) salt[i] = std::byte(i);
  std::vector<std::byte> packet(40);
  for (size_t i = 0; i < 16; i++) packet[i] = std::byte(0x40 + i);
  std::vector<std::byte> out;
  s.encodeWithSalt(salt, packet, out);
  EXPECT_EQ(toHex(out),
            "0001020304050607"
            "3104e9dffc24ca271f215e6eee1c7d32"
            "dff92fdc6320f58920527b95fff4df33"
            "7145ab9cb8618c60");

  std::vector<std::byte> back;
  ASSERT_TRUE(s.decode(out, back));
  EXPECT_EQ(back, packet);

  std::vector<std::byte> a, b;
  s.encode(packet, a);
  s.encode(packet, b);
  EXPECT_EQ(a.size(), packet.size() + s.overhead());
  EXPECT_NE(a, b) << "every packet gets a fresh salt";
  ASSERT_TRUE(s.decode(a, back));
  EXPECT_EQ(back, packet);

  // Decoding with another password still succeeds but yields other bytes, since nothing in the
  // packet checks the password.
  Salamander other("another_password");
  ASSERT_TRUE(other.decode(a, back));
  EXPECT_NE(back, packet);
  // A packet no longer than the 8-byte salt is refused; one payload byte beyond it is enough.
  EXPECT_FALSE(s.decode(std::span(a).first(8), back));
  EXPECT_TRUE(s.decode(std::span(a).first(9), back));
}

}  // namespace
}  // namespace corvane::engine::hysteria2
