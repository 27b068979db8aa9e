#include "engine/router/splice_relay.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

namespace corvane::engine {
namespace {

// Asking for more than a pipe holds is harmless: splice stops when it is full.
constexpr size_t kSpliceChunk = 1 << 20;
// Pipe fills a direction may move in one turn before the relay thread serves
// its other relays; about a megabyte with the default pipe.
constexpr int kFillsPerTurn = 16;

void makeNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

std::optional<SplicePipe> SplicePipe::make() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  return SplicePipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

SpliceRelay::SpliceRelay(UniqueFd a, UniqueFd b, SplicePipe ab, SplicePipe ba)
    : sockets_{std::move(a), std::move(b)} {
  dirs_[0].pipe = std::move(ab);
  dirs_[1].pipe = std::move(ba);
  makeNonBlocking(sockets_[0].get());
  makeNonBlocking(sockets_[1].get());
}

SpliceRelay::Outcome SpliceRelay::onEvents(int side, uint32_t events) {
  // A direction waits either for its source to be readable (pipe empty) or
  // for its sink to be writable (pipe holding bytes); other wake-ups are
  // spurious for it.
  constexpr uint32_t kReadable = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  constexpr uint32_t kWritable = EPOLLOUT | EPOLLHUP | EPOLLERR;
  if ((events & kReadable) && dirs_[side].pending == 0) pump(side);
  if (!error_ && (events & kWritable) && dirs_[1 - side].pending > 0) pump(1 - side);
  return outcome();
}

SpliceRelay::Outcome SpliceRelay::resume() {
  for (int from = 0; from < 2 && !error_; ++from) {
    if (dirs_[from].yielded) pump(from);
  }
  return outcome();
}

void SpliceRelay::pump(int from) {
  Direction& d = dirs_[from];
  d.yielded = false;
  if (d.ended || error_) return;
  int source = sockets_[from].get();
  int sink = sockets_[1 - from].get();
  for (int fill = 0; fill < kFillsPerTurn;) {
    while (d.pending > 0) {
      ssize_t n = ::splice(d.pipe.read.get(), nullptr, sink, nullptr, d.pending,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.pending -= static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;  // the sink's EPOLLOUT brings us back
      } else {
        error_ = std::error_code(n < 0 ? errno : EPIPE, std::system_category());
        return;
      }
    }
    ssize_t n = ::splice(source, nullptr, d.pipe.write.get(), nullptr, kSpliceChunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      d.pending = static_cast<size_t>(n);
      ++fill;
    } else if (n == 0) {
      // The sink may already be gone; the other direction will find out.
      ::shutdown(sink, SHUT_WR);
      d.ended = true;
      return;
    } else if (errno == EAGAIN) {
      return;  // the source's EPOLLIN brings us back
    } else if (errno != EINTR) {
      error_ = std::error_code(errno, std::system_category());
      return;
    }
  }
  d.yielded = true;
}

SpliceRelay::Outcome SpliceRelay::outcome() const {
  if (error_) return Outcome::failed;
  if (dirs_[0].ended && dirs_[1].ended) return Outcome::finished;
  return Outcome::running;
}

}  // namespace corvane::engine
