/*
 * Keeps an engine cache as one JSON document in the state directory. Under stores, each cache id
 * has its own object. Its rule_sets section holds base64 content, an etag and an update time in
 * Unix milliseconds, and its selected section maps group to member. open reads and checks the file
 * once and falls back to an empty document with a warning. Readers take mu_ and return nothing for
 * missing or damaged entries. Each save takes mu_, edits the document and rewrites the whole file,
 * other cache ids' stores included.
 */
#include "engine/cache/cache_file.h"

#include <openssl/evp.h>

#include "common/quote.h"
#include "engine/log/engine_log.h"
#include "engine/options/file_names.h"

namespace corvane::engine {
namespace {

constexpr std::string_view kFormat = "corvane-engine-cache";
constexpr int kVersion = 1;

std::string base64(std::string_view bytes) {
  // Reserves four characters per started group of three bytes: 5 bytes need 4 * ((5 + 2) / 3) = 8.
  // The string is then cut to the count EVP_EncodeBlock returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  // Only padded base64 is accepted, so the length must be a multiple of four. Each group of four
  // decodes to three bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // For "QQ==", n is 3, and two padding characters leave one byte.
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Json emptyDocument() {
  return Json{{"format", kFormat}, {"version", kVersion}, {"stores", Json::object()}};
}

// The document in text, or why it cannot serve as a cache. The reasons quote
// nothing of the text: the file may be anything a root process can be told
// to read.
Result<Json> readDocument(const std::string& text) {
  auto doc = parseJson(text);
  if (!doc) return Error{"not JSON"};
  const Json& d = *doc;
  if (!d.is_object() || !d.contains("format") || d["format"] != kFormat)
    return Error{"not a cache file of this engine"};
  if (!d.contains("version") || d["version"] != kVersion) return Error{"unknown version"};
  if (!d.contains("stores") || !d["stores"].is_object()) return Error{"no stores"};
  return std::move(*doc);
}

}  // namespace

Result<std::shared_ptr<CacheFile>> CacheFile::open(StateDir dir, std::string name,
                                                   std::string cacheId) {
  // A rejected name is the only error open returns.
  if (auto s = checkCacheFileName(name); !s)
    return Error{"cache file " + quote(name) + ": " + s.error().text};
  Json doc = emptyDocument();
  auto text = dir.read(name);
  // A missing file quietly means an empty cache. An unreadable or invalid one is logged and
  // replaced by an empty document, so open still succeeds and the next save overwrites the file.
  if (text) {
    auto read = readDocument(*text);
    if (read) doc = std::move(*read);
    else logAt(LogLevel::warn, "cache file " + name + ": ignored: " + read.error().text);
  } else if (dir.exists(name)) {
    logAt(LogLevel::warn, "cache file " + name + ": ignored: " + text.error().text);
  }
  return std::shared_ptr<CacheFile>(
      new CacheFile(std::move(dir), std::move(name), std::move(cacheId), std::move(doc)));
}

std::optional<SavedRuleSet> CacheFile::ruleSet(const std::string& tag) const {
  std::lock_guard lock(mu_);
  const Json& stores = doc_["stores"];
  // A missing store, section or tag is a plain miss. Only an entry that exists but is malformed is
  // logged.
  if (!stores.contains(cacheId_)) return std::nullopt;
  const Json& store = stores[cacheId_];
  if (!store.is_object() || !store.contains("rule_sets") || !store["rule_sets"].is_object() ||
      !store["rule_sets"].contains(tag)) {
    return std::nullopt;
  }
  const Json& entry = store["rule_sets"][tag];
  auto bad = [&] {
    logAt(LogLevel::warn, "cache file " + name_ + ": rule-set " + tag + ": ignored: damaged entry");
    return std::nullopt;
  };
  // updated must be an integer: the millisecond count that unixMillis wrote.
  if (!entry.is_object() || !entry.contains("content") || !entry["content"].is_string() ||
      !entry.contains("etag") || !entry["etag"].is_string() || !entry.contains("updated") ||
      !entry["updated"].is_number_integer()) {
    return bad();
  }
  auto content = unbase64(entry["content"].get<std::string>());
  if (!content) return bad();
  SavedRuleSet saved;
  saved.content = std::move(*content);
  saved.etag = entry["etag"].get<std::string>();
  saved.updated = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(entry["updated"].get<int64_t>()));
  return saved;
}

Json& CacheFile::ruleSets() { return section("rule_sets"); }

// Returns a section of this cache id's store, creating the store and the section and replacing any
// non-object found there. A damaged section is therefore discarded by the next save. Callers hold
// mu_.
Json& CacheFile::section(const char* name) {
  Json& store = doc_["stores"][cacheId_];
  if (!store.is_object()) store = Json::object();
  if (!store.contains(name) || !store[name].is_object()) store[name] = Json::object();
  return store[name];
}

std::optional<std::string> CacheFile::selected(const std::string& group) const {
  std::lock_guard lock(mu_);
  const Json& stores = doc_["stores"];
  if (!stores.contains(cacheId_)) return std::nullopt;
  const Json& store = stores[cacheId_];
  if (!store.is_object() || !store.contains("selected") || !store["selected"].is_object() ||
      !store["selected"].contains(group) || !store["selected"][group].is_string()) {
    return std::nullopt;
  }
  return store["selected"][group].get<std::string>();
}

Status CacheFile::saveSelected(const std::string& group, const std::string& member) {
  std::lock_guard lock(mu_);
  // The file is rewritten on every change. A failed write leaves the change in memory only.
  section("selected")[group] = member;
  return write();
}

Status CacheFile::saveRuleSet(const std::string& tag, const SavedRuleSet& saved) {
  std::lock_guard lock(mu_);
  ruleSets()[tag] = Json{{"content", base64(saved.content)},
                         {"etag", saved.etag},
                         {"updated", unixMillis(saved.updated)}};
  return write();
}

Status CacheFile::touchRuleSet(const std::string& tag,
                               std::chrono::system_clock::time_point updated) {
  std::lock_guard lock(mu_);
  Json& sets = ruleSets();
  // A time for a tag with no saved entry is not recorded and nothing is written. This case returns
  // success.
  if (!sets.contains(tag) || !sets[tag].is_object()) return {};
  sets[tag]["updated"] = unixMillis(updated);
  return write();
}

Status CacheFile::write() const {
  if (auto s = dir_.replace(name_, writeJson(doc_)); !s) return wrap("cache file", s.error());
  return {};
}

}  // namespace corvane::engine
