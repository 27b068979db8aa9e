#include "engine/router/relay.h"

#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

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

}  // namespace

asio::awaitable<void> relay(Conn& a, Conn& b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (pipe(a, b) && pipe(b, a));
  a.close();
  b.close();
}

}  // namespace corvane::engine
