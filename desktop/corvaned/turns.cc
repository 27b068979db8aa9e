/*
 * Serializes callers by ticket: take blocks until serving_ equals its ticket, and destroying the
 * returned Turn advances serving_ and wakes every waiter.
 */
#include "corvaned/turns.h"

namespace corvane {

TurnQueue::Turn::~Turn() {
  // A moved-from Turn has a null queue_ and must not end anyone's turn.
  if (!queue_) return;
  std::lock_guard lock(queue_->mu_);
  queue_->serving_++;
  queue_->cv_.notify_all();
}

bool TurnQueue::Turn::superseded() const {
  std::lock_guard lock(queue_->mu_);
  // With ticket 3, next_ of 5 means ticket 4 was drawn, so it reads true.
  return ticket_ + 1 < queue_->next_ || ticket_ < queue_->floor_;
}

TurnQueue::Turn TurnQueue::take(const std::function<void()>& onQueued) {
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_++;
  while (serving_ != ticket) {
    if (onQueued) {
      lock.unlock();
      onQueued();
      lock.lock();
    }
    cv_.wait_for(lock, kNudge, [&] { return serving_ == ticket; });
  }
  return Turn(*this, ticket);
}

void TurnQueue::supersedeAll() {
  std::lock_guard lock(mu_);
  floor_ = next_;
}

}  // namespace corvane
