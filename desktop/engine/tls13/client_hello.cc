/*
 * Builds a browser-shaped TLS ClientHello in two steps: makePlan draws the per-connection choices
 * once (GREASE values, suite, group and extension order, GREASE ECH fields), and encodeClientHello
 * writes a plan together with per-hello input (random, session id, key shares, cookie). All
 * randomness comes from OpenSSL's RAND_bytes through randomBelow. Because the plan is kept, a
 * second hello after a HelloRetryRequest repeats the same order and GREASE values. Only the shares
 * change, a cookie is added and the GREASE key share is dropped. encodeExtension writes each
 * extension body with WireWriter's nested length-prefixed open/close blocks.
 */
#include "engine/tls13/client_hello.h"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

#include "engine/log/engine_log.h"


namespace corvane::engine::tls13 {
namespace {

// Chrome's cipher suites after its GREASE value.
constexpr uint16_t kChromeSuites[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                      0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
// Chrome's signature schemes after its GREASE value, without the ML-DSA
// schemes it has begun to offer: OpenSSL 3.0 cannot check those.
constexpr uint16_t kChromeSchemes[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
// Chrome's extensions between the two GREASE ones, permuted per connection.
// Left out: the hybrid ML-KEM group (no ML-KEM here, see the groups) and the
// trust-anchor extension 0xca34 whose content is unknown.
constexpr uint16_t kChromeExtensions[] = {
    kServerName,   kStatusRequest,         kSupportedGroups,    kEcPointFormats,
    kSignatureAlgorithms, kAlpn,           kSignedCertificateTimestamp, kExtendedMasterSecret,
    kCompressCertificate, kSessionTicket,  kSupportedVersions,  kPskKeyExchangeModes,
    kKeyShare,     kApplicationSettings,   kEncryptedClientHello, kRenegotiationInfo};
// The hybrid X25519MLKEM768 group Chrome puts first is left out: OpenSSL 3.0
// has no ML-KEM, and a group must not be offered that cannot be finished.
constexpr uint16_t kChromeGroups[] = {kX25519, kSecp256r1, kSecp384r1};

// Draws 32 random bits from OpenSSL and reduces them modulo n, giving 0..n-1. n must not be zero.
uint32_t randomBelow(uint32_t n) {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v % n;
}

// A GREASE value 0x?A?A, different from every one in used.
uint16_t grease(std::vector<uint16_t>& used) {
  // Loops until it finds a value not yet in used and records it, so the GREASE values within one
  // plan all differ. makePlan draws six of the sixteen possible values.
  for (;;) {
    uint16_t nibble = static_cast<uint16_t>(randomBelow(16));
    // Example: nibble 3 gives 0x3000 | 0x0a00 | 0x30 | 0x0a = 0x3a3a, so both bytes are equal and
    // end in 0xa, which is what isGrease tests.
    uint16_t v = static_cast<uint16_t>((nibble << 12) | 0x0a00 | (nibble << 4) | 0x0a);
    if (std::find(used.begin(), used.end(), v) != used.end()) continue;
    used.push_back(v);
    return v;
  }
}

template <class T>
void shuffle(std::vector<T>& v) {
  // Fisher–Yates shuffle: for each i from the size down to 2, slot i-1 is swapped with a random
  // slot in 0..i-1, so every order can occur.
  for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[randomBelow(static_cast<uint32_t>(i))]);
}

// Writes s with a one-byte length prefix, the framing of each ALPN and ALPS protocol name.
void addText(WireWriter& w, std::string_view s) {
  w.open(1);
  w.bytes(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  w.close();
}

void encodeExtension(WireWriter& w, uint16_t type, const HelloPlan& plan, const HelloInput& input,
                     bool last) {
  // A GREASE extension has an empty body, except the final extension of the hello, which carries
  // one zero byte. The caller sets last only for that one.
  if (isGrease(type)) {
    w.u16(type);
    w.open(2);
    if (last) w.u8(0);
    w.close();
    return;
  }
  // An extension with nothing to carry is skipped whole, type included, so a missing SNI, ALPN,
  // ALPS or cookie leaves no empty extension on the wire.
  if (type == kServerName && plan.serverName.empty()) return;
  if ((type == kAlpn && plan.alpn.empty()) || (type == kApplicationSettings && plan.alps.empty())) return;
  if (type == kCookie && input.cookie.empty()) return;
  w.u16(type);
  w.open(2);
  switch (type) {
    case kServerName:
      // server_name list with a single entry of name type 0 (host name), followed by the name with
      // a two-byte length.
      w.open(2);
      w.u8(0);
      w.open(2);
      w.bytes(std::span(reinterpret_cast<const uint8_t*>(plan.serverName.data()), plan.serverName.size()));
      w.close();
      w.close();
      break;
    case kStatusRequest:
      // OCSP status type 1 with an empty responder list and empty request extensions, each written
      // as a zero two-byte length.
      w.u8(1);
      w.u16(0);
      w.u16(0);
      break;
    case kSupportedGroups:
      w.open(2);
      for (uint16_t g : plan.groups) w.u16(g);
      w.close();
      break;
    case kEcPointFormats:
      // A one-entry list holding format 0 (uncompressed).
      w.u8(1);
      w.u8(0);
      break;
    case kSignatureAlgorithms:
      w.open(2);
      for (uint16_t s : plan.signatureSchemes) w.u16(s);
      w.close();
      break;
    case kAlpn:
    case kApplicationSettings:
      w.open(2);
      // ALPN and ALPS share one layout: a two-byte-length list of one-byte-length names. Only the
      // source list differs.
      for (const auto& p : type == kAlpn ? plan.alpn : plan.alps) addText(w, p);
      w.close();
      break;
    case kCompressCertificate:
      // The 2 is the byte length of the algorithm list, which holds one two-byte algorithm.
      w.u8(2);
      w.u16(2);  // brotli
      break;
    case kSupportedVersions:
      // In a ClientHello, supported_versions has a one-byte list length, unlike the other lists
      // here.
      w.open(1);
      for (uint16_t v : plan.supportedVersions) w.u16(v);
      w.close();
      break;
    case kCookie:
      w.open(2);
      w.bytes(input.cookie);
      w.close();
      break;
    case kPskKeyExchangeModes:
      w.u8(1);
      w.u8(1);  // psk_dhe_ke
      break;
    case kKeyShare:
      w.open(2);
      // The first hello puts a one-byte GREASE share of value 0 before the real shares. A retry
      // leaves it out, so the second hello carries only the real shares in input.shares.
      if (plan.greaseGroup && !input.retry) {
        w.u16(plan.greaseGroup);
        w.u16(1);
        w.u8(0);
      }
      for (const KeyShare* s : input.shares) {
        w.u16(s->group());
        w.open(2);
        w.bytes(s->publicKey());
        w.close();
      }
      w.close();
      break;
    case kEncryptedClientHello: {
      // GREASE ECH in outer form: KDF, the plan's AEAD, config id, the plan's fixed 32-byte enc,
      // then a random payload of plan.echPayload bytes. The payload is redrawn on every encode,
      // while the other fields come from the plan.
      w.u8(0);  // outer
      w.u16(1);  // HKDF-SHA256
      w.u16(plan.echAead);
      w.u8(plan.echConfigId);
      w.open(2);
      w.bytes(plan.echEnc);
      w.close();
      Bytes payload(plan.echPayload);
      RAND_bytes(payload.data(), static_cast<int>(payload.size()));
      w.open(2);
      w.bytes(payload);
      w.close();
      break;
    }
    case kRenegotiationInfo:
      // An empty renegotiated_connection, written as a zero one-byte length.
      w.u8(0);
      break;
    default:  // extended_master_secret, SCT, session_ticket: empty
      break;
  }
  w.close();
}

}  // namespace

// True when both bytes are equal and each ends in nibble 0xa. Example: 0x1a1a and 0xfafa pass,
// 0x1a2a fails.
bool isGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

Fingerprint fingerprintFor(std::string_view name) {
  // An empty name and any name starting with "chrome_" map to chrome silently. Every other unknown
  // name also becomes chrome, but with a warning.
  if (name.empty() || name == "chrome" || name.starts_with("chrome_")) return Fingerprint::chrome;
  if (name == "randomized" || name == "random") return Fingerprint::randomized;
  logAt(LogLevel::warn,
        "tls: fingerprint \"" + std::string(name) + "\" is sent as the nearest we have, chrome");
  return Fingerprint::chrome;
}

std::string_view fingerprintName(Fingerprint fingerprint) {
  return fingerprint == Fingerprint::randomized ? "randomized" : "chrome";
}

HelloPlan makePlan(Fingerprint fingerprint, std::string serverName, std::vector<std::string> alpn) {
  HelloPlan p;
  std::vector<uint16_t> used;
  p.serverName = std::move(serverName);
  // Example: alpn {"http/1.1"} leaves alps empty, so application_settings is skipped. The default
  // list contains h2, so it gets alps {"h2"}.
  p.alpn = alpn.empty() ? std::vector<std::string>{"h2", "http/1.1"} : std::move(alpn);
  if (std::find(p.alpn.begin(), p.alpn.end(), "h2") != p.alpn.end()) p.alps = {"h2"};
  p.cipherSuites.push_back(grease(used));
  p.cipherSuites.insert(p.cipherSuites.end(), std::begin(kChromeSuites), std::end(kChromeSuites));
  p.greaseGroup = grease(used);
  p.groups.push_back(p.greaseGroup);
  p.groups.insert(p.groups.end(), std::begin(kChromeGroups), std::end(kChromeGroups));
  // Only X25519 gets a share in the first hello. P-256 and P-384 are just listed in
  // supported_groups.
  p.keyShareGroups = {kX25519};
  p.supportedVersions = {grease(used), 0x0304, 0x0303};
  p.signatureSchemes.push_back(grease(used));
  p.signatureSchemes.insert(p.signatureSchemes.end(), std::begin(kChromeSchemes), std::end(kChromeSchemes));
  p.echConfigId = static_cast<uint8_t>(randomBelow(256));
  // The GREASE ECH enc is drawn once per plan, so a retry hello repeats it.
  RAND_bytes(p.echEnc.data(), static_cast<int>(p.echEnc.size()));

  std::vector<uint16_t> middle(std::begin(kChromeExtensions), std::end(kChromeExtensions));
  if (fingerprint == Fingerprint::randomized) {
    // Still a hello a server accepts: TLS 1.3 suites stay first and X25519
    // keeps its share; the rest varies.
    std::vector<uint16_t> tls13(p.cipherSuites.begin() + 1, p.cipherSuites.begin() + 4);
    std::vector<uint16_t> legacy(p.cipherSuites.begin() + 4, p.cipherSuites.end());
    shuffle(tls13);
    shuffle(legacy);
    // Keeps between 4 and all of the legacy suites. With 12 legacy suites, randomBelow(9) yields
    // 0..8, so 4..12 remain.
    legacy.resize(4 + randomBelow(static_cast<uint32_t>(legacy.size() - 3)));
    p.cipherSuites.resize(1);
    p.cipherSuites.insert(p.cipherSuites.end(), tls13.begin(), tls13.end());
    p.cipherSuites.insert(p.cipherSuites.end(), legacy.begin(), legacy.end());
    // The GREASE group stays first and only the real groups are shuffled, so greaseGroup still
    // matches groups[0].
    std::vector<uint16_t> groups(p.groups.begin() + 1, p.groups.end());
    shuffle(groups);
    p.groups.resize(1);
    p.groups.insert(p.groups.end(), groups.begin(), groups.end());
    // Each of the five optional extensions is dropped with probability one half. All other
    // extensions always stay.
    std::erase_if(middle, [](uint16_t e) {
      bool optional = e == kStatusRequest || e == kSignedCertificateTimestamp ||
                      e == kApplicationSettings || e == kEncryptedClientHello || e == kSessionTicket;
      return optional && randomBelow(2) == 0;
    });
    // Picks AEAD 1 or 3 with equal odds. The chrome fingerprint keeps the default of 1.
    p.echAead = randomBelow(2) ? 1 : 3;
  }
  // Chrome draws the GREASE ECH payload from four sizes per connection.
  p.echPayload = 144 + 32 * randomBelow(4);
  // Both fingerprints shuffle the middle extensions. The two GREASE extensions are then fixed at
  // the first and last positions.
  shuffle(middle);
  p.extensions.push_back(grease(used));
  p.extensions.insert(p.extensions.end(), middle.begin(), middle.end());
  p.extensions.push_back(grease(used));
  return p;
}

// The session id's length byte follows a 4-byte header, 2-byte version and 32-byte random, which
// is what kSessionIdOffset (39) counts.
Bytes encodeClientHello(const HelloPlan& plan, const HelloInput& input) {
  WireWriter w;
  w.u8(1);
  w.open(3);
  w.u16(0x0303);
  w.bytes(input.random);
  w.open(1);
  w.bytes(input.sessionId);
  w.close();
  w.open(2);
  for (uint16_t s : plan.cipherSuites) w.u16(s);
  w.close();
  // Compression methods: a one-entry list holding method 0.
  w.u8(1);
  w.u8(0);
  w.open(2);
  for (size_t i = 0; i < plan.extensions.size(); ++i) {
    bool last = i + 1 == plan.extensions.size();
    // A retry's cookie goes just before the closing GREASE extension.
    if (last) encodeExtension(w, kCookie, plan, input, false);
    encodeExtension(w, plan.extensions[i], plan, input, last);
  }
  // A hello between 256 and 511 bytes is filled to 512: some servers take
  // one of that size for an SSL 2 hello.
  size_t length = w.size();
  if (length > 0xff && length < 0x200) {
    // Example: length 496 gives fill 16, minus the 4-byte extension header leaves 12 zero bytes,
    // ending at 512. When fill is under 5 (say length 509, fill 3), fill becomes 1, and the hello
    // grows to 514.
    size_t fill = 0x200 - length;
    fill = fill >= 5 ? fill - 4 : 1;
    w.u16(kPadding);
    w.u16(static_cast<uint16_t>(fill));
    w.bytes(Bytes(fill, 0));
  }
  // Closes the extensions block and then the handshake body, in the reverse order of opening.
  w.close();
  w.close();
  return std::move(w.data());
}

}  // namespace corvane::engine::tls13
