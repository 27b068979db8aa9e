// Salamander: every UDP packet that carries QUIC becomes a fresh 8-byte salt
// followed by the packet XORed with BLAKE2b-256(password ‖ salt).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "engine/quic/quic_connection.h"

namespace corvane::engine::hysteria2 {

class Salamander : public quic::PacketTransform {
 public:
  static constexpr size_t kSaltSize = 8;

  explicit Salamander(std::string password) : password_(std::move(password)) {}

  size_t overhead() const override { return kSaltSize; }
  void encode(std::span<const std::byte> in, std::vector<std::byte>& out) override;
  // False for a packet too short to hold a salt and one byte.
  bool decode(std::span<const std::byte> in, std::vector<std::byte>& out) override;

  // encode with a given salt, for known-answer tests.
  void encodeWithSalt(std::span<const std::byte, kSaltSize> salt, std::span<const std::byte> in,
                      std::vector<std::byte>& out) const;

 private:
  void apply(std::span<const std::byte> salt, std::span<const std::byte> in, std::byte* out) const;

  std::string password_;
};

}  // namespace corvane::engine::hysteria2
