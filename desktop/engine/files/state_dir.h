// Files below the state directory that a document may name: the cache file
// and local rule sets. Names are checked (engine/options/file_names.h) and
// walked one component at a time from the directory, so no symbolic link is
// followed below it; only regular files are read, never more than a cap, and
// no open waits on a FIFO or a device.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "engine/tun/unique_fd.h"

namespace corvane::engine {

// Largest file read from the state directory, the same as a download's body.
inline constexpr size_t kMaxStateFileBytes = size_t{64} << 20;

// What identifies one version of a file; equal stamps mean no change.
struct FileStamp {
  bool exists = false;  // something, of any type, is at the name (links not followed)
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const FileStamp& o) const;
};

class StateDir {
 public:
  // dir is the host's state directory itself, which may be reached through links.
  explicit StateDir(std::string dir) : dir_(std::move(dir)) {}

  // The whole regular file; errors read "open <name>: <reason>",
  // "read <name>: <reason>" or "<name>: larger than <n> bytes".
  Result<std::string> read(std::string_view name, size_t maxBytes = kMaxStateFileBytes) const;
  FileStamp stamp(std::string_view name) const;
  bool exists(std::string_view name) const { return stamp(name).exists; }
  // Writes "<name>.tmp" (mode 0600, synced) and renames it over name, both
  // in name's own directory; errors read "open <name>: <reason>" or
  // "write <name>: <reason>".
  Status replace(std::string_view name, std::string_view data) const;

  const std::string& path() const { return dir_; }

 private:
  // The directory that holds name (opened O_PATH) and name's last component.
  Result<std::pair<UniqueFd, std::string>> parentOf(std::string_view name) const;

  std::string dir_;
};

}  // namespace corvane::engine
