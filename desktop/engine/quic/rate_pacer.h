// A fixed-rate sender's pacer: a token bucket that lets packets out at a
// configured byte rate with a small burst, whatever the loss. Times are in
// nanoseconds on one monotonic clock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace corvane::engine::quic {

class RatePacer {
 public:
  // The highest rate, 100 Gbit/s: a second's earnings (rate × 10^9 ns) stay
  // within 64 bits.
  static constexpr uint64_t kMaxRate = 12'500'000'000;
  // The largest burst, 4 GiB.
  static constexpr uint64_t kMaxBurst = uint64_t{1} << 32;

  // bytesPerSec: clamped to [1, kMaxRate]; burst: bytes that may leave back
  // to back after a quiet spell, at most kMaxBurst.
  RatePacer(uint64_t bytesPerSec, uint64_t burst)
      : rate_(std::clamp<uint64_t>(bytesPerSec, 1, kMaxRate)),
        burst_(std::min(burst, kMaxBurst)),
        tokens_(burst_) {}

  uint64_t rate() const { return rate_; }
  // A new rate and burst, with the same caps; the credit held stays, cut to
  // the new burst.
  void setRate(uint64_t bytesPerSec, uint64_t burst) {
    rate_ = std::clamp<uint64_t>(bytesPerSec, 1, kMaxRate);
    burst_ = std::min(burst, kMaxBurst);
    tokens_ = std::min(tokens_, burst_);
    carry_ = 0;
  }

  // True when a packet of size bytes may leave at now.
  bool ready(uint64_t now, uint64_t size) {
    refill(now);
    return tokens_ >= size;
  }
  void spend(uint64_t size) { tokens_ = tokens_ > size ? tokens_ - size : 0; }
  // When a packet of size bytes may leave, at or after now; the clock's end
  // when that lies beyond it.
  uint64_t readyAt(uint64_t now, uint64_t size) {
    refill(now);
    if (tokens_ >= size) return now;
    uint64_t missing = size - tokens_;
    constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
    // Whole seconds and the rest apart, so neither product can overflow.
    uint64_t seconds = missing / rate_;
    if (seconds >= kNever / kNanos - 1) return kNever;
    uint64_t wait = seconds * kNanos + ((missing % rate_) * kNanos + rate_ - 1) / rate_;
    return wait > kNever - now ? kNever : now + wait;
  }

 private:
  static constexpr uint64_t kNanos = 1'000'000'000;
  void refill(uint64_t now) {
    if (last_ == 0 || now <= last_) {
      if (last_ == 0) last_ = now;
      return;
    }
    // A gap long enough to fill the bucket fills it; a shorter one earns
    // less than (burst + rate) × 10^9, within 64 bits at the caps. The
    // remainder of a whole-byte division is carried so slow rates add up.
    uint64_t gap = now - last_;
    if (gap / kNanos > (burst_ - tokens_) / rate_) {
      tokens_ = burst_;
      carry_ = 0;
    } else {
      uint64_t scaled = gap * rate_ + carry_;
      tokens_ = std::min(burst_, tokens_ + scaled / kNanos);
      carry_ = scaled % kNanos;
    }
    last_ = now;
  }

  uint64_t rate_, burst_, tokens_;
  uint64_t last_ = 0, carry_ = 0;
};

}  // namespace corvane::engine::quic
