/*
 * Reads and checks TLS client options, including the nested uTLS, Reality and ECH blocks. readTls
 * binds each key to a member of TlsOptions, and nested objects and keys that need checks go
 * through small readers that validate right after the value is read. Rules that involve several
 * keys, such as what Reality requires, are checked only after the whole object is read, since keys
 * may come in any order.
 */
#include <algorithm>
#include <array>

#include "engine/options/cipher_suites.h"
#include "engine/options/read.h"

namespace corvane::engine::options {
namespace {

// Names here are accepted as written. An empty name, or one of kChromeAliases, is rewritten to
// chrome.
constexpr std::array kFingerprints = {"chrome", "firefox", "edge", "safari", "360", "qq",
                                      "ios", "android", "random", "randomized"};
// Older fingerprint names that now read as chrome.
constexpr std::array kChromeAliases = {"chrome_psk", "chrome_psk_shuffle",
                                       "chrome_padding_psk_shuffle", "chrome_pq", "chrome_pq_psk"};

// Returns a digit value from 0 to 63, or -1 for any other character, including '+' and '/'.
int base64UrlDigit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// URL-safe base64 without padding (trailing "=" tolerated), exactly 32 bytes.
bool decodeKey(std::string_view text, std::array<uint8_t, 32>& out) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // 43 digits carry 258 bits, which is 32 full bytes plus 2 spare bits, so any other length cannot
  // give exactly 32 bytes.
  if (text.size() != 43) return false;
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (char c : text) {
    int d = base64UrlDigit(c);
    if (d < 0) return false;
    // acc may lose its high bits as it shifts. Only the low bits+8 bits are ever read, and that is
    // at most 14, so nothing needed is lost.
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Each time 8 or more bits are pending, the top 8 of them become the next byte, and n
      // reaches exactly 32 for 43 digits.
      out[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  // The last digit's spare bits must be zero for a canonical encoding.
  return (acc & ((1u << bits) - 1)) == 0;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An absent or empty fingerprint becomes chrome, as does any name in kChromeAliases, and unknown
// names fail. The check runs after reading, so enabled and fingerprint may come in either order.
Status readUtls(Reader& r, const Value& v, UtlsOptions& out) {
  auto s =
      readObject(r, v, {key(r, "enabled", out.enabled), key(r, "fingerprint", out.fingerprint)});
  if (!s) return s;
  const std::string& f = out.fingerprint;
  if (f.empty() ||
      std::find(kChromeAliases.begin(), kChromeAliases.end(), f) != kChromeAliases.end())
    out.fingerprint = "chrome";
  else if (std::find(kFingerprints.begin(), kFingerprints.end(), f) == kFingerprints.end())
    return r.fail("unknown uTLS fingerprint: " + f);
  return {};
}

Status readReality(Reader& r, const Value& v, RealityOptions& out) {
  auto s = readObject(r, v, {key(r, "enabled", out.enabled), key(r, "public_key", out.public_key),
                             key(r, "short_id", out.short_id)});
  if (!s) return s;
  // When enabled is false, public_key and short_id are stored but not checked.
  if (!out.enabled) return {};
  if (!decodeKey(out.public_key, out.public_key_bytes)) return r.fail("invalid public_key");
  const std::string& id = out.short_id;
  // short_id is hex for at most 8 bytes. An empty one is allowed and gives no bytes, and "0a1b"
  // gives 0x0a, 0x1b.
  if (id.size() > 16) return r.fail("invalid short_id");
  if (id.size() % 2 != 0) return r.fail("decode short_id: odd length hex string");
  out.short_id_bytes.clear();
  for (size_t i = 0; i < id.size(); i += 2) {
    int hi = hexDigit(id[i]), lo = hexDigit(id[i + 1]);
    if (hi < 0 || lo < 0) return r.fail("decode short_id: invalid hex: " + id);
    out.short_id_bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return {};
}

Status readEch(Reader& r, const Value& v, EchOptions& out) {
  return readObject(r, v,
                    {key(r, "enabled", out.enabled), key(r, "config", out.config),
                     key(r, "config_path", out.config_path),
                     key(r, "pq_signature_schemes_enabled", out.pq_signature_schemes_enabled),
                     key(r, "dynamic_record_sizing_disabled", out.dynamic_record_sizing_disabled)});
}

// An empty version passes; otherwise only the four listed strings are accepted.
Status checkVersion(Reader& r, const std::string& version) {
  if (version.empty() || version == "1.0" || version == "1.1" || version == "1.2" ||
      version == "1.3")
    return {};
  return r.fail("unknown tls version: " + version);
}

}  // namespace

Status readTls(Reader& r, const Value& v, TlsOptions& tls) {
  // Wraps a reader that takes (Reader&, Value) into a Field. r is captured by reference, so the
  // Reader must outlive the read.
  auto sub = [&r](std::string_view name, auto fn) {
    return Field{name, [&r, fn](const Value& value) { return fn(r, value); }};
  };
  auto s = readObject(
      r, v,
      {key(r, "enabled", tls.enabled), key(r, "disable_sni", tls.disable_sni),
       key(r, "server_name", tls.server_name), key(r, "insecure", tls.insecure),
       key(r, "alpn", tls.alpn),
       sub("min_version",
           [&tls](Reader& r, const Value& value) -> Status {
             if (auto s = read(r, value, tls.min_version); !s) return s;
             return checkVersion(r, tls.min_version);
           }),
       sub("max_version",
           [&tls](Reader& r, const Value& value) -> Status {
             if (auto s = read(r, value, tls.max_version); !s) return s;
             return checkVersion(r, tls.max_version);
           }),
       sub("cipher_suites",
           [&tls](Reader& r, const Value& value) -> Status {
             // The list is stored before its names are checked against openSslCipherName, so after
             // a failure tls.cipher_suites already holds it.
             if (auto s = read(r, value, tls.cipher_suites); !s) return s;
             for (const auto& name : tls.cipher_suites)
               if (!openSslCipherName(name)) return r.fail("unknown cipher suite: " + name);
             return {};
           }),
       key(r, "certificate", tls.certificate),
       key(r, "certificate_path", tls.certificate_path), key(r, "fragment", tls.fragment),
       key(r, "fragment_fallback_delay", tls.fragment_fallback_delay),
       key(r, "record_fragment", tls.record_fragment),
       sub("ech", [&tls](Reader& r, const Value& value) { return readEch(r, value, tls.ech); }),
       sub("utls", [&tls](Reader& r, const Value& value) { return readUtls(r, value, tls.utls); }),
       sub("reality",
           [&tls](Reader& r, const Value& value) { return readReality(r, value, tls.reality); })});
  if (!s) return s;
  // Reality needs uTLS enabled and rejects disable_sni and ECH. These are checked after all keys
  // are read, so their order in the object does not matter.
  if (tls.reality.enabled) {
    if (!tls.utls.enabled) return r.fail("uTLS is required by reality client");
    if (tls.disable_sni) return r.fail("disable_sni is not allowed with reality");
    if (tls.ech.enabled) return r.fail("ech is not allowed with reality");
  }
  return {};
}

}  // namespace corvane::engine::options
