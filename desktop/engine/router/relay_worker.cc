#include "engine/router/relay_worker.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <asio/error.hpp>

namespace corvane::engine {
namespace {

// epoll data: 0 is the wake-up eventfd, else (relay id << 1) | side.
constexpr uint64_t kWakeTag = 0;
constexpr int kEventBatch = 64;
// Kept pipes are closed once the thread has been idle this long.
constexpr int kIdleMs = 1000;

uint64_t tag(uint64_t id, int side) { return (id << 1) | static_cast<uint64_t>(side); }

}  // namespace

RelayWorker::~RelayWorker() { stop(); }

bool RelayWorker::start() {
  if (thread_.joinable()) return true;
  epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  wakeFd_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!epoll_.valid() || !wakeFd_.valid()) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &ev) != 0) return false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  ::pthread_setname_np(thread_.native_handle(), "corvane-relay");
  return true;
}

void RelayWorker::add(uint64_t id, std::unique_ptr<SpliceRelay> relay,
                      std::unique_ptr<RelayCompletion> done) {
  {
    std::lock_guard lock(mu_);
    added_.push_back(Added{id, Running{std::move(relay), std::move(done)}});
  }
  load_.fetch_add(1, std::memory_order_relaxed);
  wake();
}

void RelayWorker::cancel(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    cancelled_.push_back(id);
  }
  wake();
}

void RelayWorker::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    wake();
    thread_.join();
  }
  // The thread is gone: closing here races with nothing.
  running_.clear();
  added_.clear();
  yielded_.clear();
}

void RelayWorker::wake() {
  uint64_t one = 1;
  // A failed write means the counter is already non-zero: a wake-up is pending.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
}

void RelayWorker::run() {
  // splice(2) has no MSG_NOSIGNAL: writing to a socket the peer reset after
  // its end of stream raises SIGPIPE at the writing thread. Blocked here, it
  // stays pending on this thread and the write fails with EPIPE.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  epoll_event events[kEventBatch];
  for (;;) {
    int timeout = !yielded_.empty() ? 0 : stock_.keeps() ? kIdleMs : -1;
    int n = ::epoll_wait(epoll_.get(), events, kEventBatch, timeout);
    if (n < 0 && errno != EINTR) return;
    if (n == 0 && timeout == kIdleMs) stock_.trim();
    for (int i = 0; i < n; ++i) {
      uint64_t t = events[i].data.u64;
      if (t == kWakeTag) {
        if (!takeRequests()) return;
        continue;
      }
      auto it = running_.find(t >> 1);
      if (it == running_.end()) continue;  // ended earlier in this batch
      settle(it->first, it->second.relay->onEvents(static_cast<int>(t & 1), events[i].events, stock_));
    }
    std::vector<uint64_t> turn;
    turn.swap(yielded_);
    for (uint64_t id : turn) {
      auto it = running_.find(id);
      if (it == running_.end()) continue;
      it->second.queued = false;
      settle(id, it->second.relay->resume(stock_));
    }
  }
}

bool RelayWorker::takeRequests() {
  uint64_t count;
  [[maybe_unused]] ssize_t r = ::read(wakeFd_.get(), &count, sizeof count);
  std::vector<Added> added;
  std::vector<uint64_t> cancelled;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    added.swap(added_);
    cancelled.swap(cancelled_);
  }
  for (Added& a : added) watch(a.id, std::move(a.running));
  for (uint64_t id : cancelled) {
    if (running_.count(id)) end(id, asio::error::operation_aborted);
  }
  return true;
}

void RelayWorker::watch(uint64_t id, Running running) {
  SpliceRelay& relay = *running.relay;
  running_.emplace(id, std::move(running));
  for (int side = 0; side < 2; ++side) {
    epoll_event ev{};
    // Edge-triggered: the relay moves bytes until a side would block, so a
    // level-triggered wake-up would only repeat what it knows.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = tag(id, side);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, relay.socket(side), &ev) != 0) {
      end(id, std::error_code(errno, std::system_category()));
      return;
    }
  }
}

void RelayWorker::settle(uint64_t id, SpliceRelay::Outcome outcome) {
  auto it = running_.find(id);
  switch (outcome) {
    case SpliceRelay::Outcome::running:
      if (it->second.relay->yielded() && !it->second.queued) {
        it->second.queued = true;
        yielded_.push_back(id);
      }
      return;
    case SpliceRelay::Outcome::finished:
      end(id, {});
      return;
    case SpliceRelay::Outcome::failed:
      end(id, it->second.relay->error());
      return;
  }
}

void RelayWorker::end(uint64_t id, std::error_code ec) {
  auto node = running_.extract(id);
  // Closing the descriptors also takes them out of the epoll set.
  node.mapped().relay->giveBack(stock_);
  node.mapped().relay.reset();
  load_.fetch_sub(1, std::memory_order_relaxed);
  node.mapped().done->complete(ec);
}

}  // namespace corvane::engine
