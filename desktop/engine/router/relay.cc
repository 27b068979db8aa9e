#include "engine/router/relay.h"

#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/router/relay_pool.h"
#include "engine/router/splice_relay.h"

namespace corvane::engine {
namespace {

constexpr size_t kRelayBuffer = 64 * 1024;

asio::awaitable<void> pipe(Conn& from, Conn& to) {
  std::vector<std::byte> buf(kRelayBuffer);
  for (;;) {
    Result<size_t> n = co_await from.readSome(buf);
    if (n && *n == 0) {
      (void)co_await to.shutdownWrite();
      co_return;
    }
    if (!n || !co_await to.writeAll(std::span(buf.data(), *n))) {
      // Closing both wakes the other direction's pending read.
      from.close();
      to.close();
      co_return;
    }
  }
}

// Moves the relay to a relay thread when both ends are plain TCP sockets;
// false (nothing taken) when they are not, or when no thread can run.
asio::awaitable<bool> relayInKernel(Conn& a, Conn& b) {
  asio::ip::tcp::socket* sa = a.plainSocket();
  asio::ip::tcp::socket* sb = b.plainSocket();
  if (!sa || !sb || !sa->is_open() || !sb->is_open()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  RelayPool& pool = RelayPool::of(ex);
  auto thread = pool.pickThread();
  if (!thread) co_return false;
  std::error_code ec;
  UniqueFd fa(sa->release(ec));
  UniqueFd fb(sb->release(ec));
  auto relay = std::make_unique<SpliceRelay>(std::move(fa), std::move(fb));
  co_await pool.run(*thread, std::move(relay), ex, asio::redirect_error(asio::use_awaitable, ec));
  co_return true;
}

}  // namespace

asio::awaitable<void> relay(Conn& a, Conn& b) {
  if (co_await relayInKernel(a, b)) co_return;
  using namespace asio::experimental::awaitable_operators;
  co_await (pipe(a, b) && pipe(b, a));
  a.close();
  b.close();
}

}  // namespace corvane::engine
