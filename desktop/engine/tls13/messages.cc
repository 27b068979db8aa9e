/*
 * Parses the TLS 1.3 handshake messages a server sends and frames the client's own messages.
 * HandshakeAssembler collects handshake bytes taken from records and hands back whole messages,
 * each with its 4-byte header kept for the transcript. A caller then passes each message's body()
 * to the parser for its type. Every parser reads all its fields first and returns a decode error
 * unless the body is used up exactly; only then does it check values, and each failure names the
 * alert it stands for. Certificate bodies that arrive compressed go through decompressCertificate,
 * whose output is then read by parseCertificate.
 */
#include "engine/tls13/messages.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "engine/tls13/client_hello.h"

namespace corvane::engine::tls13 {
namespace {

// SHA-256("HelloRetryRequest"): a ServerHello with this random is a retry request.
constexpr std::array<uint8_t, 32> kRetryRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// Builds the shared decode_error message. For example, decodeError("KeyUpdate") gives "tls:
// malformed KeyUpdate from the server (alert decode_error)".
Error decodeError(std::string_view what) {
  return Error{"tls: malformed " + std::string(what) + " from the server (alert decode_error)"};
}

}  // namespace

// Formats a 16-bit value as four zero-padded hex digits for error text. For example, 43 gives
// "0x002b". Six characters plus the terminator fit in the 8-byte buffer.
std::string hex16(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

// Refuses bytes that would grow the pending buffer past one maximal message plus its 4-byte
// header. This bounds memory, however the peer splits its messages across records.
Status HandshakeAssembler::add(std::span<const uint8_t> bytes) {
  if (pending_.size() + bytes.size() > kMaxHandshakeMessage + 4)
    return Error{"tls: handshake message from the server is too long"};
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  return {};
}

// Returns nullopt until both the 4-byte header and the whole body it announces are buffered. For
// example, header bytes 02 00 00 46 announce a 70-byte body, so 74 bytes are cut out and the rest
// stay queued for the next call.
std::optional<HandshakeMessage> HandshakeAssembler::next() {
  if (pending_.size() < 4) return std::nullopt;
  size_t length = static_cast<size_t>(pending_[1]) << 16 | static_cast<size_t>(pending_[2]) << 8 | pending_[3];
  if (pending_.size() < 4 + length) return std::nullopt;
  HandshakeMessage m;
  m.type = pending_[0];
  m.whole.assign(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(4 + length));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(4 + length));
  return m;
}

// Frames a body as a handshake message: the type byte, then the body inside a length field of
// three bytes.
Bytes handshakeMessage(uint8_t type, std::span<const uint8_t> body) {
  WireWriter w;
  w.u8(type);
  w.open(3);
  w.bytes(body);
  w.close();
  return std::move(w.data());
}

// A HelloRetryRequest is a ServerHello whose random equals kRetryRandom, so retry is decided here
// and steers how key_share and cookie are read below. keyShare refers to the caller's body bytes,
// so body must outlive the result.
Result<ServerHello> parseServerHello(std::span<const uint8_t> body, std::span<const uint8_t> sessionId) {
  WireReader r(body);
  ServerHello sh;
  uint16_t legacyVersion = r.u16();
  auto random = r.bytes(32);
  auto echoedId = r.prefixed(1);
  sh.cipherSuite = r.u16();
  uint8_t compression = r.u8();
  WireReader ext = r.sub(2);
  if (!r.done()) return decodeError("ServerHello");
  // The random was read as exactly 32 bytes when the reader succeeded, so comparing it against the
  // 32-byte constant stays in range.
  sh.retry = std::equal(random.begin(), random.end(), kRetryRandom.begin());
  if (legacyVersion != 0x0303) return Error{"tls: server answered with version " + hex16(legacyVersion) + ", not TLS 1.3"};
  if (!std::equal(echoedId.begin(), echoedId.end(), sessionId.begin(), sessionId.end()))
    return Error{"tls: server did not echo the session id (alert illegal_parameter)"};
  if (compression != 0) return Error{"tls: server chose compression (alert illegal_parameter)"};
  uint16_t version = 0;
  std::vector<uint16_t> seen;
  while (!ext.empty()) {
    uint16_t type = ext.u16();
    WireReader data = ext.sub(2);
    if (!ext.ok()) return decodeError("ServerHello extensions");
    // A linear search over the types already seen rejects any duplicate extension; a ServerHello
    // carries only a few extensions.
    if (std::find(seen.begin(), seen.end(), type) != seen.end())
      return Error{"tls: ServerHello repeats extension " + hex16(type) + " (alert illegal_parameter)"};
    seen.push_back(type);
    switch (type) {
      case kSupportedVersions:
        version = data.u16();
        break;
      case kKeyShare:
        // In a retry, only the requested group is present, so keyShare stays empty; otherwise the
        // server's share follows the group.
        sh.group = data.u16();
        if (!sh.retry) sh.keyShare = data.prefixed(2);
        break;
      case kCookie:
        if (!sh.retry) return Error{"tls: ServerHello carries a cookie (alert unsupported_extension)"};
        {
          auto c = data.prefixed(2);
          sh.cookie.assign(c.begin(), c.end());
        }
        if (sh.cookie.empty()) return decodeError("cookie");
        break;
      // Only supported_versions, key_share and cookie are accepted; any other type is refused as
      // unoffered.
      default:
        return Error{"tls: ServerHello carries extension " + hex16(type) +
                     " the client did not offer (alert unsupported_extension)"};
    }
    // Each extension's data must be used up exactly. A longer supported_versions, for instance, is
    // malformed.
    if (!data.done()) return decodeError("ServerHello extension " + hex16(type));
  }
  // version stays 0 when supported_versions is absent, so a ServerHello without it is rejected
  // here as not TLS 1.3.
  if (version != 0x0304) return Error{"tls: server does not speak TLS 1.3 (alert protocol_version)"};
  // This also applies to a retry, which must name the group it wants.
  if (sh.group == 0) return Error{"tls: ServerHello without a key share (alert missing_extension)"};
  return sh;
}

// Returns the chosen ALPN ("" when none) and whether application settings stand. Extensions that
// are neither ALPN, ALPS nor one of the four forbidden types are skipped without being checked.
Result<EncryptedExtensions> parseEncryptedExtensions(std::span<const uint8_t> body,
                                                     const std::vector<std::string>& offeredAlpn,
                                                     const std::vector<std::string>& offeredAlps) {
  WireReader r(body);
  WireReader ext = r.sub(2);
  if (!r.done()) return decodeError("EncryptedExtensions");
  EncryptedExtensions ee;
  std::vector<uint16_t> seen;
  while (!ext.empty()) {
    uint16_t type = ext.u16();
    WireReader data = ext.sub(2);
    if (!ext.ok()) return decodeError("EncryptedExtensions");
    if (std::find(seen.begin(), seen.end(), type) != seen.end())
      return Error{"tls: EncryptedExtensions repeats extension " + hex16(type) + " (alert illegal_parameter)"};
    seen.push_back(type);
    if (type == kAlpn) {
      // The ALPN extension must hold a list with exactly one non-empty protocol name, and that
      // name must be one the client offered.
      WireReader list = data.sub(2);
      auto proto = list.prefixed(1);
      if (!list.done() || !data.done() || proto.empty()) return decodeError("ALPN");
      ee.alpn.assign(proto.begin(), proto.end());
      if (std::find(offeredAlpn.begin(), offeredAlpn.end(), ee.alpn) == offeredAlpn.end())
        return Error{"tls: server chose ALPN \"" + ee.alpn + "\" that was not offered (alert illegal_parameter)"};
    } else if (type == kApplicationSettings) {
      if (offeredAlps.empty()) return Error{"tls: server sent application settings unasked (alert unsupported_extension)"};
      ee.alps = true;
    } else if (type == kPreSharedKey || type == kKeyShare || type == kSupportedVersions || type == kCookie) {
      return Error{"tls: EncryptedExtensions carries extension " + hex16(type) + " (alert illegal_parameter)"};
    }
  }
  // ALPS is kept only when the negotiated ALPN is also among the protocols offered for ALPS. This
  // check needs the whole loop first, because ALPN may come after ALPS.
  if (ee.alps && std::find(offeredAlps.begin(), offeredAlps.end(), ee.alpn) == offeredAlps.end())
    ee.alps = false;
  return ee;
}

// Returns the DER chain in wire order. The request context must be empty, because this parser only
// accepts a server's unsolicited Certificate.
Result<std::vector<Bytes>> parseCertificate(std::span<const uint8_t> body) {
  WireReader r(body);
  auto context = r.prefixed(1);
  WireReader list = r.sub(3);
  if (!r.done()) return decodeError("Certificate");
  if (!context.empty()) return Error{"tls: Certificate with a request context (alert illegal_parameter)"};
  std::vector<Bytes> chain;
  while (!list.empty()) {
    // Each entry is a 3-byte-prefixed DER certificate, followed by its 2-byte-prefixed extensions,
    // which are skipped. An empty certificate counts as malformed.
    auto der = list.prefixed(3);
    list.prefixed(2);  // per-certificate extensions (OCSP, SCT): not used
    if (!list.ok() || der.empty()) return decodeError("Certificate entry");
    chain.emplace_back(der.begin(), der.end());
  }
  if (chain.empty()) return Error{"tls: server sent no certificate (alert decode_error)"};
  return chain;
}

// The body holds the algorithm, the declared uncompressed length and the 3-byte-prefixed
// compressed data. Only algorithm 2 is accepted, since that is the brotli the client offered.
Result<Bytes> decompressCertificate(std::span<const uint8_t> body) {
  WireReader r(body);
  uint16_t algorithm = r.u16();
  uint32_t length = r.u24();
  auto compressed = r.prefixed(3);
  if (!r.done()) return decodeError("CompressedCertificate");
  if (algorithm != 2) return Error{"tls: certificate compressed with " + hex16(algorithm) + ", not the offered brotli (alert bad_certificate)"};
  // The length is bounded before it sizes the output buffer, so a claim of, say, 10 MB allocates
  // nothing. The decompressor must then fill exactly that many bytes.
  if (length == 0 || length > kMaxHandshakeMessage)
    return Error{"tls: compressed certificate claims " + std::to_string(length) + " bytes (alert bad_certificate)"};
  Bytes out(length);
  size_t outLength = length;
  if (BrotliDecoderDecompress(compressed.size(), compressed.data(), &outLength, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      outLength != length)
    return Error{"tls: compressed certificate does not decompress to its stated length (alert bad_certificate)"};
  return out;
}

// signature refers to the caller's body bytes and must not be empty.
Result<CertificateVerify> parseCertificateVerify(std::span<const uint8_t> body) {
  WireReader r(body);
  CertificateVerify cv;
  cv.scheme = r.u16();
  cv.signature = r.prefixed(2);
  if (!r.done() || cv.signature.empty()) return decodeError("CertificateVerify");
  return cv;
}

// Returns the context so the reply can echo it; the extensions block is read only to check the
// framing.
Result<Bytes> parseCertificateRequest(std::span<const uint8_t> body) {
  WireReader r(body);
  auto context = r.prefixed(1);
  r.prefixed(2);
  if (!r.done()) return decodeError("CertificateRequest");
  return Bytes(context.begin(), context.end());
}

// The only legal values are 0 (update_not_requested) and 1 (update_requested), so the result is
// true exactly when the server asks the client to update its own key.
Result<bool> parseKeyUpdate(std::span<const uint8_t> body) {
  if (body.size() != 1 || body[0] > 1) return decodeError("KeyUpdate");
  return body[0] == 1;
}

}  // namespace corvane::engine::tls13
