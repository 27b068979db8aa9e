// Bounds-checked reading and length-prefixed writing of TLS wire structures.
// A reader that runs past its end stays failed, so a parser checks ok() once
// at the end instead of after every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::engine::tls13 {

using Bytes = std::vector<uint8_t>;

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> data) : data_(data) {}

  bool ok() const { return ok_; }
  bool empty() const { return pos_ == data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }
  // True when every byte was taken and nothing ran short.
  bool done() const { return ok_ && empty(); }

  uint8_t u8() { return static_cast<uint8_t>(take(1, 0)); }
  uint16_t u16() { return static_cast<uint16_t>(take(2, 0)); }
  uint32_t u24() { return take(3, 0); }
  std::span<const uint8_t> bytes(size_t n) {
    if (!ok_ || n > remaining()) return fail();
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // A vector with a length prefix of prefixBytes (1, 2 or 3).
  std::span<const uint8_t> prefixed(int prefixBytes) { return bytes(take(prefixBytes, 0)); }
  WireReader sub(int prefixBytes) {
    auto inner = prefixed(prefixBytes);
    WireReader r(inner);
    r.ok_ = ok_;
    return r;
  }

 private:
  std::span<const uint8_t> fail() {
    ok_ = false;
    pos_ = data_.size();
    return {};
  }
  uint32_t take(int n, uint32_t v) {
    if (!ok_ || static_cast<size_t>(n) > remaining()) {
      fail();
      return 0;
    }
    for (int i = 0; i < n; ++i) v = (v << 8) | data_[pos_++];
    return v;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class WireWriter {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u24(uint32_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Opens a length prefix of prefixBytes, filled in by close(); nests.
  size_t open(int prefixBytes) {
    size_t at = out_.size();
    out_.insert(out_.end(), static_cast<size_t>(prefixBytes), 0);
    opened_.push_back({at, prefixBytes});
    return at;
  }
  void close() {
    auto [at, n] = opened_.back();
    opened_.pop_back();
    size_t len = out_.size() - at - static_cast<size_t>(n);
    for (int i = n - 1; i >= 0; --i, len >>= 8) out_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(len);
  }
  size_t size() const { return out_.size(); }
  Bytes& data() { return out_; }

 private:
  struct Open {
    size_t at;
    int n;
  };
  Bytes out_;
  std::vector<Open> opened_;
};

}  // namespace corvane::engine::tls13
