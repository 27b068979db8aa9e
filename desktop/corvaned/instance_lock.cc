#include "corvaned/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {
namespace {

// The holder's pid as the file says it, or empty when it says nothing usable.
std::string holderPid(int fd) {
  char buf[24] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return "";
  return text;
}

}  // namespace

std::string lockPathFor(const std::string& endpoint) {
  constexpr std::string_view kSuffix = ".sock";
  if (endpoint.size() > kSuffix.size() && endpoint.compare(endpoint.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    return endpoint.substr(0, endpoint.size() - kSuffix.size()) + ".lock";
  return endpoint + ".lock";
}

Result<UniqueFd> lockInstance(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = makeDirs(path.substr(0, slash), 0755); !s) return s.error();
  }
  // O_NOFOLLOW: a link planted in the directory must not make root write elsewhere.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return sysError("open " + path, errno);
  // Nor a hard link to another file of root's, which the pid would overwrite.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sysError("stat " + path, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
    return Error{path + " is not a lock file of this user's (a link or another's file)"};
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return sysError("lock " + path, errno);
    std::string pid = holderPid(fd.get());
    return Error{"another corvaned is running (pid " + (pid.empty() ? std::string("unknown") : pid) +
                 "); it holds " + path};
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    return sysError("write " + path, errno);
  return fd;
}

}  // namespace corvane
