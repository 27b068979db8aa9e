// The instance's event loop: one io_context run by one thread from start()
// until shutdown(). Plain threads hand work to it with post(); work that has
// to end with the loop (pending dials, open streams) registers a canceller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace corvane::engine {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the loop's thread. Work posted before runs once it starts.
  void start();
  // Runs every canceller on the loop, lets the completions they cause run,
  // then stops and joins the thread. The context stays, so the loop's own
  // objects (timers, sockets) can still be destroyed. Safe to call twice and
  // from any thread but the loop's own.
  void shutdown();
  // Shuts down, then destroys the context with whatever work is left (its
  // handlers are dropped unrun). Objects that use the context must be gone.
  void release();

  // Valid until release(); for objects that live on the loop.
  asio::io_context& context() { return *io_; }
  asio::any_io_executor executor() { return io_->get_executor(); }

  // Queues f on the loop; false (and f dropped) once shutdown() has begun.
  bool post(std::function<void()> f);

  // Loop thread only. A canceller ends one piece of work at once; it runs at
  // most once: through cancelAll(), or at once when added after cancelAll()
  // (then the id is 0), never after removeCanceller().
  uint64_t addCanceller(std::function<void()> f);
  void removeCanceller(uint64_t id);
  void cancelAll();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;

  // The cancellers belong to the loop thread.
  uint64_t nextId_ = 1;
  bool cancelled_ = false;
  std::map<uint64_t, std::function<void()>> cancellers_;
};

}  // namespace corvane::engine
