/*
 * Frames, encrypts and decrypts TLS 1.3 records, with no I/O of its own. Each direction has its
 * own RecordCipher, which keeps one OpenSSL context and derives each record's nonce from the
 * static IV and a sequence number. RecordLayer keeps received ciphertext in a raw buffer, marked
 * off by begin_ and end_. The caller fills it through readSpace() and received(), then repeatedly
 * calls next() to take whole records, which are decrypted once read keys are set. write() splits
 * outgoing data into records of at most kMaxPlaintext and seals them when write keys exist.
 */
#include "engine/tls13/record_layer.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace corvane::engine::tls13 {
namespace {

// Input kept between reads: several full records, so one read of a socket
// takes a burst of them.
constexpr size_t kInputBuffer = 64 * 1024 + kRecordHeader + kMaxCiphertext;

// The switch covers every Aead value; the nullptr return only serves a value outside the enum,
// which then fails in EVP_CipherInit_ex.
const EVP_CIPHER* cipherOf(Aead aead) {
  switch (aead) {
    case Aead::aes128gcm: return EVP_aes_128_gcm();
    case Aead::aes256gcm: return EVP_aes_256_gcm();
    case Aead::chacha20poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

}  // namespace

RecordCipher::RecordCipher(const CipherSuite& suite, EVP_CIPHER_CTX* ctx, bool encrypt)
    : suite_(suite), ctx_(ctx), encrypt_(encrypt) {}

RecordCipher::~RecordCipher() { EVP_CIPHER_CTX_free(ctx_); }

// The cipher is fixed here and the key is set by rekey(). Once c is built, its destructor frees
// ctx, even when a later step fails.
Result<std::unique_ptr<RecordCipher>> RecordCipher::create(const CipherSuite& suite,
                                                           std::span<const uint8_t> secret, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return Error{"tls: out of memory for a cipher context"};
  std::unique_ptr<RecordCipher> c(new RecordCipher(suite, ctx, encrypt));
  if (EVP_CipherInit_ex(ctx, cipherOf(suite.aead), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1)
    return Error{std::string("tls: cannot set up ") + std::string(suite.name)};
  if (auto s = c->rekey(secret); !s) return s.error();
  return c;
}

// The secret is kept because nextTrafficSecret() derives the next one from it on KeyUpdate. The
// sequence restarts at 0 and the key is installed without an IV, because each record supplies its
// own nonce.
Status RecordCipher::rekey(std::span<const uint8_t> secret) {
  secret_.assign(secret.begin(), secret.end());
  TrafficKeys keys = trafficKeys(suite_, secret_);
  std::memcpy(iv_, keys.iv.data(), sizeof iv_);
  sequence_ = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, keys.key.data(), nullptr, encrypt_ ? 1 : 0) != 1)
    return Error{"tls: cannot set a traffic key"};
  return {};
}

// XORs the 64-bit sequence, big-endian, into the IV's last 8 bytes. For example, sequence 1 flips
// the low bit of iv_[11], and sequence 256 flips the low bit of iv_[10].
void RecordCipher::nonce(uint8_t out[12]) const {
  std::memcpy(out, iv_, 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<uint8_t>(sequence_ >> (8 * i));
}

// The plaintext is followed by its one-byte inner type, with no padding. For example, 100 bytes of
// data give inner 101, a body of 117 and 122 bytes appended with the header. The 5-byte header is
// the additional data, and its outer type is always application data.
Status RecordCipher::seal(uint8_t type, std::span<const uint8_t> data, Bytes& out) {
  if (sequence_ == UINT64_MAX) return Error{"tls: record sequence exhausted"};
  size_t inner = data.size() + 1;
  size_t bodyLength = inner + kTagLength;
  size_t at = out.size();
  out.resize(at + kRecordHeader + bodyLength);
  uint8_t* header = out.data() + at;
  header[0] = kApplicationData;
  header[1] = 3;
  header[2] = 3;
  header[3] = static_cast<uint8_t>(bodyLength >> 8);
  header[4] = static_cast<uint8_t>(bodyLength);
  uint8_t* body = header + kRecordHeader;
  uint8_t n[12];
  nonce(n);
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, n, 1) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &len, header, kRecordHeader) == 1 &&
            EVP_CipherUpdate(ctx_, body, &len, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_CipherUpdate(ctx_, body + data.size(), &len, &type, 1) == 1 &&
            EVP_CipherFinal_ex(ctx_, body + inner, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagLength, body + inner) == 1;
  if (!ok) return Error{"tls: record encryption failed"};
  // The sequence advances only after a successful seal, so a failure never reuses or skips a
  // nonce.
  ++sequence_;
  return {};
}

// The body must hold at least the tag and one inner type byte, 17 bytes in all.
Result<size_t> RecordCipher::open(std::span<const uint8_t, kRecordHeader> header,
                                  std::span<const uint8_t> body, uint8_t* out, uint8_t* type) {
  if (body.size() < kTagLength + 1) return Error{"tls: record too short to be protected"};
  if (sequence_ == UINT64_MAX) return Error{"tls: record sequence exhausted"};
  size_t length = body.size() - kTagLength;
  uint8_t n[12];
  nonce(n);
  uint8_t tag[kTagLength];
  // The tag is copied out before decryption and handed to OpenSSL as the expected tag.
  std::memcpy(tag, body.data() + length, kTagLength);
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, n, 0) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &len, header.data(), kRecordHeader) == 1 &&
            EVP_CipherUpdate(ctx_, out, &len, body.data(), static_cast<int>(length)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagLength, tag) == 1 &&
            EVP_CipherFinal_ex(ctx_, out + length, &len) == 1;
  if (!ok) return Error{"tls: bad record MAC (alert bad_record_mac)"};
  ++sequence_;
  // The inner type is the last non-zero byte; zeros after it are padding.
  while (length > 0 && out[length - 1] == 0) --length;
  if (length == 0) return Error{"tls: record without a content type (alert unexpected_message)"};
  *type = out[length - 1];
  return length - 1;
}

