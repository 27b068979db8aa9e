// The blocking bridge over outbounds that misbehave on purpose: one that
// ignores cancellation, so a caller's context alone must end the wait and the
// connection that arrives later must not leak.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/redirect_error.hpp>

#include "engine/instance/instance.h"
#include "engine/tests/test_options.h"

namespace corvane::engine {
namespace {

using namespace std::chrono_literals;

// Both counters are atomic because the outbound's coroutine updates them off the test thread while
// the test polls them.
struct Probe {
  std::atomic<int> made{0};
  std::atomic<int> closed{0};
};

class RecordingConn : public Conn {
 public:
  explicit RecordingConn(Probe& p) : probe_(p) { ++probe_.made; }
  // Reads report zero bytes and writes succeed; only close() is observed, through the probe.
  asio::awaitable<Result<size_t>> readSome(std::span<std::byte>) override { co_return size_t{0}; }
  asio::awaitable<Status> writeAll(std::span<const std::byte>) override { co_return Status{}; }
  asio::awaitable<Status> shutdownWrite() override { co_return Status{}; }
  void close() override { ++probe_.closed; }

 private:
  Probe& probe_;
};

// Takes `delay` to connect and does not let itself be cancelled.
class StubbornOutbound : public Outbound {
 public:
  StubbornOutbound(std::string tag, asio::any_io_executor ex, Probe& p, std::chrono::milliseconds delay)
      : tag_(std::move(tag)), ex_(std::move(ex)), probe_(p), delay_(delay) {}
  std::string_view type() const override { return "stubborn"; }
  const std::string& tag() const override { return tag_; }
  asio::awaitable<Result<std::unique_ptr<Conn>>> dialTcp(Destination) override {
    // With cancellation disabled, the caller's cancellation cannot cut the timer wait below short,
    // so only the delay ends the dial.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    asio::steady_timer t(ex_, delay_);
    std::error_code ec;
    // redirect_error keeps a timer error from throwing; a connection is made whatever the wait's
    // outcome.
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::unique_ptr<Conn>(std::make_unique<RecordingConn>(probe_));
  }
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> dialUdp(Destination) override {
    co_return Error{"no udp"};
  }

 private:
  std::string tag_;
  asio::any_io_executor ex_;
  Probe& probe_;
  std::chrono::milliseconds delay_;
};

// Registers the stub under the "direct" kind, so every outbound that testing::direct describes is
// built as a StubbornOutbound with this probe and delay.
OutboundRegistry stubbornRegistry(Probe& probe, std::chrono::milliseconds delay) {
  OutboundRegistry r;
  r.add("direct", [&probe, delay](const OutboundOptions& o, const OutboundEnv& env) {
    return Result<std::unique_ptr<Outbound>>(
        std::make_unique<StubbornOutbound>(o.tag, env.executor, probe, delay));
  });
  return r;
}

TEST(BlockingBridge, ACallerContextEndsTheWaitAndTheLateConnectionIsClosed) {
  Probe probe;
  // A 300ms connect against a 30ms context makes the context end the wait first.
  auto registry = stubbornRegistry(probe, 300ms);
  auto inst = createInstance(testing::options({testing::direct("slow")}), Context::background(), registry);
  ASSERT_TRUE(inst.ok());
  ASSERT_TRUE((*inst)->start().ok());

  auto ctx = Context::withTimeout(Context::background(), 30ms);
  auto r = (*inst)->dialTcp("slow", {"127.0.0.1", 9}, *ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "context deadline exceeded");
  // made is still 0, which shows that dialTcp returned before the stub had produced its
  // connection.
  EXPECT_EQ(probe.made, 0) << "the wait outlasted the context";

  // Polls for up to 200 × 10ms = 2s for the late connection to be made and closed.
  for (int i = 0; i < 200 && probe.closed == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(probe.made, 1);
  EXPECT_EQ(probe.closed, 1) << "the abandoned connection leaked";
}

TEST(BlockingBridge, CloseEndsAWaitThatNothingElseEnds) {
  Probe probe;
  // A ten-minute delay leaves close() as the only thing that can end the dial within the test.
  auto registry = stubbornRegistry(probe, 10min);
  auto inst = createInstance(testing::options({testing::direct("slow")}), Context::background(), registry);
  ASSERT_TRUE(inst.ok());
  ASSERT_TRUE((*inst)->start().ok());
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE((*inst)->close().ok());
  });
  auto r = (*inst)->dialTcp("slow", {"127.0.0.1", 9}, *Context::background());
  closer.join();
  ASSERT_FALSE(r.ok());
  // The dial fails with the instance's own error, not a context error, because the background
  // context never ends.
  EXPECT_EQ(r.error().text, "instance closed");
  EXPECT_EQ(probe.made, 0);
}

}  // namespace
}  // namespace corvane::engine
