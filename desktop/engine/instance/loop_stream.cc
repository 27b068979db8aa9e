/*
 * Gives the daemon's threads a blocking read, write and close over a Conn that only the event loop
 * touches. adoptConn puts the Conn in a shared StreamState and registers a loop canceller that
 * closes it. LoopStream's read and write run a coroutine on the loop through runBlocking and wait
 * for its result, while close posts closeStreamState to the loop. Once the state's conn has been
 * reset, by close or by the loop's cancellers, every later read or write gets the
 * closed-connection error.
 */
#include "engine/instance/loop_stream.h"

#include "engine/instance/blocking_call.h"

namespace corvane::engine {
namespace {

Error closedError() { return Error{"use of closed network connection"}; }

// Runs on the loop. The local copy of conn is taken before suspending, so a close that resets
// state->conn during the read leaves the Conn alive until readSome returns.
asio::awaitable<Result<size_t>> readOn(std::shared_ptr<StreamState> state,
                                       std::span<std::byte> buf) {
  std::shared_ptr<Conn> conn = state->conn;  // keeps it alive while suspended
  if (!conn) co_return closedError();
  co_return co_await conn->readSome(buf);
}

asio::awaitable<Result<bool>> writeOn(std::shared_ptr<StreamState> state,
                                      std::span<const std::byte> data) {
  std::shared_ptr<Conn> conn = state->conn;
  if (!conn) co_return closedError();
  auto s = co_await conn->writeAll(data);
  if (!s) co_return s.error();
  co_return true;
}

}  // namespace

std::shared_ptr<StreamState> adoptConn(EventLoop& loop, std::unique_ptr<Conn> conn) {
  auto state = std::make_shared<StreamState>();
  state->conn = std::move(conn);
  std::weak_ptr<StreamState> weak = state;
  // The canceller holds only a weak pointer, so it keeps no StreamState alive, and it does nothing
  // once the state is gone.
  state->cancellerId = loop.addCanceller([weak, &loop] {
    if (auto s = weak.lock()) closeStreamState(loop, *s);
  });
  return state;
}

void closeStreamState(EventLoop& loop, StreamState& state) {
  // Removing the canceller first keeps a later cancelAll from calling back into this state.
  // Zeroing the id makes a repeated call skip the removal.
  if (state.cancellerId) loop.removeCanceller(state.cancellerId);
  state.cancellerId = 0;
  if (state.conn) state.conn->close();
  state.conn.reset();
}

Result<size_t> LoopStream::read(std::span<std::byte> buf, Context& ctx) {
  // An empty buffer returns 0 without a trip to the loop, and an empty write below likewise
  // succeeds at once.
  if (buf.empty()) return size_t{0};
  return runBlocking<size_t>(
      loop_, ctx, [state = state_, buf] { return readOn(state, buf); },
      OnContextDone::kCancelAndWait);
}

Status LoopStream::write(std::span<const std::byte> data, Context& ctx) {
  if (data.empty()) return {};
  auto r = runBlocking<bool>(
      loop_, ctx, [state = state_, data] { return writeOn(state, data); },
      OnContextDone::kCancelAndWait);
  if (!r) return r.error();
  return {};
}

void LoopStream::close() {
  // exchange lets only the first call, whether explicit or from the destructor, post the close.
  if (closed_.exchange(true)) return;
  // Once the loop is shut down its cancellers have closed the Conn already.
  loop_->post([loop = loop_.get(), state = state_] { closeStreamState(*loop, *state); });
}

}  // namespace corvane::engine
