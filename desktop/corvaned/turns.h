// Turns on one shared resource (the tunnel, the kill switch): callers take
// them in arrival order, and a turn can tell whether a later caller is
// already waiting, so work whose result would at once be replaced is skipped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace corvane {

class TurnQueue {
 public:
  static constexpr std::chrono::milliseconds kNudge{50};

  // Held while its owner acts; the next turn begins when it is destroyed.
  class Turn {
   public:
    Turn(TurnQueue& queue, uint64_t ticket) : queue_(&queue), ticket_(ticket) {}
    Turn(Turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)), ticket_(other.ticket_) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

    // A later caller has taken a ticket, or supersedeAll ran after this one
    // was taken: the later wish is the one that must hold.
    bool superseded() const;

   private:
    TurnQueue* queue_;
    uint64_t ticket_;
  };

  // Takes the next ticket, runs onQueued (which may ask the turn in progress
  // to end early), then waits until every earlier turn has ended. onQueued
  // runs again every kNudge while it waits: the turn in progress may start
  // the work to be ended only after the first ask.
  Turn take(const std::function<void()>& onQueued = {});

  // Marks every ticket taken so far as superseded.
  void supersedeAll();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;     // the ticket the next take gets
  uint64_t serving_ = 0;  // the ticket whose turn it is
  uint64_t floor_ = 0;    // tickets below this are superseded
};

}  // namespace corvane
