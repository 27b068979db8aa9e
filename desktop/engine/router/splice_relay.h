// One relay moved inside the kernel: two connected TCP sockets and a pipe per
// direction, bytes spliced socket -> pipe -> socket without a userspace copy.
// It keeps the coroutine relay's rules: an end of stream on one side becomes a
// half close on the other, an error on either side ends both, and the relay
// is finished once both directions have ended. A relay thread drives it from
// edge-triggered epoll readiness; it owns every descriptor it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>

#include "engine/tun/unique_fd.h"

namespace corvane::engine {

struct SplicePipe {
  UniqueFd read;
  UniqueFd write;
  // Non-blocking; none when the process is out of descriptors.
  static std::optional<SplicePipe> make();
};

class SpliceRelay {
 public:
  enum class Outcome { running, finished, failed };

  // sockets[i] must be connected TCP sockets; they are made non-blocking.
  // pipes[i] carries what socket i sends to the other.
  SpliceRelay(UniqueFd a, UniqueFd b, SplicePipe ab, SplicePipe ba);

  int socket(int side) const { return sockets_[side].get(); }

  // Readiness epoll reported for socket side.
  Outcome onEvents(int side, uint32_t events);
  // Goes on with the directions that stopped to let other relays run.
  Outcome resume();
  bool yielded() const { return dirs_[0].yielded || dirs_[1].yielded; }
  // Why the relay failed.
  std::error_code error() const { return error_; }

 private:
  struct Direction {
    SplicePipe pipe;
    size_t pending = 0;    // bytes in the pipe not yet sent on
    bool ended = false;    // end of stream passed on as a half close
    bool yielded = false;  // stopped with bytes still to move
  };

  // Moves bytes from socket `from` to the other until one side would block.
  void pump(int from);
  Outcome outcome() const;

  UniqueFd sockets_[2];
  Direction dirs_[2];  // dirs_[i]: socket i to socket 1 - i
  std::error_code error_;
};

}  // namespace corvane::engine
