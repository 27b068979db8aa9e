// The engine's cache file (experimental.cache_file): what one instance keeps
// for the next, today the downloaded rule sets with their ETag and fetch time.
//
// On disk it is one JSON document of this engine's own:
//   {"format": "corvane-engine-cache", "version": 1,
//    "stores": {"<cache_id>": {"rule_sets": {"<tag>": {
//        "content": "<base64 of the downloaded bytes>",
//        "etag": "<ETag as the server sent it, or empty>",
//        "updated": <fetch time, Unix milliseconds>}}}}}
// Every cache_id is a separate store; the default store's id is "". Writes
// replace the whole file atomically (temporary file, mode 0600, fsync,
// rename) and keep the other stores. A damaged file or entry is ignored with
// a log line and overwritten by the next write.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace corvane::engine {

struct SavedRuleSet {
  std::string content;  // the bytes as downloaded
  std::string etag;
  std::chrono::system_clock::time_point updated;
};

class CacheFile {
 public:
  // Reads path; a missing file is an empty cache.
  static std::shared_ptr<CacheFile> open(std::string path, std::string cacheId);

  std::optional<SavedRuleSet> ruleSet(const std::string& tag) const;
  // Stores the set and writes the file.
  Status saveRuleSet(const std::string& tag, const SavedRuleSet& saved);
  // Records that the saved copy was confirmed (304) at updated.
  Status touchRuleSet(const std::string& tag, std::chrono::system_clock::time_point updated);

  const std::string& path() const { return path_; }

 private:
  CacheFile(std::string path, std::string cacheId, Json doc)
      : path_(std::move(path)), cacheId_(std::move(cacheId)), doc_(std::move(doc)) {}
  // The store's rule_sets object, made when missing or damaged.
  Json& ruleSets();
  Status write() const;

  const std::string path_;
  const std::string cacheId_;
  mutable std::mutex mu_;  // loads happen in start(), saves on the loop
  Json doc_;
};

}  // namespace corvane::engine
