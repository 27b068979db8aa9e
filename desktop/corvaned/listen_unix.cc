#include "corvaned/listen_unix.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/log.h"

namespace corvane {
namespace {

// How long accept pauses while descriptors or memory run out, and how long
// without that ends a burst of such failures (which is logged once).
constexpr int kStarvedPauseMs = 100;
constexpr std::chrono::seconds kStarvedBurstGap{10};

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error sysError(std::string_view op, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
    text[0] = static_cast<char>(text[0] + 32);
  return Error{std::string(op) + ": " + text};
}

Status sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Listener::Listener(UniqueFd sock, UniqueFd wake, std::string path)
    : sock_(std::move(sock)), wake_(std::move(wake)), path_(std::move(path)) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) ino_ = st.st_ino;
}

Listener::~Listener() { shutDown(); }

void Listener::close() {
  if (closing_.exchange(true)) return;
  uint64_t one = 1;
  // A full counter still leaves the descriptor readable, so a failed write is harmless.
  (void)!::write(wake_.get(), &one, sizeof one);
  // Last: once accept sees the flag its caller may destroy the listener, so
  // nothing here touches it afterwards.
  closed_.store(true);
}

void Listener::shutDown() {
  if (!sock_) return;
  // Remove the file only while it is still ours: a later daemon may have
  // replaced it with its own socket.
  struct stat st {};
  if (ino_ != 0 && ::stat(path_.c_str(), &st) == 0 && st.st_ino == ino_ && S_ISSOCK(st.st_mode))
    ::unlink(path_.c_str());
  sock_.reset();
}

Result<UniqueFd> Listener::accept() {
  for (;;) {
    if (closed_.load()) {
      shutDown();
      return Error{"use of closed network connection"};
    }
    pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return sysError("accept", errno);
    }
    if (fds[1].revents != 0) continue;
    int fd = ::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    // The peer may give up between poll and accept; that is no failure of the listener.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors or memory for now: the waiting peer stays queued
      // until something is freed. A close still ends the pause at once.
      auto now = std::chrono::steady_clock::now();
      if (!lastStarved_ || now - *lastStarved_ > kStarvedBurstGap)
        logLine("ipc: " + sysError("accept", errno).text + " (retrying)");
      lastStarved_ = now;
      pollfd wake{wake_.get(), POLLIN, 0};
      (void)::poll(&wake, 1, kStarvedPauseMs);
      continue;
    }
    return sysError("accept", errno);
  }
}

namespace {

std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The gid of group, or -1 when the group database does not know it.
long lookupGid(const std::string& group) {
  std::vector<char> buf(16384);
  for (;;) {
    struct group gr {};
    struct group* found = nullptr;
    int rc = ::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return -1;
    return static_cast<long>(found->gr_gid);
  }
}

}  // namespace

std::string defaultEndpoint() {
  struct stat st {};
  if (::stat("/run", &st) == 0) return "/run/corvane/corvaned.sock";
  return "/var/run/corvaned.sock";
}

Status makeDirs(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error{"mkdir " + dir + ": not a directory"};
  }
  std::string parent = parentDir(dir);
  if (parent != dir) {
    if (auto s = makeDirs(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir " + dir, errno);
  return {};
}

Result<std::unique_ptr<Listener>> listen(const std::string& endpoint, const std::string& group) {
  std::string dir = parentDir(endpoint);
  if (auto s = makeDirs(dir, 0755); !s) return s.error();
  // Everything below happens in a directory only this user can change, by
  // its descriptor and without following links, so nobody can point the
  // mode or owner change at another file.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return sysError("open " + dir, errno);
  struct stat dirSt {};
  if (::fstat(dirFd.get(), &dirSt) != 0) return sysError("stat " + dir, errno);
  if (dirSt.st_uid != ::geteuid() || (dirSt.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(dirSt.st_mode & 07777));
    return Error{"socket directory " + dir + " is open to others (owner uid " +
                 std::to_string(dirSt.st_uid) + ", mode " + mode +
                 "); it must belong to uid " + std::to_string(::geteuid()) +
                 " and be writable by no one else"};
  }
  std::string name = endpoint.substr(endpoint.find_last_of('/') + 1);
  ::unlinkat(dirFd.get(), name.c_str(), 0);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (endpoint.size() >= sizeof addr.sun_path)
    return Error{"listen unix " + endpoint + ": bind: invalid argument"};
  std::memcpy(addr.sun_path, endpoint.data(), endpoint.size());
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return sysError("listen unix " + endpoint + ": socket", errno);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return sysError("listen unix " + endpoint + ": bind", errno);
  // Nobody can connect before listen, so the file's mode and group are set
  // before anyone could use the defaults it was created with.
  auto fail = [&](const std::string& op, int err) {
    ::unlinkat(dirFd.get(), name.c_str(), 0);
    return sysError(op, err);
  };
  if (::fchmodat(dirFd.get(), name.c_str(), 0660, AT_SYMLINK_NOFOLLOW) != 0)
    return fail("chmod " + endpoint, errno);
  if (long gid = lookupGid(group); gid >= 0) {
    while (::fchownat(dirFd.get(), name.c_str(), 0, static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW) != 0 &&
           errno == EINTR) {
    }
  }
  if (::listen(sock.get(), SOMAXCONN) != 0) return fail("listen unix " + endpoint + ": listen", errno);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail("eventfd", errno);
  return std::make_unique<Listener>(std::move(sock), std::move(wake), endpoint);
}

}  // namespace corvane
