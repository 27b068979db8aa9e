/*
 * Computes the Internet checksum as a 64-bit sum of big-endian 16-bit words, folded and
 * complemented, and patches an existing checksum from old and new words without summing again.
 */
#include "engine/stack/checksum.h"

namespace corvane::engine::stack {
namespace {

uint16_t fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

}  // namespace

void ChecksumSum::add(std::span<const uint8_t> bytes) {
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum_ += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  // An odd last byte is the high byte of a word whose low byte is zero.
  if (i < bytes.size()) sum_ += static_cast<uint32_t>(bytes[i] << 8);
}

uint16_t ChecksumSum::finish() const { return static_cast<uint16_t>(~fold(sum_)); }

uint16_t internetChecksum(std::span<const uint8_t> bytes) {
  ChecksumSum sum;
  sum.add(bytes);
  return sum.finish();
}

uint16_t updateChecksum(uint16_t checksum, uint16_t oldWord, uint16_t newWord) {
  // HC' = ~(~HC + ~m + m')
  uint64_t sum = static_cast<uint16_t>(~checksum);
  sum += static_cast<uint16_t>(~oldWord);
  sum += newWord;
  return static_cast<uint16_t>(~fold(sum));
}

uint16_t updateChecksum(uint16_t checksum, std::span<const uint8_t> oldBytes,
                        std::span<const uint8_t> newBytes) {
  uint64_t sum = static_cast<uint16_t>(~checksum);
  // Takes out each old word by adding its complement, then adds the new one; newBytes is read at
  // oldBytes' offsets.
  for (size_t i = 0; i + 1 < oldBytes.size(); i += 2) {
    sum += static_cast<uint16_t>(~(oldBytes[i] << 8 | oldBytes[i + 1]));
    sum += static_cast<uint16_t>(newBytes[i] << 8 | newBytes[i + 1]);
  }
  return static_cast<uint16_t>(~fold(sum));
}

}  // namespace corvane::engine::stack
