#include "engine/outbound/hysteria2/salamander.h"

#include <openssl/rand.h>

#include "engine/outbound/hysteria2/blake2b.h"

namespace corvane::engine::hysteria2 {

void Salamander::apply(std::span<const std::byte> salt, std::span<const std::byte> in,
                       std::byte* out) const {
  std::array<std::byte, 32> key;
  blake2b(std::as_bytes(std::span(password_)), salt, key);
  // Byte i uses key[i % 32], so byte 40 uses key[8].
  for (size_t i = 0; i < in.size(); i++) out[i] = in[i] ^ key[i % key.size()];
}

void Salamander::encodeWithSalt(std::span<const std::byte, kSaltSize> salt,
                                std::span<const std::byte> in, std::vector<std::byte>& out) const {
  // out is resized and fully overwritten, so its previous contents do not matter.
  out.resize(kSaltSize + in.size());
  std::copy(salt.begin(), salt.end(), out.begin());
  apply(salt, in, out.data() + kSaltSize);
}

void Salamander::encode(std::span<const std::byte> in, std::vector<std::byte>& out) {
  std::array<std::byte, kSaltSize> salt;
  RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), salt.size());
  encodeWithSalt(salt, in, out);
}

bool Salamander::decode(std::span<const std::byte> in, std::vector<std::byte>& out) {
  // A salt alone, or anything shorter, fails; an 8-byte input returns false.
  if (in.size() <= kSaltSize) return false;
  out.resize(in.size() - kSaltSize);
  apply(in.first(kSaltSize), in.subspan(kSaltSize), out.data());
  return true;
}

}  // namespace corvane::engine::hysteria2
