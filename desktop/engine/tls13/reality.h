// REALITY on the client side: the key a client shares with the server, the
// session id that carries the client's proof sealed under it, and the check
// that the server's certificate proves the server holds the same key.
// A server that cannot open the seal relays the connection to a real site,
// whose certificate then fails the check: that dial is a decoy's, and no
// byte of ours may follow on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "engine/tls13/tls13_client.h"

namespace corvane::engine::tls13 {

using RealityKey = std::array<uint8_t, 32>;

// What the sealed session id says about the client.
struct RealityIds {
  std::array<uint8_t, 3> version{26, 7, 28};  // client release x.y.z; servers may bound it
  uint32_t unixTime = 0;                      // seconds; servers may bound the clock skew
  std::array<uint8_t, 8> shortId{};           // the configured short id, zero-padded on the right
};

// HKDF-SHA256 over X25519(x25519Private, serverPublic), salted with the first
// 20 bytes of the ClientHello random, info "REALITY".
Result<RealityKey> realityAuthKey(std::span<const uint8_t, 32> x25519Private,
                                  std::span<const uint8_t, 32> serverPublic,
                                  std::span<const uint8_t, 32> random);

// The 16 plaintext bytes of the session id: version, a reserved zero, time, short id.
std::array<uint8_t, 16> realitySessionPlain(const RealityIds& ids);

// AES-256-GCM of plain under authKey with the last 12 bytes of the random as
// nonce: 16 bytes of ciphertext, then the tag.
Result<std::array<uint8_t, 32>> realitySealBytes(const RealityKey& authKey,
                                                 std::span<const uint8_t, 32> random,
                                                 std::span<const uint8_t, 16> plain,
                                                 std::span<const uint8_t> aad);

// Seals ids into the 32 zero bytes at sessionIdOffset of the whole ClientHello
// message (handshake header included), which is the additional data.
Status realitySeal(std::span<uint8_t> message, size_t sessionIdOffset,
                   std::span<const uint8_t, 32> random, const RealityKey& authKey,
                   const RealityIds& ids);

// HMAC-SHA512(authKey, the certificate's Ed25519 public key): what a genuine
// server writes into its certificate's signature field.
std::array<uint8_t, 64> realityCertificateProof(const RealityKey& authKey,
                                                std::span<const uint8_t, 32> publicKey);

// Accepts the leaf certificate (DER) only when it is Ed25519 and carries the
// proof; otherwise names the server a decoy.
Status realityCheckCertificate(std::span<const uint8_t> leafDer, const RealityKey& authKey);

// What a connection needs to speak REALITY.
struct RealityOptions {
  std::array<uint8_t, 32> serverPublic{};  // the server's X25519 public key
  std::vector<uint8_t> shortId;            // up to 8 bytes; shorter ones are zero-padded
};

// Hooks for one connection: seal the hello under a fresh AuthKey, then accept
// only a server whose certificate proves that key.
Hooks realityHooks(const RealityOptions& options);

}  // namespace corvane::engine::tls13
