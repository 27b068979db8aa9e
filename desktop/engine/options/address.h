// IP addresses and prefixes as the configuration writes them.
#pragma once

#include <optional>
#include <string_view>

#include "engine/options/options.h"

namespace corvane::engine {

// An IPv4 or IPv6 literal without brackets or zone; nullopt otherwise.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// "address/length"; with allowBare, a plain address counts as /32 or /128.
std::optional<AddressPrefix> parseAddressPrefix(std::string_view text, bool allowBare);

}  // namespace corvane::engine
