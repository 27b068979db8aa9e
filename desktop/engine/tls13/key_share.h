// Ephemeral key exchange for the groups this client can finish: X25519,
// P-256 and P-384.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"
#include "engine/tls13/wire.h"

namespace corvane::engine::tls13 {

constexpr uint16_t kX25519 = 0x001d;
constexpr uint16_t kSecp256r1 = 0x0017;
constexpr uint16_t kSecp384r1 = 0x0018;

bool supportedGroup(uint16_t group);

class KeyShare {
 public:
  static Result<KeyShare> generate(uint16_t group);

  uint16_t group() const { return group_; }
  // What goes on the wire: the X25519 key or an uncompressed point.
  const Bytes& publicKey() const { return public_; }
  // The raw X25519 private key (zero for the other groups).
  const std::array<uint8_t, 32>& x25519Private() const { return x25519Private_; }
  // The shared secret with the server's share; a malformed share is an error.
  Result<Bytes> agree(std::span<const uint8_t> peer) const;

 private:
  uint16_t group_ = 0;
  std::shared_ptr<EVP_PKEY> key_;
  Bytes public_;
  std::array<uint8_t, 32> x25519Private_{};
};

}  // namespace corvane::engine::tls13
