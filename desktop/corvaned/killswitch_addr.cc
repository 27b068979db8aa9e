/*
 * Parses and prints the kill switch's addresses and prefixes. IPAddr::parse tries IPv4 first and
 * then IPv6, and folds v4-mapped addresses into plain IPv4. text writes the canonical form.
 * IPPrefix::parse builds on IPAddr::parse, and masked clears the host bits.
 */
#include "corvaned/killswitch_addr.h"

#include <arpa/inet.h>

#include <cstring>

namespace corvane {

std::optional<IPAddr> IPAddr::parse(std::string_view text) {
  std::string s(text);
  IPAddr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), mapped, sizeof mapped) == 0) {
    IPAddr v4;
    std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
    return v4;
  }
  a.v6 = true;
  return a;
}

std::string IPAddr::text() const {
  if (!v6) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; i++) groups[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // Finds the longest run of zero groups; on a tie the first run wins, because only a strictly
  // longer run replaces it. For example, 2001:db8:0:0:1:0:0:1 prints as "2001:db8::1:0:0:1".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) j++;
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    // Leading zero digits are skipped and the last digit is always written, so 0x0db8 prints as
    // "db8" and 0 as "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (groups[i] >> shift) & 0xf;
      if (d != 0 || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
  }
  return out;
}

std::optional<IPPrefix> IPPrefix::parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addrText = text.substr(0, slash), bitsText = text.substr(slash + 1);
  // A mapped address keeps its IPv6 length, so it is not a valid prefix here.
  if (addrText.find(':') != std::string_view::npos && addrText.find('.') != std::string_view::npos)
    return std::nullopt;
  auto addr = IPAddr::parse(addrText);
  if (!addr || bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (addr->v6 ? 128 : 32)) return std::nullopt;
  return IPPrefix{*addr, bits};
}

IPPrefix IPPrefix::masked() const {
  IPPrefix p = *this;
  for (int i = 0; i < 16; i++) {
    int keep = bits - 8 * i;
    if (keep >= 8) continue;
    p.addr.bytes[i] &= keep <= 0 ? 0 : uint8_t(0xff << (8 - keep));
  }
  return p;
}

std::string IPPrefix::text() const { return addr.text() + "/" + std::to_string(bits); }

}  // namespace corvane
