#include "engine/router/sniff.h"

namespace corvane::engine {

Sniffed sniffNtp(std::span<const uint8_t> d) {
  // 48 bytes of header, then optional extension fields and a MAC; the first
  // byte holds leap indicator, version and mode (3 = client).
  constexpr size_t kHeader = 48;
  if (d.size() < kHeader || d.size() > 1024) return {};
  unsigned version = (d[0] >> 3) & 7, mode = d[0] & 7;
  if ((version != 3 && version != 4) || mode != 3) return {};
  if (d[1] > 16) return {};  // stratum
  return {Sniffed::State::matched, "ntp", ""};
}

}  // namespace corvane::engine