// Data already taken sits before begin_. Unread data is moved to the front only when that frees
// enough room. Otherwise the buffer grows to the largest of end_+min, want and kInputBuffer,
// copying the first end_ bytes. new uint8_t[] leaves the new bytes uninitialised.
std::span<uint8_t> RecordLayer::readSpace(size_t min, size_t want) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (capacity_ - end_ < min && begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (capacity_ - end_ < min) {
    size_t size = std::max({end_ + min, want, kInputBuffer});
    std::unique_ptr<uint8_t[]> grown(new uint8_t[size]);
    if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
    buf_ = std::move(grown);
    capacity_ = size;
  }
  return {buf_.get() + end_, capacity_ - end_};
}

// The buffer is freed only when no unread byte remains, so pending ciphertext is never lost.
void RecordLayer::releaseIfEmpty() {
  if (begin_ != end_) return;
  begin_ = end_ = 0;
  buf_.reset();
  capacity_ = 0;
}

// The record's bytes are consumed from the buffer before it is checked or decrypted, so a failed
// record is not seen again. Plaintext decrypted in place lives in buf_, which the next readSpace()
// may move.
Result<std::optional<Record>> RecordLayer::next(std::span<uint8_t> direct) {
  size_t avail = end_ - begin_;
  if (avail < kRecordHeader) return std::optional<Record>();
  uint8_t* header = buf_.get() + begin_;
  uint8_t outerType = header[0];
  size_t length = static_cast<size_t>(header[3]) << 8 | header[4];
  if (header[1] != 3) return Error{"tls: not a TLS record (version " + std::to_string(header[1]) + "." +
                                   std::to_string(header[2]) + ")"};
  // Before read keys exist, the limit is 16384 bytes; protected records may reach 16640, to allow
  // for the tag, the type and padding.
  if (length > kMaxCiphertext || (!read_ && length > kMaxPlaintext))
    return Error{"tls: record of " + std::to_string(length) + " bytes is too long (alert record_overflow)"};
  if (avail < kRecordHeader + length) return std::optional<Record>();
  begin_ += kRecordHeader + length;
  std::span<uint8_t> body(header + kRecordHeader, length);

  // Compatibility change_cipher_spec records pass through unprotected.
  if (!read_ || outerType == kChangeCipherSpec) {
    if (outerType < kChangeCipherSpec || outerType > kApplicationData)
      return Error{"tls: record of unknown type " + std::to_string(outerType) + " (alert unexpected_message)"};
    if (length == 0 && outerType != kApplicationData)
      return Error{"tls: empty record of type " + std::to_string(outerType) + " (alert unexpected_message)"};
    return std::optional<Record>(Record{outerType, body});
  }
  if (outerType != kApplicationData)
    return Error{"tls: unprotected record of type " + std::to_string(outerType) +
                 " after keys changed (alert unexpected_message)"};
  // direct is used only when it can hold body.size() minus the tag; otherwise the body is
  // decrypted in place.
  uint8_t* out = length >= kTagLength && direct.size() >= length - kTagLength ? direct.data() : body.data();
  uint8_t type = 0;
  auto n = read_->open(std::span<const uint8_t, kRecordHeader>(header, kRecordHeader), body, out, &type);
  if (!n) return n.error();
  // The inner plaintext is checked against the 16384-byte limit only after its padding has been
  // stripped.
  if (*n > kMaxPlaintext) return Error{"tls: record plaintext too long (alert record_overflow)"};
  if (type < kAlert || type > kApplicationData)
    return Error{"tls: protected record of type " + std::to_string(type) + " (alert unexpected_message)"};
  if (*n == 0 && type != kApplicationData)
    return Error{"tls: empty record of type " + std::to_string(type) + " (alert unexpected_message)"};
  return std::optional<Record>(Record{type, std::span<uint8_t>(out, *n)});
}

