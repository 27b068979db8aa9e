// The browser-shaped ClientHello: what a fingerprint offers and in what order
// (a plan, drawn once per connection), and its encoding. The plan stays for a
// second hello after a HelloRetryRequest.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tls13/key_share.h"
#include "engine/tls13/wire.h"

namespace corvane::engine::tls13 {

enum class Fingerprint { chrome, randomized };

// Extension code points the hello uses.
enum Extension : uint16_t {
  kServerName = 0,
  kStatusRequest = 5,
  kSupportedGroups = 10,
  kEcPointFormats = 11,
  kSignatureAlgorithms = 13,
  kAlpn = 16,
  kSignedCertificateTimestamp = 18,
  kPadding = 21,
  kExtendedMasterSecret = 23,
  kCompressCertificate = 27,
  kSessionTicket = 35,
  kPreSharedKey = 41,
  kSupportedVersions = 43,
  kCookie = 44,
  kPskKeyExchangeModes = 45,
  kKeyShare = 51,
  kApplicationSettings = 0x44cd,
  kEncryptedClientHello = 0xfe0d,
  kRenegotiationInfo = 0xff01,
};

// The fingerprint for a configured name; unknown and other browsers' names
// map to the nearest one we have, and say so in the log.
Fingerprint fingerprintFor(std::string_view name);
// The name fingerprintFor takes back without a word: "chrome", "randomized".
std::string_view fingerprintName(Fingerprint fingerprint);

bool isGrease(uint16_t v);

struct HelloPlan {
  std::vector<uint16_t> cipherSuites;       // in order, GREASE included
  std::vector<uint16_t> extensions;         // in order, both GREASE ones included; padding follows when due
  std::vector<uint16_t> groups;             // supported_groups, GREASE included
  std::vector<uint16_t> keyShareGroups;     // groups with a share in the first hello
  uint16_t greaseGroup = 0;                 // GREASE value in groups and key_share; 0 for none
  std::vector<uint16_t> supportedVersions;  // GREASE included
  std::vector<uint16_t> signatureSchemes;   // GREASE included
  std::vector<std::string> alpn;            // offered protocols
  std::vector<std::string> alps;            // ALPS protocols (subset of alpn); empty: no ALPS
  std::string serverName;                   // SNI; empty: none
  uint8_t echConfigId = 0;                  // GREASE ECH
  uint16_t echAead = 1;                     // GREASE ECH AEAD: 1 AES-128-GCM, 3 ChaCha20-Poly1305
  std::array<uint8_t, 32> echEnc{};         // GREASE ECH encapsulated key
  size_t echPayload = 144;                  // GREASE ECH payload length: 144, 176, 208 or 240
};

// Draws the per-connection choices (GREASE values, extension order, ECH
// bytes). An empty alpn takes the fingerprint's own.
HelloPlan makePlan(Fingerprint fingerprint, std::string serverName, std::vector<std::string> alpn);

struct HelloInput {
  std::array<uint8_t, 32> random{};
  std::array<uint8_t, 32> sessionId{};
  std::vector<const KeyShare*> shares;  // in order; a GREASE share is added by the plan
  Bytes cookie;                         // from a HelloRetryRequest; empty: none
  bool retry = false;                   // the second hello: no GREASE key share
};

// The ClientHello handshake message (4-byte header included).
Bytes encodeClientHello(const HelloPlan& plan, const HelloInput& input);

// Where the session id sits in an encoded hello.
constexpr size_t kSessionIdOffset = 4 + 2 + 32 + 1;

}  // namespace corvane::engine::tls13
