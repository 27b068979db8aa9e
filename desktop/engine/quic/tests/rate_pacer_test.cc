#include "engine/quic/rate_pacer.h"

#include <gtest/gtest.h>

namespace corvane::engine::quic {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;

// Sends packets as soon as the pacer allows for a simulated span; the bytes out.
uint64_t sendFor(RatePacer& p, uint64_t start, uint64_t span, uint64_t packet) {
  uint64_t now = start, sent = 0;
  while (now < start + span) {
    if (p.ready(now, packet)) {
      p.spend(packet);
      sent += packet;
    } else {
      now = p.readyAt(now, packet);
    }
  }
  return sent;
}

TEST(RatePacer, HoldsTheRateWithOneBurst) {
  struct Case {
    uint64_t rate, burst, packet;
  } cases[] = {
      {12'500'000, 14520, 1452},     // 100 Mbit/s
      {1'250'000'000, 2'500'000, 1452},  // 10 Gbit/s: no overflow in the arithmetic
      {1000, 1452, 1200},            // slower than one packet a second: fractions add up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    RatePacer p(c.rate, c.burst);
    uint64_t t0 = 5 * kSecond;
    uint64_t sent = sendFor(p, t0, 10 * kSecond, c.packet);
    uint64_t want = 10 * c.rate + c.burst;
    EXPECT_LE(sent, want + c.packet);
    EXPECT_GE(sent + 2 * c.packet, want);
    // A long quiet spell refills the burst and nothing more.
    uint64_t later = t0 + 100 * kSecond;
    uint64_t burst = 0;
    while (p.ready(later, c.packet)) {
      p.spend(c.packet);
      burst += c.packet;
    }
    EXPECT_LE(burst, c.burst);
    EXPECT_GT(p.readyAt(later, c.packet), later);
  }
}

}  // namespace
}  // namespace corvane::engine::quic
