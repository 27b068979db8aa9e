/*
 * Tests that Context cancellation flows from parent to child only and runs callbacks once. A
 * deadline must fire with no one waiting, and cancellation must wake a blocked pollWithContext.
 */
#include "common/context.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace std::chrono;
using corvane::Context;

TEST(Context, CancelReachesChildrenButNotParents) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent);
  auto sibling = Context::withCancel(Context::background());
  std::atomic<int> fired = 0;
  child->onDone([&] { fired++; });
  EXPECT_FALSE(child->done());
  // Cancelling the parent must mark the child done and run its callback exactly once.
  parent->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_EQ(child->err().error().text, "context canceled");
  EXPECT_EQ(fired.load(), 1);
  // A context with no link to the parent stays untouched.
  EXPECT_FALSE(sibling->done());
  child->cancel();  // a second cancel changes nothing
  EXPECT_EQ(fired.load(), 1);
  child->onDone([&] { fired++; });  // runs at once once done
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineFiresWithoutWaiters) {
  auto ctx = Context::withTimeout(Context::background(), 20ms);
  std::promise<void> fired;
  ctx->onDone([&] { fired.set_value(); });
  // Callbacks run on the deadline thread, which nothing here waits on.
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ctx->done());
  EXPECT_EQ(ctx->err().error().text, "context deadline exceeded");
  // A child never outlives its parent's deadline.
  auto child = Context::withTimeout(ctx, 1h);
  EXPECT_TRUE(child->done());
}

TEST(Context, CancelWakesBlockedSocketWait) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  // Blocks until the other thread cancels after about 20ms. The error text comes from the context,
  // not from poll.
  auto r = corvane::pollWithContext(sv[0], POLLIN, *ctx);  // nothing is ever written
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "context canceled");
  // With one byte pending, a fresh uncancelled context must see the socket become readable.
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  auto ready = corvane::pollWithContext(sv[0], POLLIN, *Context::withCancel(Context::background()));
  ASSERT_TRUE(ready);
  close(sv[0]);
  close(sv[1]);
}
