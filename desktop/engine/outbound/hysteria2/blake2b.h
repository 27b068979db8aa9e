// Unkeyed BLAKE2b with a chosen digest length (RFC 7693). OpenSSL 3.0 only
// offers the 64-byte digest, which is not a prefix of the shorter ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::engine::hysteria2 {

// Hashes the concatenation of a and b into out (1..64 bytes).
void blake2b(std::span<const std::byte> a, std::span<const std::byte> b, std::span<std::byte> out);

}  // namespace corvane::engine::hysteria2
