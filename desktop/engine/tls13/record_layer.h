// TLS 1.3 records: framing, AEAD protection with one cipher context per
// direction for the connection's life (a record only sets its nonce), inner
// content types and padding. No I/O: the connection feeds ciphertext in and
// takes sealed records out.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/result.h"
#include "engine/tls13/key_schedule.h"
#include "engine/tls13/wire.h"

namespace corvane::engine::tls13 {

enum ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

// The largest plaintext a record carries, and the most a peer's protected
// record may add to it (content type, padding and tag).
constexpr size_t kMaxPlaintext = 16384;
constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;
constexpr size_t kRecordHeader = 5;
constexpr size_t kTagLength = 16;

// One direction's AEAD state.
class RecordCipher {
 public:
  static Result<std::unique_ptr<RecordCipher>> create(const CipherSuite& suite, std::span<const uint8_t> secret,
                                                      bool encrypt);
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // Replaces the traffic secret (KeyUpdate) on the same context; the sequence restarts.
  Status rekey(std::span<const uint8_t> secret);
  const Bytes& secret() const { return secret_; }
  const CipherSuite& suite() const { return suite_; }
  // Appends one record of the given inner type carrying data (at most kMaxPlaintext).
  Status seal(uint8_t type, std::span<const uint8_t> data, Bytes& out);
  // Decrypts a record body into out (room for body.size() - kTagLength; may
  // be body itself) and returns the inner plaintext's length; the inner type
  // goes to *type.
  Result<size_t> open(std::span<const uint8_t, kRecordHeader> header, std::span<const uint8_t> body,
                      uint8_t* out, uint8_t* type);

 private:
  RecordCipher(const CipherSuite& suite, EVP_CIPHER_CTX* ctx, bool encrypt);
  void nonce(uint8_t out[12]) const;

  const CipherSuite& suite_;
  EVP_CIPHER_CTX* ctx_;
  bool encrypt_;
  Bytes secret_;
  uint8_t iv_[12] = {};
  uint64_t sequence_ = 0;
};

// One record as received: its (inner) type and plaintext.
struct Record {
  uint8_t type = 0;
  std::span<uint8_t> data;
};

// Both directions plus the buffer of ciphertext read but not yet taken.
class RecordLayer {
 public:
  RecordLayer() = default;

  // Room for at least min more bytes at the input's end, allocated on demand
  // as want bytes or more; the caller reads into it and reports with received().
  std::span<uint8_t> readSpace(size_t min, size_t want = 0);
  void received(size_t n) { end_ += n; }
  // Drops the input buffer when it holds nothing, so an idle connection keeps none.
  void releaseIfEmpty();
  // Bytes received but not taken as records yet.
  std::span<const uint8_t> pendingInput() const { return {buf_.get() + begin_, end_ - begin_}; }
  void dropPendingInput() { begin_ = end_ = 0; }

  // Takes the next whole record, decrypting it when read keys are set;
  // nullopt when more input is needed. The plaintext is valid until the next
  // call. With direct set and room for the record, the plaintext goes there.
  Result<std::optional<Record>> next(std::span<uint8_t> direct = {});

  Status setReadKeys(const CipherSuite& suite, std::span<const uint8_t> secret);
  Status setWriteKeys(const CipherSuite& suite, std::span<const uint8_t> secret);
  bool readProtected() const { return read_ != nullptr; }
  bool writeProtected() const { return write_ != nullptr; }
  Status updateReadKey();
  Status updateWriteKey();

  // Appends records carrying data of the given type, protected when write keys are set.
  Status write(uint8_t type, std::span<const uint8_t> data, Bytes& out);

 private:
  // Not a vector: a read buffer is taken anew after every idle wait, and
  // clearing a quarter megabyte each time would cost more than the read.
  std::unique_ptr<uint8_t[]> buf_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::unique_ptr<RecordCipher> read_;
  std::unique_ptr<RecordCipher> write_;
};

}  // namespace corvane::engine::tls13
