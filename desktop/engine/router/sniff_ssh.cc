#include <algorithm>
#include <string_view>

#include "engine/router/sniff.h"

namespace corvane::engine {

Sniffed sniffSsh(std::span<const uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // "SSH-1.99-" is a server that also speaks version 1; clients send 2.0.
  for (std::string_view prefix : {"SSH-2.0-", "SSH-1.99-"}) {
    size_t n = std::min(text.size(), prefix.size());
    if (n == 0 || text.substr(0, n) != prefix.substr(0, n)) continue;
    if (n < prefix.size()) return needMoreBytes();
    return {Sniffed::State::matched, "ssh", ""};
  }
  return {};
}

}  // namespace corvane::engine
