/*
 * Implements DelayQueue's lanes, timing and byte bound. The constructor builds the same lane
 * layout for both directions, push sorts each frame into a lane by its far-side address, and
 * nextDue finds the earliest waiting frame. Because due times within a lane never decrease, each
 * lane's front is its earliest frame, which both nextDue and release rely on.
 */
#include "delay_queue.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace corvane::lab {
namespace {

constexpr size_t kEthernetHeader = 14;
constexpr uint16_t kIPv4 = 0x0800;
constexpr uint16_t kIPv6 = 0x86dd;
// Lane indexes: the non-IP lane keeps a zero delay, and peer i sits at kFirstPeerLane + i.
constexpr size_t kNonIpLane = 0;
constexpr size_t kOtherLane = 1;
constexpr size_t kFirstPeerLane = 2;

// The far side's address: the destination going out, the source coming in.
std::optional<IpAddress> farAddress(Direction dir, std::span<const uint8_t> ethernet) {
  // Too short for an Ethernet header, including the empty span push passes when the frame is only
  // lead bytes, means non-IP.
  if (ethernet.size() < kEthernetHeader) return std::nullopt;
  uint16_t type = uint16_t(ethernet[12] << 8 | ethernet[13]);
  std::span<const uint8_t> ip = ethernet.subspan(kEthernetHeader);
  IpAddress a;
  if (type == kIPv4 && ip.size() >= 20) {
    // The IPv4 source is at byte 12 and the destination at 16; for IPv6 they are at 8 and 24.
    std::memcpy(a.bytes.data(), ip.data() + (dir == Direction::outward ? 16 : 12), 4);
    return a;
  }
  if (type == kIPv6 && ip.size() >= 40) {
    std::memcpy(a.bytes.data(), ip.data() + (dir == Direction::outward ? 24 : 8), 16);
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  IpAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

// random_ may read options_.seed because options_ is declared, and so built, first.
DelayQueue::DelayQueue(DelayOptions options) : options_(std::move(options)), random_(options_.seed) {
  for (auto& lanes : lanes_) {
    lanes.resize(kFirstPeerLane + options_.peers.size());
    // A round trip of 8 ms gives 4 ms each way.
    lanes[kOtherLane].oneWay = options_.rtt / 2;
    for (size_t i = 0; i < options_.peers.size(); ++i) lanes[kFirstPeerLane + i].oneWay = options_.peers[i].rtt / 2;
  }
}

size_t DelayQueue::laneOf(Direction dir, std::span<const uint8_t> ethernet) const {
  auto far = farAddress(dir, ethernet);
  if (!far) return kNonIpLane;
  for (size_t i = 0; i < options_.peers.size(); ++i) {
    // With duplicate peer addresses, the first listed wins.
    if (options_.peers[i].address == *far) return kFirstPeerLane + i;
  }
  return kOtherLane;
}

bool DelayQueue::push(Direction dir, std::span<const uint8_t> frame, size_t lead, Clock::time_point now) {
  size_t d = size_t(dir);
  size_t cost = frame.size() + sizeof(Held);
  // The bound is checked before the lane is picked, so a full direction drops every class alike.
  if (held_[d] + cost > options_.queueBytes) {
    dropped_[d]++;
    return false;
  }
  Lane& lane = lanes_[d][laneOf(dir, frame.size() > lead ? frame.subspan(lead) : std::span<const uint8_t>())];
  auto wait = lane.oneWay;
  // Jitter is a uniform whole number of microseconds from 0 to jitter; zero-delay lanes, non-IP
  // among them, get none.
  if (lane.oneWay.count() > 0 && options_.jitter.count() > 0) {
    wait += std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, options_.jitter.count())(random_));
  }
  // A frame never overtakes an earlier one of its lane, so jitter spreads
  // arrival times without reordering a connection.
  Clock::time_point due = std::max(now + wait, lane.lastDue);
  lane.lastDue = due;
  lane.frames.push_back(Held{due, std::vector<uint8_t>(frame.begin(), frame.end())});
  held_[d] += cost;
  return true;
}

std::optional<Clock::time_point> DelayQueue::nextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& lanes : lanes_) {
    for (const auto& lane : lanes) {
      if (!lane.frames.empty() && (!next || lane.frames.front().due < *next)) next = lane.frames.front().due;
    }
  }
  return next;
}

}  // namespace corvane::lab