// This replaces any earlier read cipher with a new context whose sequence starts at 0.
Status RecordLayer::setReadKeys(const CipherSuite& suite, std::span<const uint8_t> secret) {
  auto c = RecordCipher::create(suite, secret, false);
  if (!c) return c.error();
  read_ = std::move(*c);
  return {};
}

Status RecordLayer::setWriteKeys(const CipherSuite& suite, std::span<const uint8_t> secret) {
  auto c = RecordCipher::create(suite, secret, true);
  if (!c) return c.error();
  write_ = std::move(*c);
  return {};
}

// This must only be called after setReadKeys, since read_ is dereferenced.
Status RecordLayer::updateReadKey() {
  return read_->rekey(nextTrafficSecret(read_->suite(), read_->secret()));
}

// This must only be called after setWriteKeys, since write_ is dereferenced.
Status RecordLayer::updateWriteKey() {
  return write_->rekey(nextTrafficSecret(write_->suite(), write_->secret()));
}

// The do-while emits one record even for empty data. Larger data is split, so 40000 bytes become
// records of 16384, 16384 and 7232 bytes.
Status RecordLayer::write(uint8_t type, std::span<const uint8_t> data, Bytes& out) {
  do {
    auto part = data.first(std::min(data.size(), kMaxPlaintext));
    data = data.subspan(part.size());
    if (write_) {
      if (auto s = write_->seal(type, part, out); !s) return s;
      continue;
    }
    // The first ClientHello goes out as 3.1 like browsers send it.
    uint8_t header[kRecordHeader] = {type, 3, static_cast<uint8_t>(type == kHandshake ? 1 : 3),
                                     static_cast<uint8_t>(part.size() >> 8),
                                     static_cast<uint8_t>(part.size())};
    out.insert(out.end(), header, header + kRecordHeader);
    out.insert(out.end(), part.begin(), part.end());
  } while (!data.empty());
  return {};
}

}  // namespace corvane::engine::tls13
