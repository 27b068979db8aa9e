// Stream: the daemon's blocking view of a Conn that lives on the event loop.
// The Conn is reached only from the loop; the loop closes it when it shuts
// down, so a Stream may outlive its instance and then fails every call.
#pragma once

#include <atomic>
#include <memory>

#include "engine/engine.h"
#include "engine/instance/event_loop.h"
#include "engine/outbound/outbound.h"

namespace corvane::engine {

// A Conn tracked by the loop. Loop thread only.
struct StreamState {
  std::shared_ptr<Conn> conn;  // null once closed
  uint64_t cancellerId = 0;
};

// On the loop: takes conn under the loop's care, so that the loop's
// cancelAll() closes it.
std::shared_ptr<StreamState> adoptConn(EventLoop& loop, std::unique_ptr<Conn> conn);
// On the loop: closes the Conn and forgets it.
void closeStreamState(EventLoop& loop, StreamState& state);

class LoopStream : public Stream {
 public:
  LoopStream(std::shared_ptr<EventLoop> loop, std::shared_ptr<StreamState> state)
      : loop_(std::move(loop)), state_(std::move(state)) {}
  ~LoopStream() override { close(); }

  Result<size_t> read(std::span<std::byte> buf, Context& ctx) override;
  Status write(std::span<const std::byte> data, Context& ctx) override;
  void close() override;

 private:
  const std::shared_ptr<EventLoop> loop_;
  const std::shared_ptr<StreamState> state_;
  std::atomic<bool> closed_ = false;
};

}  // namespace corvane::engine
