// Runs one coroutine on the event loop and waits for its result on a plain
// thread, ending the wait when the caller's context is done. The coroutine
// is then cancelled through its cancellation slot (terminal).
#pragma once

#include <condition_variable>
#include <exception>
#include <string>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include "common/context.h"
#include "common/result.h"
#include "engine/instance/event_loop.h"

namespace corvane::engine {

inline Error instanceClosedError() { return Error{"instance closed"}; }

// What a done context means for the wait.
enum class OnContextDone {
  // Return the context's error at once; a result that comes later goes to
  // `discard` on the loop. For operations that own everything they touch.
  kReturnAtOnce,
  // Cancel, then wait for the operation to end, because it uses the
  // caller's memory; an error it ends with becomes the context's error.
  kCancelAndWait,
};

namespace detail {

template <class T>
struct BlockingCall {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> result;
  bool contextDone = false;
  bool abandoned = false;
  bool finished = false;
  std::function<void(Result<T>)> discard;
  asio::cancellation_signal signal;  // loop thread only
  uint64_t cancellerId = 0;          // loop thread only

  void finish(Result<T> r) {
    std::unique_lock lock(mu);
    if (finished) return;
    finished = true;
    if (abandoned) {
      lock.unlock();
      if (discard) discard(std::move(r));
      return;
    }
    result.emplace(std::move(r));
    cv.notify_all();
  }
};

// Ends the wait with "instance closed" if the coroutine never finishes,
// because the loop was torn down with it suspended.
template <class T>
class FinishGuard {
 public:
  explicit FinishGuard(std::shared_ptr<BlockingCall<T>> call) : call_(std::move(call)) {}
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;
  ~FinishGuard() { call_->finish(instanceClosedError()); }

 private:
  std::shared_ptr<BlockingCall<T>> call_;
};

template <class T>
asio::awaitable<void> runAndFinish(std::shared_ptr<BlockingCall<T>> call, EventLoop* loop,
                                   std::function<asio::awaitable<Result<T>>()> op) {
  FinishGuard<T> guard(call);
  std::optional<Result<T>> r;
  try {
    r.emplace(co_await op());
  } catch (const std::exception& e) {
    r.emplace(Error{std::string("internal error: ") + e.what()});
  }
  loop->removeCanceller(call->cancellerId);
  call->finish(std::move(*r));
}

}  // namespace detail

template <class T>
Result<T> runBlocking(const std::shared_ptr<EventLoop>& loop, Context& ctx,
                      std::function<asio::awaitable<Result<T>>()> op, OnContextDone mode,
                      std::function<void(Result<T>)> discard = {}) {
  if (auto e = ctx.err(); !e) return e.error();
  auto call = std::make_shared<detail::BlockingCall<T>>();
  call->discard = std::move(discard);
  bool posted = loop->post([call, loop = loop.get(), op = std::move(op)]() mutable {
    call->cancellerId = loop->addCanceller(
        [call] { call->signal.emit(asio::cancellation_type::terminal); });
    if (call->cancellerId == 0) {
      call->finish(instanceClosedError());
      return;
    }
    asio::co_spawn(loop->executor(), detail::runAndFinish<T>(call, loop, std::move(op)),
                   asio::bind_cancellation_slot(call->signal.slot(), [](std::exception_ptr) {}));
  });
  if (!posted) return instanceClosedError();

  uint64_t hook = ctx.onDone([call, weak = std::weak_ptr<EventLoop>(loop)] {
    {
      std::lock_guard lock(call->mu);
      call->contextDone = true;
      call->cv.notify_all();
    }
    if (auto l = weak.lock()) {
      l->post([call] { call->signal.emit(asio::cancellation_type::terminal); });
    }
  });

  std::unique_lock lock(call->mu);
  bool returnEarly = mode == OnContextDone::kReturnAtOnce;
  call->cv.wait(lock, [&] { return call->result || (returnEarly && call->contextDone); });
  bool contextDone = call->contextDone;
  if (!call->result) call->abandoned = true;
  std::optional<Result<T>> result = std::move(call->result);
  lock.unlock();
  ctx.removeOnDone(hook);

  if (!result) return ctx.err().error();
  if (contextDone && !result->ok()) return ctx.err().error();
  return std::move(*result);
}

}  // namespace corvane::engine
