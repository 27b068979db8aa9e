/*
 * Parses the configuration's IP literals and prefixes with inet_pton and keeps the original text
 * beside the bytes. A prefix is split at its first slash. The address part must parse on its own,
 * and the length must be plain decimal within the family's bit count.
 */
#include "engine/options/address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string>

namespace corvane::engine {

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  // 45 characters is the longest textual IPv6 form (INET6_ADDRSTRLEN less the terminator), so
  // longer text is refused before it is copied.
  if (text.empty() || text.size() > 45) return std::nullopt;
  std::string z(text);
  IpAddress a;
  a.text = z;
  // Any colon selects IPv6. Otherwise the text must be dotted-decimal IPv4, which inet_pton
  // accepts only in four-part form.
  if (z.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, z.c_str(), a.bytes.data()) != 1) return std::nullopt;
    a.family = IpFamily::v4;
  } else {
    if (inet_pton(AF_INET6, z.c_str(), a.bytes.data()) != 1) return std::nullopt;
    a.family = IpFamily::v6;
  }
  return a;
}

std::optional<AddressPrefix> parseAddressPrefix(std::string_view text, bool allowBare) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    if (!allowBare) return std::nullopt;
    auto a = parseIpAddress(text);
    if (!a) return std::nullopt;
    uint8_t len = a->family == IpFamily::v4 ? 32 : 128;
    return AddressPrefix{std::move(*a), len, std::string(text)};
  }
  auto a = parseIpAddress(text.substr(0, slash));
  if (!a) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  // Decimal without sign or leading zeros, as netmask lengths are written.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0'))
    return std::nullopt;
  unsigned len = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), len);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // For example, /33 fails for IPv4, while IPv6 allows up to /128.
  if (len > (a->family == IpFamily::v4 ? 32u : 128u)) return std::nullopt;
  return AddressPrefix{std::move(*a), static_cast<uint8_t>(len), std::string(text)};
}

}  // namespace corvane::engine
