// One relay moved inside the kernel: two connected TCP sockets, bytes spliced
// socket -> pipe -> socket without a userspace copy. A direction borrows a
// pipe from its relay thread only while bytes flow, so an idle relay holds
// its two sockets and nothing else; when none is to be had it copies instead,
// peeking at the source and taking from it what the sink took, so that no
// bytes wait outside the kernel. It keeps the coroutine relay's rules: an end
// of stream on one side becomes a half close on the other, an error on either
// side ends both, and the relay is finished once both directions have ended.
// A relay thread drives it from edge-triggered epoll readiness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "engine/tun/unique_fd.h"

namespace corvane::engine {

struct SplicePipe {
  UniqueFd read;
  UniqueFd write;
  // Non-blocking; none when the process is out of descriptors.
  static std::optional<SplicePipe> make();
};

// What a relay thread lends the relays it drives: pipes, made as directions
// need them up to a bound and kept for the next while empty, and the buffer
// of the directions that copy when no pipe is to be had.
class RelayStock {
 public:
  explicit RelayStock(size_t mostPipes);

  // An empty pipe; none at the bound or when out of descriptors.
  std::optional<SplicePipe> take();
  // A pipe back; one still holding bytes is closed, not kept.
  void give(SplicePipe pipe, bool empty);
  // Closes the kept pipes (the thread has gone idle).
  void trim();
  bool keeps() const { return !kept_.empty(); }
  // Pipes made and not closed, kept ones included.
  size_t pipesOut() const { return out_; }
  std::span<std::byte> copyBuffer() { return copyBuffer_; }

 private:
  size_t most_;
  size_t out_ = 0;
  std::vector<SplicePipe> kept_;
  std::vector<std::byte> copyBuffer_;
};

class SpliceRelay {
 public:
  enum class Outcome { running, finished, failed };

  // Both must be connected TCP sockets; they are made non-blocking.
  SpliceRelay(UniqueFd a, UniqueFd b);

  int socket(int side) const { return sockets_[side].get(); }

  // Readiness epoll reported for socket side.
  Outcome onEvents(int side, uint32_t events, RelayStock& stock);
  // Goes on with the directions that stopped to let other relays run.
  Outcome resume(RelayStock& stock);
  // Hands back the pipes still borrowed; before the relay goes.
  void giveBack(RelayStock& stock);
  bool yielded() const { return dirs_[0].yielded || dirs_[1].yielded; }
  // Why the relay failed.
  std::error_code error() const { return error_; }

 private:
  struct Direction {
    std::optional<SplicePipe> pipe;  // borrowed while bytes flow
    size_t pending = 0;              // bytes in the pipe not yet sent on
    bool sinkFull = false;           // bytes wait for the sink to take them
    bool ended = false;              // end of stream passed on as a half close
    bool yielded = false;            // stopped with bytes still to move
  };

  // Moves bytes from socket `from` to the other until one side would block.
  void pump(int from, RelayStock& stock);
  void splice(Direction& d, int source, int sink);
  void copy(Direction& d, int source, int sink, std::span<std::byte> buf);
  void fail(int err);
  Outcome outcome() const;

  UniqueFd sockets_[2];
  Direction dirs_[2];  // dirs_[i]: socket i to socket 1 - i
  std::error_code error_;
};

}  // namespace corvane::engine
