// Parsers of the server's handshake messages, and the assembler that cuts
// them out of records. Every length is checked against what is there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/tls13/wire.h"

namespace corvane::engine::tls13 {

enum HandshakeType : uint8_t {
  kClientHelloType = 1,
  kServerHelloType = 2,
  kNewSessionTicketType = 4,
  kEncryptedExtensionsType = 8,
  kCertificateType = 11,
  kCertificateRequestType = 13,
  kCertificateVerifyType = 15,
  kFinishedType = 20,
  kKeyUpdateType = 24,
  kCompressedCertificateType = 25,
  kMessageHashType = 254,
};

// The largest handshake message accepted (a certificate chain, after decompression too).
constexpr size_t kMaxHandshakeMessage = 256 * 1024;

struct HandshakeMessage {
  uint8_t type = 0;
  Bytes whole;  // header included, as the transcript takes it
  std::span<const uint8_t> body() const { return std::span(whole).subspan(4); }
};

// Collects handshake bytes from records and hands out whole messages.
class HandshakeAssembler {
 public:
  Status add(std::span<const uint8_t> bytes);
  std::optional<HandshakeMessage> next();
  // True when a message is partly received: keys may not change then.
  bool empty() const { return pending_.empty(); }

 private:
  Bytes pending_;
};

struct ServerHello {
  bool retry = false;                 // a HelloRetryRequest
  uint16_t cipherSuite = 0;
  uint16_t group = 0;                 // key_share's (or, in a retry, the requested) group
  std::span<const uint8_t> keyShare;  // the server's share; empty in a retry
  Bytes cookie;                       // a retry's cookie
};
Result<ServerHello> parseServerHello(std::span<const uint8_t> body, std::span<const uint8_t> sessionId);

struct EncryptedExtensions {
  std::string alpn;   // "" when none
  bool alps = false;  // the server sent application settings
};
Result<EncryptedExtensions> parseEncryptedExtensions(std::span<const uint8_t> body,
                                                     const std::vector<std::string>& offeredAlpn,
                                                     const std::vector<std::string>& offeredAlps);

// The certificates (DER), leaf first.
Result<std::vector<Bytes>> parseCertificate(std::span<const uint8_t> body);
// A CompressedCertificate's body back to a Certificate's body (brotli only).
Result<Bytes> decompressCertificate(std::span<const uint8_t> body);

struct CertificateVerify {
  uint16_t scheme = 0;
  std::span<const uint8_t> signature;
};
Result<CertificateVerify> parseCertificateVerify(std::span<const uint8_t> body);

// A CertificateRequest's context (the client answers with an empty Certificate).
Result<Bytes> parseCertificateRequest(std::span<const uint8_t> body);

// KeyUpdate: whether the server asks for ours.
Result<bool> parseKeyUpdate(std::span<const uint8_t> body);

Bytes handshakeMessage(uint8_t type, std::span<const uint8_t> body);

std::string hex16(uint16_t v);

}  // namespace corvane::engine::tls13
