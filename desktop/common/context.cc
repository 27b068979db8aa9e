/*
 * Implements cancellation contexts arranged as a tree. Each derived context subscribes to its
 * parent through onDone and, when it has a deadline, to a single process-wide timer thread; both
 * paths end in finish. finish keeps only the first reason, wakes waiters through the condition
 * variable and the optional eventfd, then runs the registered callbacks outside the lock. The
 * hooks hold weak pointers, so a pending hook never keeps a context alive, and the destructor
 * unregisters both hooks. pollWithContext pairs a caller's descriptor with the context's eventfd
 * so that a blocking poll ends on cancel.
 */
#include "common/context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace corvane {
namespace {

constexpr const char* kCanceled = "context canceled";
constexpr const char* kDeadline = "context deadline exceeded";

// One thread fires every deadline in the process, so deadlines need no
// thread of their own and callbacks run even when nobody waits.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer;  // lives until exit; its thread is detached
    return *t;
  }

  // Keys pair the time with a fresh id, so equal deadlines stay distinct and fire in insertion
  // order. The notify lets the loop shorten its wait when the new entry is the earliest.
  uint64_t add(Context::Clock::time_point when, std::function<void()> f) {
    std::lock_guard lock(mu_);
    uint64_t id = next_++;
    byTime_.emplace(std::make_pair(when, id), std::move(f));
    cv_.notify_one();
    return id;
  }

  // The search is linear because the map is ordered by time; an id that already fired is simply
  // not found.
  void remove(uint64_t id) {
    std::lock_guard lock(mu_);
    for (auto it = byTime_.begin(); it != byTime_.end(); ++it) {
      if (it->first.second == id) {
        byTime_.erase(it);
        return;
      }
    }
  }

 private:
  DeadlineTimer() { std::thread([this] { loop(); }).detach(); }

  // Holds the lock except while waiting or calling a callback. After every wake it starts over,
  // because add or remove may have changed the earliest entry.
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = byTime_.begin();
      // A copy: remove() may erase the entry while the wait has the lock released.
      auto when = first->first.first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto f = std::move(first->second);
      byTime_.erase(first);
      // Callbacks run unlocked, so they may call add or remove without deadlocking.
      lock.unlock();
      f();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 1;
  std::map<std::pair<Context::Clock::time_point, uint64_t>, std::function<void()>> byTime_;
};

}  // namespace

Context::Context(Private, ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

ContextPtr Context::background() {
  static ContextPtr bg = std::make_shared<Context>(Private{}, nullptr, std::nullopt);
  return bg;
}

ContextPtr Context::derive(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  // A child never outlives its parent's deadline: with a parent at 5s and a request for 10s the
  // child gets 5s, and a child with no requested deadline inherits the parent's.
  if (parent && parent->deadline_ && (!deadline || *parent->deadline_ < *deadline))
    deadline = parent->deadline_;
  auto ctx = std::make_shared<Context>(Private{}, parent, deadline);
  std::weak_ptr<Context> weak = ctx;
  if (parent) {
    // If the parent is already done, onDone runs this at once and returns 0, so the child is
    // finished with the parent's reason before it is returned.
    ctx->parentHook_ = parent->onDone([weak, p = parent.get()] {
      if (auto c = weak.lock()) c->finish(p->why_ ? p->why_ : kCanceled);
    });
  }
  // This is skipped when the parent already finished the child. A deadline that has already passed
  // finishes the child without arming the timer.
  if (deadline && !ctx->done()) {
    if (*deadline <= Clock::now()) {
      ctx->finish(kDeadline);
    } else {
      ctx->timerHook_ = DeadlineTimer::instance().add(*deadline, [weak] {
        if (auto c = weak.lock()) c->finish(kDeadline);
      });
    }
  }
  return ctx;
}

ContextPtr Context::withCancel(const ContextPtr& parent) { return derive(parent, std::nullopt); }

ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return derive(parent, deadline);
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return derive(parent, Clock::now() + timeout);
}

Context::~Context() {
  if (parent_ && parentHook_) parent_->removeOnDone(parentHook_);
  if (timerHook_) DeadlineTimer::instance().remove(timerHook_);
  if (eventFd_ >= 0) ::close(eventFd_);
}

void Context::finish(const char* why) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    // Only the first reason counts; later cancels or deadlines are ignored.
    if (why_) return;
    why_ = why;
    callbacks.swap(callbacks_);
    if (eventFd_ >= 0) {
      uint64_t one = 1;
      // No code here reads the counter back, so once done the descriptor stays readable.
      [[maybe_unused]] ssize_t n = ::write(eventFd_, &one, sizeof one);
    }
    cv_.notify_all();
  }
  // The callbacks were swapped out under the lock, so each runs once, outside it, and may call
  // back into this context.
  for (auto& [id, f] : callbacks) f();
}

void Context::cancel() { finish(kCanceled); }

bool Context::done() const {
  std::lock_guard lock(mu_);
  return why_ != nullptr;
}

Status Context::err() const {
  std::lock_guard lock(mu_);
  if (!why_) return {};
  return Error{why_};
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return why_ != nullptr; });
}

bool Context::waitFor(Clock::duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return why_ != nullptr; });
}

int Context::fd() {
  std::lock_guard lock(mu_);
  if (eventFd_ < 0) {
    // Created lazily; an initial count of 1 when already done makes it readable at once.
    eventFd_ = ::eventfd(why_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return eventFd_;
}

uint64_t Context::onDone(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    // Checked under the lock, so a callback cannot be lost between this test and a concurrent
    // finish.
    if (!why_) {
      uint64_t h = nextHandle_++;
      callbacks_.emplace(h, std::move(f));
      return h;
    }
  }
  // Handle 0 means nothing was registered, and handles start at 1, so removeOnDone(0) erases
  // nothing.
  f();
  return 0;
}

void Context::removeOnDone(uint64_t handle) {
  std::lock_guard lock(mu_);
  callbacks_.erase(handle);
}

Result<short> pollWithContext(int fd, short events, Context& ctx) {
  int wake = ctx.fd();
  if (wake < 0) return Error{std::string("eventfd: ") + std::strerror(errno)};
  for (;;) {
    if (auto e = ctx.err(); !e) return e.error();
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::string("poll: ") + std::strerror(errno)};
    }
    // The wake descriptor was readable, so the next err() at the top returns the context's error.
    if (fds[1].revents) continue;  // reported by err() at the top
    if (fds[0].revents) return fds[0].revents;
  }
}

}  // namespace corvane
