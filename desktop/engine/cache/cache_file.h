// The engine's cache file (experimental.cache_file): what one instance keeps
// for the next: the downloaded rule sets with their ETag and fetch time, and
// the member each group outbound last chose.
//
// On disk it is one JSON document of this engine's own:
//   {"format": "corvane-engine-cache", "version": 1,
//    "stores": {"<cache_id>": {"rule_sets": {"<tag>": {
//        "content": "<base64 of the downloaded bytes>",
//        "etag": "<ETag as the server sent it, or empty>",
//        "updated": <fetch time, Unix milliseconds>}},
//      "selected": {"<group tag>": "<member tag>"}}}}
// Every cache_id is a separate store; the default store's id is "". The
// file lies below the state directory (StateDir) and is read only as a
// regular file of at most 64 MiB. Writes replace the whole file atomically
// (temporary file, mode 0600, fsync, rename) and keep the other stores. A
// damaged or unreadable file or entry is ignored with a log line that quotes
// none of its bytes, and overwritten by the next write.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "engine/files/state_dir.h"

namespace corvane::engine {

struct SavedRuleSet {
  std::string content;  // the bytes as downloaded
  std::string etag;
  std::chrono::system_clock::time_point updated;
};

class CacheFile {
 public:
  // Reads the file at name below dir; a missing file is an empty cache. A
  // name that checkCacheFileName refuses is an error.
  static Result<std::shared_ptr<CacheFile>> open(StateDir dir, std::string name,
                                                 std::string cacheId);

  std::optional<SavedRuleSet> ruleSet(const std::string& tag) const;
  // Stores the set and writes the file.
  Status saveRuleSet(const std::string& tag, const SavedRuleSet& saved);
  // Records that the saved copy was confirmed (304) at updated.
  Status touchRuleSet(const std::string& tag, std::chrono::system_clock::time_point updated);

  // The member saved for the group, if any.
  std::optional<std::string> selected(const std::string& group) const;
  // Stores the group's choice and writes the file.
  Status saveSelected(const std::string& group, const std::string& member);

  // The file's name below the state directory.
  const std::string& path() const { return name_; }

 private:
  CacheFile(StateDir dir, std::string name, std::string cacheId, Json doc)
      : dir_(std::move(dir)),
        name_(std::move(name)),
        cacheId_(std::move(cacheId)),
        doc_(std::move(doc)) {}
  // The store's rule_sets object, made when missing or damaged.
  Json& ruleSets();
  // The store's member object called name, made when missing or damaged.
  Json& section(const char* name);
  Status write() const;

  const StateDir dir_;
  const std::string name_;
  const std::string cacheId_;
  mutable std::mutex mu_;  // loads happen in start(), saves on the loop
  Json doc_;
};

}  // namespace corvane::engine
