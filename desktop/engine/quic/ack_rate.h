// The share of a fixed-rate sender's packets that arrive, over the last few
// seconds: the sender divides its rate by it, so the rate it was given is
// what gets through a lossy path. Times are in nanoseconds on one monotonic
// clock.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace corvane::engine::quic {

class AckRate {
 public:
  // Seconds the estimate looks back, one slot each.
  static constexpr size_t kSlots = 5;
  // Fewer packets than this in the window say nothing: the rate reads 1.
  static constexpr uint64_t kMinSamples = 50;
  // The lowest rate reported: past this much loss the path is too bad to
  // buy through with more packets.
  static constexpr double kFloor = 0.8;

  void sent(uint64_t now, uint64_t packets) { slot(now).sent += packets; }
  void lost(uint64_t now, uint64_t packets) { slot(now).lost += packets; }

  // Packets that arrived over packets sent, in [kFloor, 1].
  double rate(uint64_t now) const {
    uint64_t sent = 0, lost = 0;
    uint64_t second = now / kNanos;
    for (const auto& s : slots_) {
      if (s.second + kSlots <= second || s.second > second) continue;
      sent += s.sent;
      lost += s.lost;
    }
    // Losses are declared up to a round trip after the sends they count, so
    // the window may briefly hold more lost than sent.
    if (sent < kMinSamples) return 1;
    return std::clamp(1 - static_cast<double>(lost) / static_cast<double>(sent), kFloor, 1.0);
  }

 private:
  static constexpr uint64_t kNanos = 1'000'000'000;
  struct Slot {
    uint64_t second = 0, sent = 0, lost = 0;
  };
  Slot& slot(uint64_t now) {
    uint64_t second = now / kNanos;
    Slot& s = slots_[second % kSlots];
    if (s.second != second) s = Slot{second, 0, 0};
    return s;
  }

  std::array<Slot, kSlots> slots_{};
};

}  // namespace corvane::engine::quic
