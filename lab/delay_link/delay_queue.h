// The lab's stand-in for a long path: frames between two ends of a wire are
// held for half of the round trip that their far-side address has, plus a
// little jitter, and leave in the order they came within each address. A full
// queue drops what arrives, as a router's buffer does.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::lab {

using Clock = std::chrono::steady_clock;

// An IPv4 or IPv6 address in network order; IPv4 fills the first four bytes.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  bool v6 = false;

  static std::optional<IpAddress> parse(std::string_view text);
  bool operator==(const IpAddress&) const = default;
};

// A far-side address whose frames take a round trip of their own.
struct Peer {
  IpAddress address;
  std::chrono::microseconds rtt{0};
};

struct DelayOptions {
  std::vector<Peer> peers;                 // addresses with their own round trip
  std::chrono::microseconds rtt{0};        // round trip of every other IP address
  std::chrono::microseconds jitter{0};     // up to this much more per frame and direction
  size_t queueBytes = size_t{16} << 20;    // frames held per direction before new ones drop
  uint32_t seed = 1;                       // the jitter's random sequence
};

// Which way a frame travels: from the near end (the desktop) or towards it.
enum class Direction { outward = 0, inward = 1 };

class DelayQueue {
 public:
  explicit DelayQueue(DelayOptions options);

  // Holds a copy of frame (Ethernet, preceded by `lead` bytes that travel with
  // it untouched). False when the direction's queue is full and it is dropped.
  bool push(Direction dir, std::span<const uint8_t> frame, size_t lead, Clock::time_point now);

  // When the next held frame is due, if any is held.
  std::optional<Clock::time_point> nextDue() const;

  // Hands every frame due at now to send(direction, bytes), oldest first in
  // each class, and forgets it.
  template <typename Send>
  void release(Clock::time_point now, Send&& send) {
    for (size_t d = 0; d < 2; ++d) {
      for (auto& lane : lanes_[d]) {
        while (!lane.frames.empty() && lane.frames.front().due <= now) {
          Held& h = lane.frames.front();
          send(Direction(d), std::span<const uint8_t>(h.bytes));
          held_[d] -= h.bytes.size() + sizeof(Held);
          lane.frames.pop_front();
        }
      }
    }
  }

  // What the held frames of dir cost, their bookkeeping included.
  size_t heldBytes(Direction dir) const { return held_[size_t(dir)]; }
  uint64_t dropped(Direction dir) const { return dropped_[size_t(dir)]; }

 private:
  struct Held {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  // One lane per class of frame: non-IP, every other address, then each peer.
  struct Lane {
    std::chrono::microseconds oneWay{0};
    Clock::time_point lastDue{};
    std::deque<Held> frames;
  };

  size_t laneOf(Direction dir, std::span<const uint8_t> ethernet) const;

  DelayOptions options_;
  std::array<std::vector<Lane>, 2> lanes_;
  std::array<size_t, 2> held_{};
  std::array<uint64_t, 2> dropped_{};
  std::minstd_rand random_;
};

}  // namespace corvane::lab
