#include "engine/router/sniff.h"

namespace corvane::engine {

// Only the protocol is reported: the queried name is not where the datagram
// goes, so it must not steer domain rules or a destination override.
Sniffed sniffDns(std::span<const uint8_t> d) {
  constexpr size_t kHeader = 12;
  if (d.size() < kHeader) return {};
  bool response = d[2] & 0x80;
  int opcode = (d[2] >> 3) & 0x0f;
  size_t questions = static_cast<size_t>(d[4] << 8 | d[5]);
  if (response || opcode != 0 || questions == 0) return {};
  size_t at = kHeader, nameLength = 0;
  for (;;) {
    if (at >= d.size()) return {};
    size_t label = d[at++];
    if (label == 0) break;
    if (label > 63 || (nameLength += label + 1) > 255 || d.size() - at < label) return {};
    at += label;
  }
  if (d.size() - at < 4) return {};  // type and class
  return {Sniffed::State::matched, "dns", ""};
}

}  // namespace corvane::engine
