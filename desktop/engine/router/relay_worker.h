// One relay thread: an epoll loop over the sockets of the splice relays it was
// given. The event loop hands relays over and cancels them through a queue
// and an eventfd; the thread reports each relay's end through its completion.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/router/splice_relay.h"
#include "engine/tun/unique_fd.h"

namespace corvane::engine {

// How a relay's awaiting operation learns that the relay ended.
class RelayCompletion {
 public:
  virtual ~RelayCompletion() = default;
  // Queues the awaiting handler with ec; called once, from the relay thread.
  virtual void complete(std::error_code ec) = 0;
};

class RelayWorker {
 public:
  // pipes: the most pipes the thread's relays hold at once.
  explicit RelayWorker(size_t pipes) : stock_(pipes) {}
  ~RelayWorker();
  RelayWorker(const RelayWorker&) = delete;
  RelayWorker& operator=(const RelayWorker&) = delete;

  // Starts the thread on first use; false when it cannot run.
  bool start();
  // Hands a relay to the thread; id (unique per worker) names it for cancel().
  void add(uint64_t id, std::unique_ptr<SpliceRelay> relay, std::unique_ptr<RelayCompletion> done);
  // Ends a relay at once: its sockets close and it completes with
  // operation_aborted. Nothing happens once it has ended.
  void cancel(uint64_t id);
  // Relays handed over and not yet ended.
  size_t load() const { return load_.load(std::memory_order_relaxed); }
  // Ends the thread and closes every relay still open; their completions are
  // dropped unrun (the awaiting loop is gone by then).
  void stop();

 private:
  struct Running {
    std::unique_ptr<SpliceRelay> relay;
    std::unique_ptr<RelayCompletion> done;
    bool queued = false;  // in yielded_
  };
  struct Added {
    uint64_t id;
    Running running;
  };

  void wake();
  void run();
  // Takes what the event loop queued; false once stop() was asked.
  bool takeRequests();
  void watch(uint64_t id, Running running);
  void settle(uint64_t id, SpliceRelay::Outcome outcome);
  void end(uint64_t id, std::error_code ec);

  UniqueFd epoll_;
  UniqueFd wakeFd_;
  std::thread thread_;
  std::atomic<size_t> load_{0};

  std::mutex mu_;  // guards the requests below
  bool stopping_ = false;
  std::vector<Added> added_;
  std::vector<uint64_t> cancelled_;

  // The thread's own.
  std::unordered_map<uint64_t, Running> running_;
  std::vector<uint64_t> yielded_;
  RelayStock stock_;
};

}  // namespace corvane::engine
