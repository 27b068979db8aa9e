// A fixed-rate sender's pacer: a token bucket that lets packets out at a
// configured byte rate with a small burst, whatever the loss. Times are in
// nanoseconds on one monotonic clock.
#pragma once

#include <algorithm>
#include <cstdint>

namespace corvane::engine::quic {

class RatePacer {
 public:
  // burst: bytes that may leave back to back after a quiet spell.
  RatePacer(uint64_t bytesPerSec, uint64_t burst) : rate_(bytesPerSec), burst_(burst), tokens_(burst) {}

  // True when a packet of size bytes may leave at now.
  bool ready(uint64_t now, uint64_t size) {
    refill(now);
    return tokens_ >= size;
  }
  void spend(uint64_t size) { tokens_ = tokens_ > size ? tokens_ - size : 0; }
  // When a packet of size bytes may leave, at or after now.
  uint64_t readyAt(uint64_t now, uint64_t size) {
    refill(now);
    if (tokens_ >= size) return now;
    return now + ((size - tokens_) * kNanos + rate_ - 1) / rate_;
  }

 private:
  static constexpr uint64_t kNanos = 1'000'000'000;
  void refill(uint64_t now) {
    if (last_ == 0 || now <= last_) {
      if (last_ == 0) last_ = now;
      return;
    }
    // The remainder of a whole-byte division is carried so slow rates add up.
    uint64_t elapsed = std::min(now - last_, kNanos);  // a full bucket takes far less
    uint64_t earned = (elapsed * rate_ + carry_) / kNanos;
    carry_ = (elapsed * rate_ + carry_) % kNanos;
    tokens_ = std::min(burst_, tokens_ + earned);
    last_ = now;
  }

  uint64_t rate_, burst_, tokens_;
  uint64_t last_ = 0, carry_ = 0;
};

}  // namespace corvane::engine::quic
