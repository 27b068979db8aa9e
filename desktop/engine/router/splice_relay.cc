#include "engine/router/splice_relay.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

namespace corvane::engine {
namespace {

// Asking for more than a pipe holds is harmless: splice stops when it is full.
constexpr size_t kSpliceChunk = 1 << 20;
// Pipe fills (or copies) a direction may move in one turn before the relay
// thread serves its other relays; about a megabyte with the default pipe.
constexpr int kFillsPerTurn = 16;
// Empty pipes a thread keeps for the next direction that needs one.
constexpr size_t kKeptPipes = 32;
constexpr size_t kCopyBuffer = 64 * 1024;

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

RelayStock::RelayStock(size_t mostPipes) : most_(mostPipes), copyBuffer_(kCopyBuffer) {}

std::optional<SplicePipe> RelayStock::take() {
  if (!kept_.empty()) {
    SplicePipe p = std::move(kept_.back());
    kept_.pop_back();
    return p;
  }
  if (out_ >= most_) return std::nullopt;
  auto p = SplicePipe::make();
  if (p) ++out_;
  return p;
}

void RelayStock::give(SplicePipe pipe, bool empty) {
  if (empty && kept_.size() < kKeptPipes) {
    kept_.push_back(std::move(pipe));
    return;
  }
  --out_;
}

void RelayStock::trim() {
  out_ -= kept_.size();
  kept_.clear();
}

SpliceRelay::SpliceRelay(UniqueFd a, UniqueFd b) : sockets_{std::move(a), std::move(b)} {
  makeNonBlocking(sockets_[0].get());
  makeNonBlocking(sockets_[1].get());
}

SpliceRelay::Outcome SpliceRelay::onEvents(int side, uint32_t events, RelayStock& stock) {
  // A direction waits either for its source to be readable or for its sink
  // to be writable (bytes waiting); other wake-ups are spurious for it.
  constexpr uint32_t kReadable = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  constexpr uint32_t kWritable = EPOLLOUT | EPOLLHUP | EPOLLERR;
  if ((events & kReadable) && !dirs_[side].sinkFull) pump(side, stock);
  if (!error_ && (events & kWritable) && dirs_[1 - side].sinkFull) pump(1 - side, stock);
  return outcome();
}

SpliceRelay::Outcome SpliceRelay::resume(RelayStock& stock) {
  for (int from = 0; from < 2 && !error_; ++from) {
    if (dirs_[from].yielded) pump(from, stock);
  }
  return outcome();
}

void SpliceRelay::giveBack(RelayStock& stock) {
  for (Direction& d : dirs_) {
    if (d.pipe) stock.give(std::move(*d.pipe), d.pending == 0);
    d.pipe.reset();
  }
}

void SpliceRelay::pump(int from, RelayStock& stock) {
  Direction& d = dirs_[from];
  d.yielded = false;
  d.sinkFull = false;
  if (d.ended || error_) return;
  if (!d.pipe) d.pipe = stock.take();
  if (d.pipe) {
    splice(d, sockets_[from].get(), sockets_[1 - from].get());
  } else {
    copy(d, sockets_[from].get(), sockets_[1 - from].get(), stock.copyBuffer());
  }
  // An empty pipe goes back at once: the direction waits for its source.
  if (d.pipe && d.pending == 0) {
    stock.give(std::move(*d.pipe), true);
    d.pipe.reset();
  }
}

void SpliceRelay::splice(Direction& d, int source, int sink) {
  for (int fill = 0; fill < kFillsPerTurn;) {
    while (d.pending > 0) {
      ssize_t n = ::splice(d.pipe->read.get(), nullptr, sink, nullptr, d.pending,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.pending -= static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        d.sinkFull = true;  // the sink's EPOLLOUT brings us back
        return;
      } else {
        fail(n < 0 ? errno : EPIPE);
        return;
      }
    }
    ssize_t n = ::splice(source, nullptr, d.pipe->write.get(), nullptr, kSpliceChunk,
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
      fail(errno);
      return;
    }
  }
  d.yielded = true;
}

void SpliceRelay::copy(Direction& d, int source, int sink, std::span<std::byte> buf) {
  for (int fill = 0; fill < kFillsPerTurn;) {
    // Bytes leave the source only once the sink has taken them: a direction
    // that has to wait keeps nothing of its own.
    ssize_t n = ::recv(source, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
      ::shutdown(sink, SHUT_WR);
      d.ended = true;
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) fail(errno);
      return;
    }
    ssize_t sent = ::send(sink, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) d.sinkFull = true;
      else fail(errno);
      return;
    }
    ssize_t taken = ::recv(source, buf.data(), static_cast<size_t>(sent), MSG_DONTWAIT);
    if (taken != sent) {
      fail(taken < 0 ? errno : EIO);
      return;
    }
    ++fill;
  }
  d.yielded = true;
}

void SpliceRelay::fail(int err) { error_ = std::error_code(err, std::system_category()); }

SpliceRelay::Outcome SpliceRelay::outcome() const {
  if (error_) return Outcome::failed;
  if (dirs_[0].ended && dirs_[1].ended) return Outcome::finished;
  return Outcome::running;
}

}  // namespace corvane::engine
