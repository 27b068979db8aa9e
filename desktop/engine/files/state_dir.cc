/*
 * Reads, stamps and replaces files below the state directory without following a symbolic link
 * anywhere under it. parentOf checks the name, opens the state directory, then opens each
 * directory component with O_PATH and O_NOFOLLOW. It returns the last directory's descriptor and
 * the final component. read, stamp and replace then work through the *at calls relative to that
 * descriptor.
 */
#include "engine/files/state_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/quote.h"
#include "engine/options/file_names.h"

namespace corvane::engine {
namespace {

// Only ELOOP gets its own wording; every other error number is the C library's text.
std::string reason(int err) {
  // O_NOFOLLOW reports a link at the last component as ELOOP; O_DIRECTORY
  // one in the middle as ENOTDIR.
  if (err == ELOOP) return "symbolic link not followed";
  return std::strerror(err);
}

// Device and inode together identify one file, so a match means both stats saw the same file.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Loops over short writes and retries a write interrupted before it wrote anything; any other
// error stops with strerror's text.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{std::strerror(errno)};
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// Every field must match, nanoseconds included; two absent names compare equal, since both stamps
// hold only zeros.
bool FileStamp::operator==(const FileStamp& o) const {
  return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
         ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

Result<std::pair<UniqueFd, std::string>> StateDir::parentOf(std::string_view name) const {
  const std::string shown(name);
  // An empty directory path means there is no state directory, so every name fails here.
  if (dir_.empty()) return Error{"open " + shown + ": no state directory"};
  if (auto s = checkStateFileName(name); !s) return wrap("open " + quote(name), s.error());
  // The state directory itself is opened without O_NOFOLLOW, so it may be a link; only components
  // below it must not be links.
  UniqueFd dir(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Error{"open " + shown + ": state directory: " + reason(errno)};
  // Opens one component at a time: for "rule-sets/a.srs" it opens "rule-sets" below the directory
  // and returns that descriptor with "a.srs". A name with no slash returns the state directory
  // itself.
  for (size_t start = 0;;) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos)
      return std::pair{std::move(dir), std::string(name.substr(start))};
    std::string part(name.substr(start, slash - start));
    UniqueFd next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      int err = errno;
      struct stat st{};
      // A plain file in the middle keeps ENOTDIR; only an entry that is itself a link is reported
      // as ELOOP.
      if (err == ENOTDIR && ::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        err = ELOOP;
      return Error{"open " + shown + ": " + reason(err)};
    }
    dir = std::move(next);
    start = slash + 1;
  }
}

Result<std::string> StateDir::read(std::string_view name, size_t maxBytes) const {
  const std::string shown(name);
  auto parent = parentOf(name);
  if (!parent) return parent.error();
  auto& [dir, file] = *parent;
  // The type is known before anything is opened, so a device never sees an open.
  struct stat before{};
  // Looks at the final entry without following it: a link is refused, then anything other than a
  // regular file.
  if (::fstatat(dir.get(), file.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
    return Error{"open " + shown + ": " + reason(errno)};
  if (S_ISLNK(before.st_mode)) return Error{"open " + shown + ": " + reason(ELOOP)};
  if (!S_ISREG(before.st_mode)) return Error{"open " + shown + ": not a regular file"};
  // O_NONBLOCK, O_NOCTTY and O_NOFOLLOW cover an entry swapped for a FIFO, terminal or link
  // between the check and this open.
  UniqueFd fd(::openat(dir.get(), file.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Error{"open " + shown + ": " + reason(errno)};
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Error{"open " + shown + ": " + reason(errno)};
  // The open descriptor must be the same file checked before; a swap between fstatat and openat
  // fails here.
  if (!S_ISREG(st.st_mode) || !sameFile(st, before))
    return Error{"open " + shown + ": not a regular file"};
  const std::string tooLarge = shown + ": larger than " + std::to_string(maxBytes) + " bytes";
  // The size at open is checked first; growth during reading is caught in the loop below.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return Error{tooLarge};
  // The file may grow while it is read; one byte past the cap tells.
  std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t have = 0;
  for (;;) {
    // When the buffer is full, it is either already past maxBytes or grows, doubling but never
    // past maxBytes + 1. With maxBytes 100 and a 60-byte file, it holds 61 bytes and the read
    // returns 0 after 60. If the file grew, 61 filled grows to 101, and 101 filled is refused.
    if (have == out.size()) {
      if (out.size() > maxBytes) return Error{tooLarge};
      out.resize(std::min(out.size() * 2, maxBytes + 1));
    }
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"read " + shown + ": " + reason(errno)};
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  // Drops the spare byte, or whatever the file lost while it was read.
  out.resize(have);
  return out;
}

// Any failure (a refused name, a link on the way, nothing at the name) gives the default stamp
// with exists false. The final entry is not followed, so a link there counts as existing.
FileStamp StateDir::stamp(std::string_view name) const {
  auto parent = parentOf(name);
  if (!parent) return {};
  struct stat st{};
  if (::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return {};
  return FileStamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The data goes to "<last>.tmp" in the same directory and is renamed over the name only after it
// is fully written and synced, so the name shows either the old file or the whole new one.
Status StateDir::replace(std::string_view name, std::string_view data) const {
  const std::string shown(name);
  auto parent = parentOf(name);
  if (!parent) return parent.error();
  auto& [dir, file] = *parent;
  const std::string temp = file + ".tmp";
  // A leftover temporary file (or a link planted in its place) is removed,
  // never written through.
  if (::unlinkat(dir.get(), temp.c_str(), 0) != 0 && errno != ENOENT)
    return Error{"write " + shown + ": " + reason(errno)};
  UniqueFd fd(::openat(dir.get(), temp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error{"write " + shown + ": " + reason(errno)};
  Status written = writeAll(fd.get(), data);
  // Each step runs only if the ones before it succeeded, and the first error is kept.
  if (written && ::fsync(fd.get()) != 0) written = Error{std::strerror(errno)};
  // Closed before the rename, whether or not the write worked.
  fd.reset();
  if (written && ::renameat(dir.get(), temp.c_str(), dir.get(), file.c_str()) != 0)
    written = Error{std::strerror(errno)};
  // On any failure the temporary file is removed, and whatever was at name stays as it was.
  if (!written) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return wrap("write " + shown, written.error());
  }
  return {};
}

}  // namespace corvane::engine
