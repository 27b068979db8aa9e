// The control socket's file-system side: an owned descriptor type, the
// Unix-domain listener that the server accepts on, and its creation with the
// socket file's mode and group.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane {

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "op: no such file or directory": a system call's failure in the lower-case
// wording that error texts use.
Error sysError(std::string_view op, int err);

// Writes all of data; MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
Status sendAll(int fd, std::string_view data);

// The control socket's default path: "/run/corvane/corvaned.sock" where
// "/run" exists, else "/var/run/corvaned.sock".
std::string defaultEndpoint();

// Creates dir and its missing parents with mode (before the umask).
Status makeDirs(const std::string& dir, unsigned mode);

// A listening Unix-domain stream socket whose accept can be ended from
// another thread by close().
class Listener {
 public:
  Listener(UniqueFd sock, UniqueFd wake, std::string path);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection. After close() it fails and closed() is
  // true. Running out of descriptors pauses and retries instead of failing.
  Result<UniqueFd> accept();
  // Stops accepting: wakes a waiting accept, which then closes the socket and
  // removes its file. Safe from any thread, more than once.
  void close();
  bool closed() const { return closed_.load(); }
  const std::string& path() const { return path_; }

 private:
  void shutDown();

  UniqueFd sock_;
  UniqueFd wake_;
  std::string path_;
  unsigned long ino_ = 0;
  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};
  // When accept last ran out of descriptors or memory.
  std::optional<std::chrono::steady_clock::time_point> lastStarved_;
};

// Creates the socket at endpoint (parent directory 0755, any old file there
// removed), sets its mode to 0660 and, when group names a known group, its
// owner to root and that group. A parent directory that belongs to another
// user or that group or others may write to is refused.
Result<std::unique_ptr<Listener>> listen(const std::string& endpoint, const std::string& group);

}  // namespace corvane
