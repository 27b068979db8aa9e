/*
 * Recognises a QUIC version 1 client Initial packet and reads the server name inside it. sniffQuic
 * parses the long header up to the packet number, then derives the Initial secrets from the
 * destination connection ID with HKDF built on OpenSSL's HMAC-SHA-256. It removes header
 * protection with AES-128-ECB and opens the payload with AES-128-GCM. cryptoStream then joins the
 * CRYPTO frames from offset 0, and clientHelloServerName reads the SNI once the whole ClientHello
 * is present. Any parse or crypto failure returns not-this.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/router/sniff.h"

namespace corvane::engine {
namespace {

constexpr uint32_t kQuicVersion1 = 1;
// RFC 9001, section 5.2.
constexpr std::array<uint8_t, 20> kInitialSalt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                                  0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                                  0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr size_t kTagSize = 16;
constexpr size_t kSampleSize = 16;

using Bytes = std::vector<uint8_t>;

bool readVarint(std::span<const uint8_t> d, size_t& at, uint64_t& out) {
  if (at >= d.size()) return false;
  // The top two bits select a length of 1, 2, 4 or 8 bytes. Example: 0x40 0x25 has length 2 and
  // value 0x0025 = 37.
  size_t length = size_t{1} << (d[at] >> 6);
  if (d.size() - at < length) return false;
  out = d[at] & 0x3f;
  for (size_t i = 1; i < length; ++i) out = out << 8 | d[at + i];
  at += length;
  return true;
}

Bytes hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes out(32);
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       out.data(), &length);
  // Trimmed to the length HMAC reports, which is 32 for SHA-256.
  out.resize(length);
  return out;
}

// HKDF-Expand-Label of TLS 1.3 with an empty context, for outputs up to one
// SHA-256 block.
Bytes expandLabel(std::span<const uint8_t> secret, const std::string& label, size_t length) {
  std::string full = "tls13 " + label;
  // info holds the output length as two bytes big-endian, then the label's length byte and the
  // label; a 0 context length and counter 1 follow. One HMAC therefore yields HKDF-Expand's first
  // block, which is valid only for lengths up to 32; every caller asks for 32 or less.
  Bytes info{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
             static_cast<uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);  // context
  info.push_back(1);  // block counter
  Bytes out = hmacSha256(secret, info);
  out.resize(length);
  return out;
}

struct CipherCtx {
  // Owns the context, so it is freed on every exit from the && chains below.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

bool headerMask(std::span<const uint8_t> hp, std::span<const uint8_t> sample, uint8_t mask[16]) {
  CipherCtx c;
  int n = 0;
  // Encrypting the 16-byte sample as one ECB block, with padding off, writes the whole mask in the
  // update call; at least 16 bytes of mask must be writable.
  return c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_128_ecb(), nullptr, hp.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(c.ctx, 0) == 1 &&
         EVP_EncryptUpdate(c.ctx, mask, &n, sample.data(), static_cast<int>(sample.size())) == 1;
}

bool openPayload(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                 std::span<const uint8_t> aad, std::span<const uint8_t> sealed, Bytes& plain) {
  // The last 16 bytes are the GCM tag; anything shorter cannot be a sealed payload.
  if (sealed.size() < kTagSize) return false;
  size_t textSize = sealed.size() - kTagSize;
  plain.resize(textSize);
  CipherCtx c;
  int n = 0;
  Bytes tag(sealed.end() - kTagSize, sealed.end());
  return c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
         EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
         EVP_DecryptUpdate(c.ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(c.ctx, plain.data(), &n, sealed.data(), static_cast<int>(textSize)) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(c.ctx, plain.data() + n, &n) == 1;
}

// The CRYPTO stream from offset 0, as far as the frames make it contiguous.
bool cryptoStream(std::span<const uint8_t> frames, Bytes& stream) {
  std::map<uint64_t, std::span<const uint8_t>> pieces;
  size_t at = 0;
  while (at < frames.size()) {
    uint64_t type;
    if (!readVarint(frames, at, type)) return false;
    if (type == 0x00 || type == 0x01) continue;  // PADDING, PING
    if (type == 0x02 || type == 0x03) {          // ACK
      uint64_t largest, delay, count, first, v;
      if (!readVarint(frames, at, largest) || !readVarint(frames, at, delay) ||
          !readVarint(frames, at, count) || !readVarint(frames, at, first)) {
        return false;
      }
      // Each of count ranges adds a gap and a length varint, and type 0x03 adds three ECN counts.
      for (uint64_t i = 0; i < count * 2; ++i) {
        if (!readVarint(frames, at, v)) return false;
      }
      for (int i = 0; type == 0x03 && i < 3; ++i) {
        if (!readVarint(frames, at, v)) return false;
      }
      continue;
    }
    if (type == 0x1c) return true;  // CONNECTION_CLOSE: nothing more of use
    // Any other frame type fails the whole sniff.
    if (type != 0x06) return false;
    uint64_t offset, length;
    if (!readVarint(frames, at, offset) || !readVarint(frames, at, length) ||
        frames.size() - at < length) {
      return false;
    }
    // A later frame at the same offset replaces an earlier one.
    pieces[offset] = frames.subspan(at, length);
    at += length;
  }
  for (const auto& [offset, data] : pieces) {
    // The map iterates by offset; a gap stops the joining, and overlaps are trimmed. Example:
    // [0,100) then [80,150) gives skip 20 and appends 50 bytes.
    if (offset > stream.size()) break;
    size_t skip = stream.size() - offset;
    if (skip < data.size()) stream.insert(stream.end(), data.begin() + skip, data.end());
  }
  return true;
}

}  // namespace

Sniffed sniffQuic(std::span<const uint8_t> d) {
  // Long header, fixed bit, Initial packet type, version 1.
  if (d.size() < 7 || (d[0] & 0xc0) != 0xc0 || ((d[0] >> 4) & 0x03) != 0) return {};
  uint32_t version = static_cast<uint32_t>(d[1]) << 24 | d[2] << 16 | d[3] << 8 | d[4];
  if (version != kQuicVersion1) return {};
  size_t at = 5;
  size_t dcidLength = d[at++];
  // The +1 keeps the SCID length byte, read next, in range. Connection IDs in version 1 are at
  // most 20 bytes.
  if (dcidLength > 20 || d.size() - at < dcidLength + 1) return {};
  std::span<const uint8_t> dcid = d.subspan(at, dcidLength);
  at += dcidLength;
  size_t scidLength = d[at++];
  if (scidLength > 20 || d.size() - at < scidLength) return {};
  at += scidLength;
  uint64_t tokenLength, length;
  if (!readVarint(d, at, tokenLength) || d.size() - at < tokenLength) return {};
  at += tokenLength;
  // length covers the packet number and payload. It must hold 4 bytes past the packet number
  // offset plus the 16-byte sample, because the sample starts there whatever the packet number's
  // real length.
  if (!readVarint(d, at, length) || d.size() - at < length || length < 4 + kSampleSize) return {};
  size_t pnOffset = at;

  // The salt is used as the HMAC key and the DCID as the data.
  Bytes initial = hmacSha256(kInitialSalt, dcid);  // HKDF-Extract
  Bytes client = expandLabel(initial, "client in", 32);
  Bytes key = expandLabel(client, "quic key", 16);
  Bytes iv = expandLabel(client, "quic iv", 12);
  Bytes hp = expandLabel(client, "quic hp", 16);

  uint8_t mask[32] = {};
  if (!headerMask(hp, d.subspan(pnOffset + 4, kSampleSize), mask)) return {};
  Bytes header(d.begin(), d.begin() + static_cast<ptrdiff_t>(pnOffset));
  // In a long header only the low four bits of the first byte are protected.
  header[0] ^= mask[0] & 0x0f;
  // The unmasked low two bits give a packet number length of 1 to 4 bytes.
  size_t pnLength = (header[0] & 0x03) + 1;
  uint64_t packetNumber = 0;
  for (size_t i = 0; i < pnLength; ++i) {
    uint8_t b = d[pnOffset + i] ^ mask[1 + i];
    header.push_back(b);
    packetNumber = packetNumber << 8 | b;
  }
  Bytes nonce = iv;
  // The nonce is the IV XORed with the big-endian packet number, aligned to its last bytes.
  for (size_t i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(packetNumber >> (8 * i));
  Bytes frames;
  // The sealed part is the rest of length after the packet number bytes.
  if (!openPayload(key, nonce, header, d.subspan(pnOffset + pnLength, length - pnLength), frames)) {
    return {};
  }
  Bytes stream;
  if (!cryptoStream(frames, stream)) return {};
  // An Initial that decrypts is QUIC even when its ClientHello continues in the next datagram.
  Sniffed out{Sniffed::State::matched, "quic", ""};
  if (stream.size() >= 4) {
    // A handshake message starts with a type byte and a 24-bit length. Example: 01 00 01 fc needs
    // 4 + 508 = 512 bytes.
    size_t need = 4 + (static_cast<size_t>(stream[1]) << 16 | stream[2] << 8 | stream[3]);
    if (stream.size() >= need) {
      std::string name;
      // A ClientHello not yet complete leaves the match with an empty domain.
      if (clientHelloServerName(std::span(stream).first(need), name)) out.domain = name;
    }
  }
  return out;
}

}  // namespace corvane::engine
