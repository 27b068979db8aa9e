#include "engine/quic/rate_pacer.h"

#include <limits>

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

// Rates, bursts, sizes and quiet spells at the ends of their ranges: the
// arithmetic must neither wrap (a wrong credit or wake-up) nor divide by zero.
TEST(RatePacer, ExtremeValuesAreCappedNotWrapped) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t rate, burst, packet, gap;
    uint64_t wantRate, wantBurst;
  } cases[] = {
      {kMax, kMax, 1452, kSecond, RatePacer::kMaxRate, RatePacer::kMaxBurst},
      {RatePacer::kMaxRate, RatePacer::kMaxBurst, kMax, kMax / 2, RatePacer::kMaxRate,
       RatePacer::kMaxBurst},
      {1, kMax, 1, uint64_t{400} * 365 * 24 * 3600 * kSecond, 1, RatePacer::kMaxBurst},
      {0, 0, 1200, kMax / 2, 1, 0},
      {3, 10, kMax - 5, 3 * kSecond, 3, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " B/s, burst " << c.burst << ", gap " << c.gap);
    RatePacer p(c.rate, c.burst);
    EXPECT_EQ(p.rate(), c.wantRate);
    uint64_t t0 = kSecond;
    ASSERT_TRUE(p.ready(t0, std::min(c.burst, RatePacer::kMaxBurst)));
    p.spend(kMax);
    // The quiet spell earns gap × rate, never more than the burst.
    uint64_t now = t0 + c.gap;
    EXPECT_TRUE(p.ready(now, c.wantBurst));
    EXPECT_FALSE(p.ready(now, c.wantBurst + 1));
    p.spend(kMax);
    unsigned __int128 wait = (static_cast<unsigned __int128>(c.packet) * kSecond + c.wantRate - 1) /
                             c.wantRate;
    uint64_t want = wait > kMax - now ? kMax : now + static_cast<uint64_t>(wait);
    EXPECT_EQ(p.readyAt(now, c.packet), want);
    // A clock that steps back earns nothing.
    EXPECT_FALSE(p.ready(now - 1, 1));
  }
}

}  // namespace
}  // namespace corvane::engine::quic
