/*
 * Runs the TLS 1.3 key schedule on OpenSSL's HMAC and digest calls. The free functions give
 * HKDF-Extract, HKDF-Expand-Label, traffic keys, the KeyUpdate secret and Finished values over a
 * suite's hash. KeySchedule chains them into the handshake stage and then the master stage, so
 * handshake() must run before application(), which reads handshakeSecret_. Transcript keeps the
 * raw messages so the hash can be chosen once the suite is known.
 */
#include "engine/tls13/key_schedule.h"

#include <openssl/hmac.h>

#include <array>
#include <string>

namespace corvane::engine::tls13 {
namespace {

// SHA-384 is used only with AES-256-GCM. Key lengths are 16 or 32 bytes.
constexpr std::array<CipherSuite, 3> kSuites{{
    {0x1301, Aead::aes128gcm, 16, EVP_sha256, "TLS_AES_128_GCM_SHA256"},
    {0x1302, Aead::aes256gcm, 32, EVP_sha384, "TLS_AES_256_GCM_SHA384"},
    {0x1303, Aead::chacha20poly1305, 32, EVP_sha256, "TLS_CHACHA20_POLY1305_SHA256"},
}};

size_t hashLength(const EVP_MD* md) { return static_cast<size_t>(EVP_MD_get_size(md)); }

}  // namespace

const CipherSuite* findSuite(uint16_t code) {
  for (const auto& s : kSuites)
    if (s.code == code) return &s;
  return nullptr;
}

Bytes hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // The buffer is sized for the largest digest, then cut to the length HMAC reports (32 for
  // SHA-256, 48 for SHA-384).
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

Bytes hashOf(const EVP_MD* md, std::span<const uint8_t> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

Bytes hkdfExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  // An empty salt becomes a hash-length string of zeros, as HKDF-Extract defines.
  Bytes zeros(hashLength(md), 0);
  return hmac(md, salt.empty() ? std::span<const uint8_t>(zeros) : salt, ikm);
}

Bytes hkdfExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                      std::span<const uint8_t> context, size_t length) {
  WireWriter info;
  // HkdfLabel: a two-byte output length, then "tls13 " plus the label under a one-byte length,
  // then the context under a one-byte length.
  info.u16(static_cast<uint16_t>(length));
  info.open(1);
  info.bytes(std::span(reinterpret_cast<const uint8_t*>("tls13 "), 6));
  info.bytes(std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  info.close();
  info.open(1);
  info.bytes(context);
  info.close();

  // HKDF-Expand: T(i) = HMAC(secret, T(i-1) | info | i).
  Bytes out;
  Bytes block;
  // Each round appends one hash-sized block. A 12-byte IV with SHA-256 takes one 32-byte block cut
  // to 12; 48 bytes with SHA-256 take two blocks (64 bytes) cut to 48.
  for (uint8_t i = 1; out.size() < length; ++i) {
    Bytes input = block;
    input.insert(input.end(), info.data().begin(), info.data().end());
    input.push_back(i);
    block = hmac(md, secret, input);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

TrafficKeys trafficKeys(const CipherSuite& suite, std::span<const uint8_t> secret) {
  // Both use an empty context. The IV is always 12 bytes, whatever the AEAD.
  return {hkdfExpandLabel(suite.md(), secret, "key", {}, suite.keyLength),
          hkdfExpandLabel(suite.md(), secret, "iv", {}, 12)};
}

Bytes nextTrafficSecret(const CipherSuite& suite, std::span<const uint8_t> secret) {
  return hkdfExpandLabel(suite.md(), secret, "traffic upd", {}, hashLength(suite.md()));
}

Bytes finishedMac(const CipherSuite& suite, std::span<const uint8_t> secret,
                  std::span<const uint8_t> transcriptHash) {
  const EVP_MD* md = suite.md();
  // The Finished key comes from the handshake traffic secret with an empty context. Its HMAC over
  // the transcript hash is the verify_data.
  Bytes key = hkdfExpandLabel(md, secret, "finished", {}, hashLength(md));
  return hmac(md, key, transcriptHash);
}

KeySchedule::KeySchedule(const CipherSuite& suite) : suite_(suite) {}

Bytes KeySchedule::derive(std::span<const uint8_t> secret, std::string_view label,
                          std::span<const uint8_t> transcriptHash) const {
  // Derive-Secret: the output is one hash length and the context is the transcript hash given.
  return hkdfExpandLabel(suite_.md(), secret, label, transcriptHash, hashLength(suite_.md()));
}

void KeySchedule::handshake(std::span<const uint8_t> shared, std::span<const uint8_t> transcriptHash) {
  const EVP_MD* md = suite_.md();
  Bytes zeros(hashLength(md), 0);
  // With no PSK, the early secret is Extract over a zero salt and zero input. Its "derived"
  // secret, taken over the hash of empty input, salts the ECDHE Extract.
  Bytes early = hkdfExtract(md, {}, zeros);
  Bytes salt = derive(early, "derived", hashOf(md, {}));
  handshakeSecret_ = hkdfExtract(md, salt, shared);
  clientHandshake_ = derive(handshakeSecret_, "c hs traffic", transcriptHash);
  serverHandshake_ = derive(handshakeSecret_, "s hs traffic", transcriptHash);
}

void KeySchedule::application(std::span<const uint8_t> transcriptHash) {
  const EVP_MD* md = suite_.md();
  Bytes zeros(hashLength(md), 0);
  // Reads handshakeSecret_, so handshake() must already have run. The master Extract uses zeros as
  // its input key material.
  Bytes salt = derive(handshakeSecret_, "derived", hashOf(md, {}));
  masterSecret_ = hkdfExtract(md, salt, zeros);
  clientApplication_ = derive(masterSecret_, "c ap traffic", transcriptHash);
  serverApplication_ = derive(masterSecret_, "s ap traffic", transcriptHash);
}

void Transcript::replaceWithMessageHash(const EVP_MD* md) {
  Bytes h = hashOf(md, data_);
  // message_hash: handshake type 254 and a three-byte length holding the hash size (32 or 48),
  // followed by the hash. This replaces all of data_, so it must run while data_ holds only the
  // first ClientHello.
  data_ = {254, 0, 0, static_cast<uint8_t>(h.size())};
  data_.insert(data_.end(), h.begin(), h.end());
}

}  // namespace corvane::engine::tls13
