#include "delay_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::lab {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr size_t kLead = 10;

// A frame with kLead leading bytes, an Ethernet header of type and an IP
// header carrying src and dst (or a short ARP-like body for other types).
std::vector<uint8_t> frame(uint16_t type, const char* src = nullptr, const char* dst = nullptr, uint8_t tag = 0) {
  std::vector<uint8_t> f(kLead, 0xee);
  f.resize(kLead + 14, 0);
  f[kLead + 12] = uint8_t(type >> 8);
  f[kLead + 13] = uint8_t(type);
  if (type == 0x0800) {
    std::vector<uint8_t> ip(20, 0);
    std::copy_n(IpAddress::parse(src)->bytes.begin(), 4, ip.begin() + 12);
    std::copy_n(IpAddress::parse(dst)->bytes.begin(), 4, ip.begin() + 16);
    f.insert(f.end(), ip.begin(), ip.end());
  } else if (type == 0x86dd) {
    std::vector<uint8_t> ip(40, 0);
    std::copy_n(IpAddress::parse(src)->bytes.begin(), 16, ip.begin() + 8);
    std::copy_n(IpAddress::parse(dst)->bytes.begin(), 16, ip.begin() + 24);
    f.insert(f.end(), ip.begin(), ip.end());
  } else {
    f.resize(f.size() + 28, 0);
  }
  f.push_back(tag);
  return f;
}

DelayOptions labOptions() {
  DelayOptions o;
  o.rtt = milliseconds(8);
  o.peers = {{*IpAddress::parse("198.18.2.1"), milliseconds(24)},
             {*IpAddress::parse("2001:db8:2::1"), milliseconds(60)}};
  return o;
}

// When a lone frame pushed at t0 leaves.
microseconds oneWay(DelayQueue& q, Direction dir, const std::vector<uint8_t>& f, Clock::time_point t0) {
  EXPECT_TRUE(q.push(dir, f, kLead, t0));
  auto due = q.nextDue();
  EXPECT_TRUE(due.has_value());
  std::vector<uint8_t> sent;
  q.release(*due, [&](Direction, std::span<const uint8_t> b) { sent.assign(b.begin(), b.end()); });
  EXPECT_EQ(sent, f);  // the lead bytes travel untouched
  return std::chrono::duration_cast<microseconds>(*due - t0);
}

TEST(DelayQueue, HoldsEachFrameForHalfItsFarSidesRoundTrip) {
  struct Case {
    const char* name;
    Direction dir;
    std::vector<uint8_t> frame;
    microseconds want;
  };
  const char* desk = "198.18.0.2";
  const char* desk6 = "2001:db8::2";
  std::vector<Case> cases = {
      {"to a peer", Direction::outward, frame(0x0800, desk, "198.18.2.1"), milliseconds(12)},
      {"from a peer", Direction::inward, frame(0x0800, "198.18.2.1", desk), milliseconds(12)},
      // The near side's address never picks the delay, even when it is a peer's.
      {"from the desktop to another host", Direction::outward, frame(0x0800, "198.18.2.1", "198.18.1.10"),
       milliseconds(4)},
      {"to an IPv6 peer", Direction::outward, frame(0x86dd, desk6, "2001:db8:2::1"), milliseconds(30)},
      {"from another IPv6 host", Direction::inward, frame(0x86dd, "2001:db8::1", desk6), milliseconds(4)},
      {"not IP", Direction::outward, frame(0x0806), microseconds(0)},
  };
  for (const Case& c : cases) {
    DelayQueue q(labOptions());
    auto t0 = Clock::now();
    EXPECT_EQ(oneWay(q, c.dir, c.frame, t0), c.want) << c.name;
  }
}

TEST(DelayQueue, JitterNeverReordersALaneAndNoLaneWaitsForAnother) {
  DelayOptions o = labOptions();
  o.jitter = milliseconds(5);
  DelayQueue q(o);
  auto t0 = Clock::now();
  for (uint8_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(q.push(Direction::outward, frame(0x0800, "198.18.0.2", "198.18.2.1", i), kLead, t0 + microseconds(i * 10)));
  }
  // Pushed last, due long before the peer's frames.
  ASSERT_TRUE(q.push(Direction::outward, frame(0x0800, "198.18.0.2", "198.18.1.10", 200), kLead, t0 + milliseconds(1)));
  std::vector<std::pair<uint8_t, Clock::time_point>> sent;
  for (auto now = t0; now <= t0 + milliseconds(40); now += microseconds(100)) {
    q.release(now, [&](Direction, std::span<const uint8_t> b) { sent.emplace_back(b.back(), now); });
  }
  ASSERT_EQ(sent.size(), 101u);
  EXPECT_EQ(sent.front().first, 200);
  EXPECT_LE(sent.front().second, t0 + milliseconds(1 + 4 + 5) + microseconds(100));
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].first, i - 1) << "the peer's frames in the order they came";
    EXPECT_GE(sent[i].second, t0 + milliseconds(12));
  }
  // Jitter stays within its bound: the last frame arrives by its own delay plus the jitter.
  EXPECT_LE(sent.back().second, t0 + microseconds(990) + milliseconds(17) + microseconds(100));
}

TEST(DelayQueue, AFullDirectionDropsNewFramesUntilOldOnesLeave) {
  DelayOptions o = labOptions();
  auto f = frame(0x0800, "198.18.0.2", "198.18.2.1");
  f.resize(1000);
  o.queueBytes = 3500;  // room for three such frames with their bookkeeping, not four
  DelayQueue q(o);
  auto t0 = Clock::now();
  size_t taken = 0;
  for (int i = 0; i < 10; ++i) taken += q.push(Direction::outward, f, kLead, t0);
  EXPECT_EQ(taken, 3u);
  EXPECT_EQ(q.dropped(Direction::outward), 7u);
  // The other direction has its own room.
  EXPECT_TRUE(q.push(Direction::inward, frame(0x0800, "198.18.2.1", "198.18.0.2"), kLead, t0));
  q.release(t0 + milliseconds(12), [](Direction, std::span<const uint8_t>) {});
  EXPECT_EQ(q.heldBytes(Direction::outward), 0u);
  EXPECT_EQ(q.heldBytes(Direction::inward), 0u);
  EXPECT_TRUE(q.push(Direction::outward, f, kLead, t0 + milliseconds(12)));
}

}  // namespace
}  // namespace corvane::lab
