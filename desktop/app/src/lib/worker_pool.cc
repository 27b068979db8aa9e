/*
 * Grows worker threads lazily up to a limit. submit queues work under the mutex and wakes a
 * worker. The destructor sets stopping_, wakes every worker and joins them.
 */
#include "lib/worker_pool.h"

namespace corvane::app {

// A limit of zero is raised to one.
ThreadPool::ThreadPool(size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::submit(std::function<void()> work) {
  std::lock_guard lock(mu_);
  // Starts a thread only when the idle workers cannot cover the queued work plus this item. For
  // example, with 1 idle worker and an empty queue, no thread is added.
  if (idle_ < queue_.size() + 1 && threads_.size() < maxThreads_) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // Without any worker the work could never run: tell the caller.
      if (threads_.empty()) throw;
    }
  }
  queue_.push_back(std::move(work));
  cv_.notify_one();
}

void ThreadPool::run() {
  std::unique_lock lock(mu_);
  while (true) {
    idle_++;
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    idle_--;
    // Returns only once stopping_ is set and the queue is empty, so queued work still runs during
    // destruction.
    if (queue_.empty()) return;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released while work runs, so submit and other workers are not held up.
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace corvane::app
