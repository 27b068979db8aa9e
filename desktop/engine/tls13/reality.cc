/*
 * Implements the client side of REALITY with OpenSSL. realityAuthKey turns an X25519 exchange with
 * the server's static key into a 32-byte AuthKey through HKDF-SHA256. realitySeal encrypts a
 * 16-byte identity with AES-256-GCM into the ClientHello's session id, using the whole hello as
 * additional data. realityCheckCertificate accepts the server only if its leaf certificate's
 * signature field equals HMAC-SHA512 over its Ed25519 key under that same AuthKey. realityHooks
 * ties these steps together through one shared key, so the hello must be sealed before the
 * certificate is checked.
 */
#include "engine/tls13/reality.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>

namespace corvane::engine::tls13 {
namespace {

// These deleters let std::unique_ptr release OpenSSL objects on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Computes the raw X25519 shared secret from the client's private key and the server's public key.
// Any OpenSSL failure, or an output that is not exactly 32 bytes, becomes an error.
Result<std::array<uint8_t, 32>> x25519(std::span<const uint8_t, 32> priv,
                                       std::span<const uint8_t, 32> peer) {
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!mine || !theirs) return Error{"reality: bad X25519 key"};
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  std::array<uint8_t, 32> shared{};
  size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size())
    return Error{"reality: X25519 with the server's public_key failed"};
  return shared;
}

}  // namespace

// The random's first 20 bytes are the HKDF salt; realitySealBytes uses its last 12 bytes as the
// nonce, so together they cover all 32.
Result<RealityKey> realityAuthKey(std::span<const uint8_t, 32> x25519Private,
                                  std::span<const uint8_t, 32> serverPublic,
                                  std::span<const uint8_t, 32> random) {
  auto shared = x25519(x25519Private, serverPublic);
  if (!shared) return shared.error();
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  static const unsigned char kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
  RealityKey key{};
  size_t len = key.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), random.data(), 20) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), shared->data(), static_cast<int>(shared->size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), kInfo, sizeof kInfo) != 1 ||
      EVP_PKEY_derive(ctx.get(), key.data(), &len) != 1 || len != key.size())
    return Error{"reality: HKDF failed"};
  // The X25519 secret is wiped once the AuthKey has been derived from it.
  OPENSSL_cleanse(shared->data(), shared->size());
  return key;
}

// Lays out bytes 0-2 as the version and byte 3 as zero (the array starts zeroed). Bytes 4-7 hold
// the time big-endian and bytes 8-15 the short id. For example, unixTime 0x01020304 gives p[4..7]
// = 01 02 03 04.
std::array<uint8_t, 16> realitySessionPlain(const RealityIds& ids) {
  std::array<uint8_t, 16> p{};
  std::copy(ids.version.begin(), ids.version.end(), p.begin());
  p[4] = static_cast<uint8_t>(ids.unixTime >> 24);
  p[5] = static_cast<uint8_t>(ids.unixTime >> 16);
  p[6] = static_cast<uint8_t>(ids.unixTime >> 8);
  p[7] = static_cast<uint8_t>(ids.unixTime);
  std::copy(ids.shortId.begin(), ids.shortId.end(), p.begin() + 8);
  return p;
}

Result<std::array<uint8_t, 32>> realitySealBytes(const RealityKey& authKey,
                                                 std::span<const uint8_t, 32> random,
                                                 std::span<const uint8_t, 16> plain,
                                                 std::span<const uint8_t> aad) {
  // The IV length is set to 12 before the key and nonce are given, and the additional data goes in
  // before the plaintext, as GCM needs. For GCM, EncryptFinal emits no bytes, so the 16-byte tag
  // fills out[16..31] after the 16 bytes of ciphertext.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::array<uint8_t, 32> out{};
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, authKey.data(), random.data() + 20) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), 16) != 1 || len != 16 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + 16, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 16) != 1)
    return Error{"reality: sealing the session id failed"};
  return out;
}

