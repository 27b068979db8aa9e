/*
 * Runs one io_context on one thread. post() takes mu_ and is refused once closed_ is set;
 * shutdown() queues a handler that runs every canceller, drops the work guard and queues the stop
 * behind the completions this causes, then joins. Cancellers are kept in a map keyed by increasing
 * ids and touched only on the loop thread.
 */
#include "engine/instance/event_loop.h"

#include <asio/post.hpp>

namespace corvane::engine {

EventLoop::EventLoop() : io_(std::make_unique<asio::io_context>(1)) {
  work_.emplace(io_->get_executor());
}

EventLoop::~EventLoop() { release(); }

void EventLoop::start() {
  std::lock_guard lock(mu_);
  if (closed_ || thread_.joinable()) return;
  thread_ = std::thread([io = io_.get()] { io->run(); });
}

void EventLoop::shutdown() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    // Cancelled operations complete through handlers queued behind this one;
    // the stop is queued after them so they run before the loop ends.
    asio::post(*io_, [this] {
      cancelAll();
      work_.reset();
      asio::post(*io_, [this] { io_->stop(); });
    });
    thread.join();
  }
  work_.reset();
  cancellers_.clear();
}

void EventLoop::release() {
  shutdown();
  io_.reset();
}

bool EventLoop::post(std::function<void()> f) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  asio::post(*io_, std::move(f));
  return true;
}

uint64_t EventLoop::addCanceller(std::function<void()> f) {
  if (cancelled_) {
    f();
    return 0;
  }
  uint64_t id = nextId_++;
  cancellers_.emplace(id, std::move(f));
  return id;
}

void EventLoop::removeCanceller(uint64_t id) { cancellers_.erase(id); }

void EventLoop::cancelAll() {
  cancelled_ = true;
  // Moving the map out first lets a canceller add or remove cancellers without touching the map
  // being walked; cancelled_ is already set, so any canceller added now runs at once.
  auto all = std::move(cancellers_);
  cancellers_.clear();
  for (auto& [id, f] : all) f();
}

}  // namespace corvane::engine
