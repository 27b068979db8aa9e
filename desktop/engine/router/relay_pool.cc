/*
 * Makes one RelayWorker per relay thread, splits the pipe budget evenly between them, and places
 * each relay on the least loaded worker. Threads start only when picked, under mu_. started_
 * records which workers have a running thread, and shutdown stops every worker and clears it.
 */
#include "engine/router/relay_pool.h"

#include <algorithm>
#include <thread>

#include <asio/query.hpp>

#include "engine/router/descriptor_budget.h"

namespace corvane::engine {

RelayPool::RelayPool(asio::execution_context& context, size_t threads,
                     std::optional<size_t> pipes)
    : asio::execution_context::service(context) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // Integer division, so leftovers go unused: 100 pipes over 8 threads gives 12 each, and 4 pipes
  // are never handed out.
  size_t perThread = pipes.value_or(descriptorBudget().splicePipes) / threads;
  for (size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<RelayWorker>(perThread));
  started_.assign(threads, false);
}

RelayPool& RelayPool::of(const asio::any_io_executor& ex) {
  return asio::use_service<RelayPool>(asio::query(ex, asio::execution::context));
}

std::optional<size_t> RelayPool::pickThread() {
  std::lock_guard lock(mu_);
  // A thread not started yet has no load, so threads start only as
  // concurrent relays need them.
  size_t best = 0;
  // Strict < keeps ties on the lowest index, so idle threads are taken in index order.
  for (size_t i = 1; i < workers_.size(); ++i) {
    if (workers_[i]->load() < workers_[best]->load()) best = i;
  }
  if (started_[best] || workers_[best]->start()) {
    started_[best] = true;
    return best;
  }
  // The chosen thread could not start: fall back to the first thread that is already running, if
  // any.
  for (size_t i = 0; i < workers_.size(); ++i) {
    if (started_[i]) return i;
  }
  return std::nullopt;
}

size_t RelayPool::threadsStarted() {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count(started_.begin(), started_.end(), true));
}

void RelayPool::add(size_t thread, uint64_t relay, std::unique_ptr<SpliceRelay> splice,
                    std::unique_ptr<RelayCompletion> done) {
  workers_[thread]->add(relay, std::move(splice), std::move(done));
}

void RelayPool::cancel(size_t thread, uint64_t relay) { workers_[thread]->cancel(relay); }

void RelayPool::shutdown() {
  std::lock_guard lock(mu_);
  for (auto& w : workers_) w->stop();
  started_.assign(started_.size(), false);
}

}  // namespace corvane::engine
