// The TLS 1.3 key schedule: HKDF with the "tls13 " labels, the stage secrets,
// traffic keys and Finished values, over the cipher suite's hash.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/tls13/wire.h"

namespace corvane::engine::tls13 {

enum class Aead { aes128gcm, aes256gcm, chacha20poly1305 };

struct CipherSuite {
  uint16_t code;          // wire value, 0x1301...
  Aead aead;              // record protection
  size_t keyLength;       // AEAD key bytes
  const EVP_MD* (*md)();  // the suite's hash
  std::string_view name;  // for errors and logs
};

// The suites this client can run; null for any other code.
const CipherSuite* findSuite(uint16_t code);

Bytes hkdfExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
Bytes hkdfExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                      std::span<const uint8_t> context, size_t length);
Bytes hashOf(const EVP_MD* md, std::span<const uint8_t> data);
Bytes hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data);

struct TrafficKeys {
  Bytes key;
  Bytes iv;  // 12 bytes
};

TrafficKeys trafficKeys(const CipherSuite& suite, std::span<const uint8_t> secret);
// The secret after a KeyUpdate.
Bytes nextTrafficSecret(const CipherSuite& suite, std::span<const uint8_t> secret);
// Finished's verify_data for a handshake traffic secret and transcript hash.
Bytes finishedMac(const CipherSuite& suite, std::span<const uint8_t> secret,
                  std::span<const uint8_t> transcriptHash);

// The stage secrets of one full (not resumed) handshake.
class KeySchedule {
 public:
  explicit KeySchedule(const CipherSuite& suite);

  // Mixes in the key exchange's shared secret; transcriptHash covers
  // ClientHello..ServerHello.
  void handshake(std::span<const uint8_t> shared, std::span<const uint8_t> transcriptHash);
  // transcriptHash covers ClientHello..server Finished.
  void application(std::span<const uint8_t> transcriptHash);

  const Bytes& handshakeSecret() const { return handshakeSecret_; }
  const Bytes& masterSecret() const { return masterSecret_; }
  const Bytes& clientHandshake() const { return clientHandshake_; }
  const Bytes& serverHandshake() const { return serverHandshake_; }
  const Bytes& clientApplication() const { return clientApplication_; }
  const Bytes& serverApplication() const { return serverApplication_; }

 private:
  Bytes derive(std::span<const uint8_t> secret, std::string_view label,
               std::span<const uint8_t> transcriptHash) const;

  const CipherSuite& suite_;
  Bytes handshakeSecret_;
  Bytes masterSecret_;
  Bytes clientHandshake_;
  Bytes serverHandshake_;
  Bytes clientApplication_;
  Bytes serverApplication_;
};

// The running transcript. Messages are kept whole until the suite (and so the
// hash) is known, and so that a HelloRetryRequest can replace the first
// ClientHello by its hash.
class Transcript {
 public:
  void add(std::span<const uint8_t> message) { data_.insert(data_.end(), message.begin(), message.end()); }
  // After a HelloRetryRequest: the first ClientHello becomes message_hash.
  void replaceWithMessageHash(const EVP_MD* md);
  Bytes hash(const EVP_MD* md) const { return hashOf(md, data_); }
  const Bytes& data() const { return data_; }

 private:
  Bytes data_;
};

}  // namespace corvane::engine::tls13
