/*
 * Serves a Unix control socket on one background thread. The constructor binds and listens, then
 * serve() takes connections one at a time: it reads up to the first newline, records that line,
 * writes the canned reply and closes the connection. A pipe wakes the poll for shutdown; the
 * destructor writes to it, joins the thread, closes every descriptor and unlinks the socket path.
 */
#include "support/fake_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace corvane::app::testing {

FakeDaemonSocket::FakeDaemonSocket(std::string path, std::string reply, bool silent)
    : path_(std::move(path)), reply_(std::move(reply)), silent_(silent) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The last byte of sun_path stays zero from addr{}, so a path that is too long is cut short and
  // still terminated.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 16) != 0 ||
      pipe(stopPipe_) != 0)
    throw std::runtime_error("fake daemon: cannot listen on " + path_);
  thread_ = std::thread([this] { serve(); });
}

FakeDaemonSocket::~FakeDaemonSocket() {
  (void)!write(stopPipe_[1], "x", 1);
  thread_.join();
  close(listenFd_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
  // Removes the socket file so a later server can bind the same path.
  unlink(path_.c_str());
}

std::vector<std::string> FakeDaemonSocket::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeDaemonSocket::serve() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    poll(fds, 2, -1);
    // The stop pipe is checked before accepting, so shutdown wins even when a connection is also
    // waiting.
    if (fds[1].revents) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string line;
    char c;
    // Reads one byte at a time so nothing past the newline is consumed; if the client closes
    // first, the partial line is what gets recorded.
    while (read(fd, &c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(line);
    }
    // Silent mode holds the connection open until shutdown and then returns, so any later
    // connection is never accepted.
    if (silent_) {
      pollfd stop{stopPipe_[0], POLLIN, 0};
      poll(&stop, 1, -1);
      close(fd);
      return;
    }
    (void)!write(fd, reply_.data(), reply_.size());
    close(fd);
  }
}

}  // namespace corvane::app::testing
