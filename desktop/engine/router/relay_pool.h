// The relay threads of one event loop, about one per core, started as relays
// arrive. Relays whose two ends are plain TCP sockets run on them (spliced in
// the kernel) so that many connections use many cores; the relay's coroutine
// stays suspended on the loop until its relay ends. The pool is a service of
// the loop's io_context: it goes with it, after the loop's thread has ended,
// closing every relay still open and joining its threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include "engine/router/relay_worker.h"
#include "engine/router/splice_relay.h"

namespace corvane::engine {

class RelayPool : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  // threads: 0 for one per core; pipes: borrowed at once over all threads,
  // none for the descriptor budget's share.
  explicit RelayPool(asio::execution_context& context, size_t threads = 0,
                     std::optional<size_t> pipes = std::nullopt);
  // The pool of the io_context that ex runs on, made on first use.
  static RelayPool& of(const asio::any_io_executor& ex);

  // The least loaded relay thread, started if need be; none when no thread
  // can run (the relay then stays on the loop).
  std::optional<size_t> pickThread();

  // Runs relay on thread `thread` (from pickThread). Completes on ex, or the
  // handler's own executor, with no error once both directions have ended,
  // with the error that ended them, or with operation_aborted when cancelled
  // (any cancellation type ends the relay). The sockets are closed by then.
  template <class Token>
  auto run(size_t thread, std::unique_ptr<SpliceRelay> relay, const asio::any_io_executor& ex,
           Token&& token);

  // Relay threads running now.
  size_t threadsStarted();

 private:
  template <class Handler>
  class Completion;
  struct Cancel;

  void shutdown() override;
  void add(size_t thread, uint64_t relay, std::unique_ptr<SpliceRelay> splice,
           std::unique_ptr<RelayCompletion> done);
  void cancel(size_t thread, uint64_t relay);

  std::atomic<uint64_t> nextId_{1};
  std::mutex mu_;  // guards starting and stopping the threads
  std::vector<std::unique_ptr<RelayWorker>> workers_;
  std::vector<bool> started_;
};

template <class Handler>
class RelayPool::Completion final : public RelayCompletion {
 public:
  Completion(Handler handler, const asio::any_io_executor& ex)
      : work_(asio::prefer(asio::get_associated_executor(handler, ex),
                           asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void complete(std::error_code ec) override {
    // The cancellation slot belongs to the loop thread: clear it there.
    asio::post(work_, [handler = std::move(handler_), ec]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(ec);
    });
  }

 private:
  using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;
  std::decay_t<decltype(asio::prefer(std::declval<Executor>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
  Handler handler_;
};

struct RelayPool::Cancel {
  RelayPool* pool;
  size_t thread;
  uint64_t relay;
  void operator()(asio::cancellation_type) const { pool->cancel(thread, relay); }
};

template <class Token>
auto RelayPool::run(size_t thread, std::unique_ptr<SpliceRelay> relay,
                    const asio::any_io_executor& ex, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [this, thread, ex](auto handler, std::unique_ptr<SpliceRelay> relay) {
        using Handler = decltype(handler);
        uint64_t id = nextId_.fetch_add(1, std::memory_order_relaxed);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{this, thread, id});
        add(thread, id, std::move(relay),
            std::make_unique<Completion<Handler>>(std::move(handler), ex));
      },
      token, std::move(relay));
}

}  // namespace corvane::engine
