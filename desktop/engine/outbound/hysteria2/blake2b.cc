/*
 * Computes unkeyed BLAKE2b over two inputs hashed back to back. State buffers input in a 128-byte
 * block and counts the bytes taken in. It compresses a full block only when more input arrives.
 * blake2b then zero-pads the last, possibly partial, block, compresses it with the final flag and
 * writes the first out.size() bytes of h in little-endian order.
 */
#include "engine/outbound/hysteria2/blake2b.h"

#include <array>
#include <cstring>

namespace corvane::engine::hysteria2 {
namespace {

constexpr std::array<uint64_t, 8> kIv = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

// The only shift counts used are 32, 24, 16 and 63, so 64 - n stays between 1 and 63 and both
// shifts are defined.
uint64_t rotr(uint64_t x, int n) { return x >> n | x << (64 - n); }

uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  // The loop starts at p[7] and ends at p[0], so p[0] becomes the low byte: bytes 01 00 00 00 00
  // 00 00 00 load as 1.
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

struct State {
  std::array<uint64_t, 8> h;
  uint64_t bytes = 0;
  std::array<uint8_t, 128> block{};
  size_t filled = 0;

  void compress(bool last) {
    uint64_t m[16], v[16];
    for (int i = 0; i < 16; i++) m[i] = load64(block.data() + 8 * i);
    for (int i = 0; i < 8; i++) v[i] = h[i], v[i + 8] = kIv[i];
    // bytes already includes this block, so the counter mixed in is the running total up to its
    // end.
    v[12] ^= bytes;
    if (last) v[14] = ~v[14];
    auto g = [&v](int a, int b, int c, int d, uint64_t x, uint64_t y) {
      v[a] = v[a] + v[b] + x;
      v[d] = rotr(v[d] ^ v[a], 32);
      v[c] = v[c] + v[d];
      v[b] = rotr(v[b] ^ v[c], 24);
      v[a] = v[a] + v[b] + y;
      v[d] = rotr(v[d] ^ v[a], 16);
      v[c] = v[c] + v[d];
      v[b] = rotr(v[b] ^ v[c], 63);
    };
    // Each row of kSigma is one round, and it chooses which message words feed each mix: four
    // column mixes, then four diagonal mixes.
    for (const auto& s : kSigma) {
      g(0, 4, 8, 12, m[s[0]], m[s[1]]);
      g(1, 5, 9, 13, m[s[2]], m[s[3]]);
      g(2, 6, 10, 14, m[s[4]], m[s[5]]);
      g(3, 7, 11, 15, m[s[6]], m[s[7]]);
      g(0, 5, 10, 15, m[s[8]], m[s[9]]);
      g(1, 6, 11, 12, m[s[10]], m[s[11]]);
      g(2, 7, 8, 13, m[s[12]], m[s[13]]);
      g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    // The new chaining value folds both halves of v into h.
    for (int i = 0; i < 8; i++) h[i] ^= v[i] ^ v[i + 8];
  }

  // A full block is compressed only once more input follows, since the last
  // block is compressed with the final flag.
  void update(std::span<const std::byte> in) {
    for (std::byte b : in) {
      // A full block is compressed only when another byte arrives. With 128 bytes of input the
      // block stays buffered and is compressed as the final block. With 129 bytes the first block
      // is compressed with bytes = 128, and the 129th byte starts a new block.
      if (filled == block.size()) {
        bytes += block.size();
        compress(false);
        filled = 0;
      }
      block[filled++] = std::to_integer<uint8_t>(b);
    }
  }
};

}  // namespace

void blake2b(std::span<const std::byte> a, std::span<const std::byte> b, std::span<std::byte> out) {
  State s;
  s.h = kIv;
  // The digest length goes into h[0], so every output length yields an unrelated hash, not a
  // prefix of a longer one.
  s.h[0] ^= 0x01010000 ^ out.size();
  s.update(a);
  s.update(b);
  // With empty a and b, filled and bytes stay 0, and one all-zero block is compressed with the
  // final flag.
  s.bytes += s.filled;
  std::memset(s.block.data() + s.filled, 0, s.block.size() - s.filled);
  s.compress(true);
  // h holds 8 words, so i / 8 reaches at most 7 when out has 64 bytes.
  for (size_t i = 0; i < out.size(); i++) out[i] = std::byte(static_cast<uint8_t>(s.h[i / 8] >> (8 * (i % 8))));
}

}  // namespace corvane::engine::hysteria2
