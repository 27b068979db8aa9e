/*
 * Matches a whole datagram as STUN only when its 20-byte header checks out.
 */
#include "engine/router/sniff.h"

namespace corvane::engine {

Sniffed sniffStun(std::span<const uint8_t> d) {
  constexpr size_t kHeader = 20;
  if (d.size() < kHeader || (d[0] & 0xc0) != 0) return {};
  if (d[4] != 0x21 || d[5] != 0x12 || d[6] != 0xa4 || d[7] != 0x42) return {};
  size_t length = static_cast<size_t>(d[2]) << 8 | d[3];
  // The length counts bytes after the header: a 28-byte datagram needs 8.
  if (length % 4 != 0 || length != d.size() - kHeader) return {};
  return {Sniffed::State::matched, "stun", ""};
}

}  // namespace corvane::engine
