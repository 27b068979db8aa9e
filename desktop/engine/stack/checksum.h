// The Internet checksum (RFC 1071) and its incremental update (RFC 1624),
// used to validate headers and to patch them after a NAT rewrite without
// summing the payload again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::engine::stack {

// A running one's-complement sum of 16-bit big-endian words. Odd-length
// chunks are padded with a zero byte, so only the last chunk may be odd.
class ChecksumSum {
 public:
  void add(std::span<const uint8_t> bytes);
  void addWord(uint16_t word) { sum_ += word; }
  // The folded sum, complemented: the value that goes into a header.
  uint16_t finish() const;

 private:
  uint64_t sum_ = 0;
};

uint16_t internetChecksum(std::span<const uint8_t> bytes);

// The new checksum after one 16-bit word of the covered data changed from
// oldWord to newWord (RFC 1624, equation 3).
uint16_t updateChecksum(uint16_t checksum, uint16_t oldWord, uint16_t newWord);

// The same for a run of bytes (an address) changed in place; both spans have
// the same even length.
uint16_t updateChecksum(uint16_t checksum, std::span<const uint8_t> oldBytes,
                        std::span<const uint8_t> newBytes);

}  // namespace corvane::engine::stack
