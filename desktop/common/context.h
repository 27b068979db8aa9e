// The cancellation context: an optional deadline and a cancel signal, derived
// from a parent and done as soon as the parent is done, its own deadline
// passes or it is cancelled. Waits handed one stop and fail once it is done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>

#include "common/result.h"

namespace corvane {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done.
  static ContextPtr background();
  static ContextPtr withCancel(const ContextPtr& parent);
  static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel();
  bool done() const;
  // Why it is done: "context canceled" or "context deadline exceeded"; ok while not done.
  Status err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  void wait() const;
  // Waits at most d; true when the context is done.
  bool waitFor(Clock::duration d) const;

  // A descriptor that becomes readable once the context is done, so a poll
  // on a socket can be woken by a cancel. Owned by the context.
  int fd();

  // Runs f once when the context becomes done (at once, on this thread, if it
  // already is). Returns a handle for removeOnDone. f must not block.
  uint64_t onDone(std::function<void()> f);
  void removeOnDone(uint64_t handle);

 private:
  struct Private {};

 public:
  Context(Private, ContextPtr parent, std::optional<Clock::time_point> deadline);

 private:
  void finish(const char* why);
  static ContextPtr derive(const ContextPtr& parent, std::optional<Clock::time_point> deadline);

  const ContextPtr parent_;
  const std::optional<Clock::time_point> deadline_;
  uint64_t parentHook_ = 0;
  uint64_t timerHook_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  const char* why_ = nullptr;
  int eventFd_ = -1;
  uint64_t nextHandle_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

// Waits until fd is ready for events (POLLIN, POLLOUT) or ctx is done.
// Returns the revents, or the context's error.
Result<short> pollWithContext(int fd, short events, Context& ctx);

}  // namespace corvane
