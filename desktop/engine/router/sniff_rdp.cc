#include "engine/router/sniff.h"

namespace corvane::engine {

Sniffed sniffRdp(std::span<const uint8_t> d) {
  // TPKT (RFC 1006): version 3, reserved 0, total length; then the X.224
  // TPDU: its length indicator (the rest of the TPKT) and code 0xE0 (CR).
  // A connection request is small, so the whole TPKT is waited for.
  constexpr size_t kMinimum = 11, kMaximum = 1024;
  if (d.empty() || d[0] != 3 || (d.size() > 1 && d[1] != 0)) return {};
  if (d.size() < 6) return needMoreBytes();
  size_t total = static_cast<size_t>(d[2]) << 8 | d[3];
  if (total < kMinimum || total > kMaximum || d[4] != total - 5 || (d[5] & 0xf0) != 0xe0)
    return {};
  if (d.size() < total) return needMoreBytes();
  return {Sniffed::State::matched, "rdp", ""};
}

}  // namespace corvane::engine
