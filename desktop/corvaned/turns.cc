#include "corvaned/turns.h"

namespace corvane {

TurnQueue::Turn::~Turn() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mu_);
  queue_->serving_++;
  queue_->cv_.notify_all();
}

bool TurnQueue::Turn::superseded() const {
  std::lock_guard lock(queue_->mu_);
  return ticket_ + 1 < queue_->next_ || ticket_ < queue_->floor_;
}

TurnQueue::Turn TurnQueue::take(const std::function<void()>& onQueued) {
  uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    ticket = next_++;
  }
  if (onQueued) onQueued();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return serving_ == ticket; });
  return Turn(*this, ticket);
}

void TurnQueue::supersedeAll() {
  std::lock_guard lock(mu_);
  floor_ = next_;
}

}  // namespace corvane
