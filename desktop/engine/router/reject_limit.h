// When a `reject` with the default method turns into a silent drop: once more
// than 50 rejects came within 30 s, unless the rule says no_drop. Route and
// DNS rejects each keep one. Not thread-safe; each owner uses it on its loop.
#pragma once

#include <chrono>
#include <deque>

namespace corvane::engine {

class RejectLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts one reject at now; true when this one is to be dropped.
  bool escalate(bool noDrop, Clock::time_point now) {
    while (!times_.empty() && now - times_.front() > kWindow) times_.pop_front();
    times_.push_back(now);
    // Only whether the count passed the limit matters, so a flood costs no memory.
    if (times_.size() > kLimit + 1) times_.pop_front();
    return !noDrop && times_.size() > kLimit;
  }

 private:
  static constexpr size_t kLimit = 50;
  static constexpr std::chrono::seconds kWindow{30};
  std::deque<Clock::time_point> times_;  // the latest rejects within the window
};

}  // namespace corvane::engine
