// Where the commands run their blocking work (files, HTTP, the control
// socket), so the window's event loop never waits on them. The shell may
// put its own runtime behind Executor; ThreadPool is the plain one.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane::app {

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs work on some worker thread, never on the caller's. Throws
  // std::system_error when no worker can be had.
  virtual void submit(std::function<void()> work) = 0;
};

// Grows a thread whenever work arrives and every worker is busy, up to
// maxThreads; a connect that waits minutes then does not hold up the status
// polls and pings behind it. The destructor finishes queued work and joins.
class ThreadPool : public Executor {
 public:
  explicit ThreadPool(size_t maxThreads = 64);
  ~ThreadPool() override;
  void submit(std::function<void()> work) override;

 private:
  void run();

  const size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace corvane::app
