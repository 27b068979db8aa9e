// IP addresses and prefixes as the kill switch stores and prints them: plain
// values with a canonical text form (dotted IPv4, RFC 5952 IPv6) and the
// order the firewall policy is sorted in.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct IPAddr {
  bool v6 = false;
  // IPv4 uses the first four bytes; the rest stay zero.
  std::array<uint8_t, 16> bytes{};

  // Parses an address literal; an IPv4 address in IPv6 form (::ffff:a.b.c.d)
  // becomes plain IPv4, so every address has one spelling.
  static std::optional<IPAddr> parse(std::string_view text);

  // Dotted IPv4, or lower-case IPv6 with the longest run of two or more zero
  // groups shortened to "::".
  std::string text() const;

  // All IPv4 addresses before all IPv6 ones, each family in numeric order.
  auto operator<=>(const IPAddr&) const = default;
};

struct IPPrefix {
  IPAddr addr;
  int bits = 0;

  // Parses "address/length" with the length in range for the family.
  static std::optional<IPPrefix> parse(std::string_view text);
  // The same prefix with the host bits cleared.
  IPPrefix masked() const;
  std::string text() const;

  bool operator==(const IPPrefix&) const = default;
};

}  // namespace corvane
