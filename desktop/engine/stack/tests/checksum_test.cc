#include "engine/stack/checksum.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::engine::stack {
namespace {

TEST(Checksum, KnownVectors) {
  // RFC 1071's worked example sums to 0xddf2.
  std::vector<uint8_t> rfc{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(internetChecksum(rfc), 0x220d);
  // An IPv4 header whose checksum field (0xb861) is filled in sums to zero.
  std::vector<uint8_t> header{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                              0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(internetChecksum(header), 0);
  header[10] = header[11] = 0;
  EXPECT_EQ(internetChecksum(header), 0xb861);
  // An odd tail is padded with zero: {0x01} counts as the word 0x0100.
  EXPECT_EQ(internetChecksum(std::vector<uint8_t>{0x01}), 0xfeff);
}

TEST(Checksum, IncrementalUpdateMatchesRecomputation) {
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::vector<uint8_t> data(2 + 2 * (rng() % 40));
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Include the all-zero and all-one words, where one's complement has two zeros.
    if (round % 5 == 0) data[0] = data[1] = 0;
    if (round % 7 == 0) data[0] = data[1] = 0xff;
    uint16_t before = internetChecksum(data);
    std::vector<uint8_t> changed = data;
    size_t at = 2 * (rng() % (data.size() / 2));
    size_t span = std::min<size_t>(data.size() - at, 16);
    for (size_t i = at; i < at + span; ++i) changed[i] = static_cast<uint8_t>(rng());
    uint16_t patched = updateChecksum(before, std::span<const uint8_t>(data).subspan(at, span),
                                      std::span<const uint8_t>(changed).subspan(at, span));
    // The patched sum must verify: data plus checksum word sums to zero.
    changed.push_back(static_cast<uint8_t>(patched >> 8));
    changed.push_back(static_cast<uint8_t>(patched));
    EXPECT_EQ(internetChecksum(changed), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace corvane::engine::stack
