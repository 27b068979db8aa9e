/*
 * Validates relative file names used by the configuration. checkStateFileName holds the base
 * rules: the name is non-empty, at most 1024 bytes, has no control characters, does not start with
 * a slash, and has no empty, "." or ".." component. The cache, rule-set and certificate checks add
 * placement rules on top of these. A cache file must end in .db and stay out of the rule-set and
 * certificate directories, while rule sets and certificates must lie below their own directory.
 */
#include "engine/options/file_names.h"

#include <string>

namespace corvane::engine {
namespace {

constexpr size_t kMaxName = 1024;

std::string_view firstComponent(std::string_view name) { return name.substr(0, name.find('/')); }

std::string_view lastComponent(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

Status checkStateFileName(std::string_view name) {
  if (name.empty()) return Error{"empty name"};
  if (name.size() > kMaxName) return Error{"longer than " + std::to_string(kMaxName) + " bytes"};
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error{"control character"};
  if (name.front() == '/') return Error{"absolute path"};
  // Using <= lets the loop see the empty part after a trailing slash, so "a/" fails, as does
  // "a//b".
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == ".") return Error{"empty or \".\" component"};
    if (part == "..") return Error{"\"..\" component"};
    start = end + 1;
  }
  return {};
}

Status checkCacheFileName(std::string_view name) {
  if (auto s = checkStateFileName(name); !s) return s;
  std::string_view file = lastComponent(name);
  // The file part must be longer than ".db" alone: "x.db" passes and ".db" fails.
  if (file.size() <= 3 || !file.ends_with(".db")) return Error{"file name must end in .db"};
  if (firstComponent(name) == kRuleSetDir)
    return Error{std::string(kRuleSetDir) + "/ holds local rule sets"};
  if (firstComponent(name) == kCertificateDir)
    return Error{std::string(kCertificateDir) + "/ holds trusted certificates"};
  return {};
}

namespace {

// A state file name whose first component is dir, with more after it.
Status checkBelow(std::string_view name, std::string_view dir, std::string_view what) {
  if (auto s = checkStateFileName(name); !s) return s;
  // With dir "d", the name "d/x" passes, while "d" and "dx/y" fail.
  if (firstComponent(name) != dir || name.size() == dir.size())
    return Error{std::string(what) + " lie below " + std::string(dir) + "/"};
  return {};
}

}  // namespace

Status checkRuleSetFileName(std::string_view name) {
  return checkBelow(name, kRuleSetDir, "local rule sets");
}

Status checkCertificateFileName(std::string_view name) {
  return checkBelow(name, kCertificateDir, "trusted certificates");
}

}  // namespace corvane::engine
