/*
 * Wraps OpenSSL EVP keys as one ephemeral key-exchange share per group. generate creates the key
 * and caches its wire form: the raw 32-byte X25519 key or an uncompressed P-256/P-384 point, plus
 * the raw X25519 private key. agree rebuilds the server's key in the same group, derives the
 * shared secret, and rejects wrong sizes and an all-zero result. The key sits in a shared_ptr, so
 * copies of a KeyShare share one key.
 */
#include "engine/tls13/key_share.h"

#include <openssl/core_names.h>

#include <algorithm>
#include <string>

namespace corvane::engine::tls13 {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Reached only for the NIST groups, after supportedGroup. Anything other than P-256 is taken as
// P-384.
const char* curveName(uint16_t group) { return group == kSecp256r1 ? "P-256" : "P-384"; }
// An uncompressed point is one 0x04 byte plus two coordinates: 1 + 2*32 = 65 and 1 + 2*48 = 97.
size_t pointLength(uint16_t group) { return group == kSecp256r1 ? 65 : 97; }

std::string groupText(uint16_t group) {
  char buf[8];
  // Example: 29 becomes "0x001d". Eight bytes hold "0x", four hex digits and the terminator.
  std::snprintf(buf, sizeof buf, "0x%04x", group);
  return buf;
}

}  // namespace

bool supportedGroup(uint16_t group) {
  return group == kX25519 || group == kSecp256r1 || group == kSecp384r1;
}

Result<KeyShare> KeyShare::generate(uint16_t group) {
  if (!supportedGroup(group)) return Error{"tls: no key exchange for group " + groupText(group)};
  KeyShare share;
  share.group_ = group;
  EVP_PKEY* key = group == kX25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curveName(group));
  if (!key) return Error{"tls: cannot generate a key share for group " + groupText(group)};
  // The key is handed to share.key_ at once, so the error returns below still free it.
  share.key_.reset(key, EVP_PKEY_free);
  if (group == kX25519) {
    share.public_.resize(32);
    size_t len = 32;
    size_t privLen = 32;
    // Both raw keys must come back at exactly 32 bytes, or the share is refused.
    if (EVP_PKEY_get_raw_public_key(key, share.public_.data(), &len) != 1 || len != 32 ||
        EVP_PKEY_get_raw_private_key(key, share.x25519Private_.data(), &privLen) != 1 || privLen != 32)
      return Error{"tls: cannot read the X25519 key share"};
    return share;
  }
  share.public_.resize(pointLength(group));
  size_t len = 0;
  // The encoded public key is the uncompressed point, and it must fill the buffer exactly.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, share.public_.data(),
                                      share.public_.size(), &len) != 1 ||
      len != share.public_.size())
    return Error{"tls: cannot encode the key share for group " + groupText(group)};
  return share;
}

Result<Bytes> KeyShare::agree(std::span<const uint8_t> peer) const {
  PkeyPtr peerKey(nullptr, EVP_PKEY_free);
  if (group_ == kX25519) {
    if (peer.size() != 32) return Error{"tls: server X25519 share of " + std::to_string(peer.size()) + " bytes"};
    peerKey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  } else {
    // Only a point of the group's exact length starting with 4 is accepted. Compressed forms fail
    // here.
    if (peer.size() != pointLength(group_) || peer[0] != 4)
      return Error{"tls: server share for group " + groupText(group_) + " is not an uncompressed point"};
    peerKey.reset(EVP_PKEY_new());
    // The peer key takes its group from our own key, then the server's point. Any failure clears
    // peerKey, so the single check below reports it.
    if (peerKey && (EVP_PKEY_copy_parameters(peerKey.get(), key_.get()) != 1 ||
                    EVP_PKEY_set1_encoded_public_key(peerKey.get(), peer.data(), peer.size()) != 1))
      peerKey.reset();
  }
  if (!peerKey) return Error{"tls: server key share for group " + groupText(group_) + " is invalid"};
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
  size_t len = 0;
  // The first derive call, with a null buffer, only asks for the secret's length.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    return Error{"tls: server key share for group " + groupText(group_) + " is invalid"};
  Bytes shared(len);
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1)
    return Error{"tls: key exchange failed for group " + groupText(group_)};
  shared.resize(len);
  // An all-zero shared secret is refused, for example X25519 with a low-order point from the
  // server.
  if (std::all_of(shared.begin(), shared.end(), [](uint8_t b) { return b == 0; }))
    return Error{"tls: server key share gives an all-zero secret (alert illegal_parameter)"};
  return shared;
}

}  // namespace corvane::engine::tls13
