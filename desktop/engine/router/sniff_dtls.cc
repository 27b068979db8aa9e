#include "engine/router/sniff.h"

namespace corvane::engine {

Sniffed sniffDtls(std::span<const uint8_t> d) {
  // Record: type, version, epoch, sequence (6), length; then the handshake
  // header, whose first byte is the message type.
  constexpr size_t kRecord = 13;
  constexpr uint8_t kHandshake = 22, kClientHello = 1;
  if (d.size() < kRecord + 12 || d[0] != kHandshake || d[1] != 0xfe) return {};
  if (d[2] != 0xff && d[2] != 0xfd && d[2] != 0xfc) return {};
  if (d[3] != 0 || d[4] != 0) return {};  // a ClientHello opens epoch 0
  size_t length = static_cast<size_t>(d[11]) << 8 | d[12];
  if (length < 12 || kRecord + length > d.size() || d[kRecord] != kClientHello) return {};
  return {Sniffed::State::matched, "dtls", ""};
}

}  // namespace corvane::engine