Status realitySeal(std::span<uint8_t> message, size_t sessionIdOffset,
                   std::span<const uint8_t, 32> random, const RealityKey& authKey,
                   const RealityIds& ids) {
  // The offset is compared with the size before subtracting, so the unsigned subtraction cannot
  // wrap.
  if (sessionIdOffset > message.size() || message.size() - sessionIdOffset < 32)
    return Error{"reality: the ClientHello has no room for a session id at offset " +
                 std::to_string(sessionIdOffset)};
  auto sessionId = message.subspan(sessionIdOffset, 32);
  // The session id must still be zero, because the whole message, including those 32 bytes, is the
  // additional data. The sealed bytes are written over it only afterwards.
  if (std::any_of(sessionId.begin(), sessionId.end(), [](uint8_t b) { return b != 0; }))
    return Error{"reality: the ClientHello's session id is not zero before sealing"};
  auto plain = realitySessionPlain(ids);
  auto sealed = realitySealBytes(authKey, random, plain, message);
  if (!sealed) return sealed.error();
  std::copy(sealed->begin(), sealed->end(), sessionId.begin());
  return {};
}

// HMAC-SHA512 always gives 64 bytes, so len is not checked.
std::array<uint8_t, 64> realityCertificateProof(const RealityKey& authKey,
                                                std::span<const uint8_t, 32> publicKey) {
  std::array<uint8_t, 64> mac{};
  unsigned len = 0;
  HMAC(EVP_sha512(), authKey.data(), static_cast<int>(authKey.size()), publicKey.data(),
       publicKey.size(), mac.data(), &len);
  return mac;
}

// Parses the leaf, requires an Ed25519 key and compares the certificate's signature bits with the
// expected proof. The length is checked first, then CRYPTO_memcmp compares in constant time.
Status realityCheckCertificate(std::span<const uint8_t> leafDer, const RealityKey& authKey) {
  const unsigned char* p = leafDer.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(leafDer.size())));
  if (!cert) return Error{"reality: the server's certificate does not parse"};
  // X509_get0_pubkey returns a key owned by cert, so nothing is freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key || EVP_PKEY_id(key) != EVP_PKEY_ED25519)
    return Error{"reality: decoy: the server answered with an ordinary certificate, so it did not "
                 "accept our REALITY proof and relayed us to its target (check public_key and "
                 "short_id)"};
  std::array<uint8_t, 32> raw{};
  size_t rawLen = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &rawLen) != 1 || rawLen != raw.size())
    return Error{"reality: the server's Ed25519 key does not parse"};
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert.get());
  auto want = realityCertificateProof(authKey, raw);
  if (!sig || ASN1_STRING_length(sig) != static_cast<int>(want.size()) ||
      CRYPTO_memcmp(ASN1_STRING_get0_data(sig), want.data(), want.size()) != 0)
    return Error{"reality: not a REALITY server: its certificate does not prove our REALITY key"};
  return {};
}

// Builds a fresh pair of hooks per connection, so each connection has its own AuthKey. The key
// lives in a shared optional that both lambdas hold.
Hooks realityHooks(const RealityOptions& options) {
  // Set by the seal, read by the certificate check of the same handshake.
  auto authKey = std::make_shared<std::optional<RealityKey>>();
  // The short id is copied up to 8 bytes and the rest stays zero. For example, 3 configured bytes
  // fill bytes 0-2 of shortId.
  RealityIds ids;
  std::copy_n(options.shortId.begin(), std::min(options.shortId.size(), ids.shortId.size()),
              ids.shortId.begin());
  Hooks hooks;
  hooks.sealHello = [authKey, ids, serverPublic = options.serverPublic](
                        HelloContext& hello) mutable -> Status {
    auto key = realityAuthKey(hello.x25519Private, serverPublic, hello.random);
    if (!key) return key.error();
    // The time is taken at each seal, so every hello carries the current clock.
    ids.unixTime = static_cast<uint32_t>(std::time(nullptr));
    if (auto s = realitySeal(hello.message, hello.sessionIdOffset, hello.random, *key, ids); !s)
      return s;
    *authKey = *key;
    return {};
  };
  hooks.checkCertificate = [authKey](std::span<const uint8_t> leafDer) -> Status {
    if (!*authKey) return Error{"reality: certificate check before the hello was sealed"};
    return realityCheckCertificate(leafDer, **authKey);
  };
  return hooks;
}

}  // namespace corvane::engine::tls13
