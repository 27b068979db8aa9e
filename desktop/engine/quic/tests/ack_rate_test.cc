/*
 * Checks AckRate's share of packets not lost across recent seconds against a table of histories.
 * Each case records counts at whole seconds before one reading time, expecting 1 with too little
 * data, the floor under heavy loss, and seconds kSlots or more back ignored.
 */
#include "engine/quic/ack_rate.h"

#include <vector>

#include <gtest/gtest.h>

namespace corvane::engine::quic {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;

TEST(AckRate, SharesOfTheLastSecondsWithinTheFloor) {
  // Packets sent and lost in each of the seconds before the one read at.
  struct Second {
    uint64_t ago, sent, lost;
  };
  struct Case {
    const char* what;
    std::vector<Second> history;
    double want;
  } cases[] = {
      {"nothing yet", {}, 1},
      {"too few packets to judge", {{0, 40, 20}}, 1},
      {"no loss", {{1, 1000, 0}}, 1},
      {"two percent across seconds", {{3, 500, 5}, {2, 500, 15}}, 0.98},
      {"heavy loss stops at the floor", {{1, 1000, 600}}, AckRate::kFloor},
      {"losses declared after their sends", {{0, 10, 100}, {1, 100, 0}}, AckRate::kFloor},
      {"older seconds forgotten", {{AckRate::kSlots, 1000, 900}, {1, 1000, 10}}, 0.99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AckRate a;
    // Reading mid-second, at 100.5 s, keeps each ago a distinct second clear of boundaries.
    uint64_t at = 100 * kSecond + kSecond / 2;
    for (const auto& s : c.history) {
      a.sent(at - s.ago * kSecond, s.sent);
      a.lost(at - s.ago * kSecond, s.lost);
    }
    // For example, 20 lost of 1000 sent gives 0.98.
    EXPECT_DOUBLE_EQ(a.rate(at), c.want);
  }
}

}  // namespace
}  // namespace corvane::engine::quic
