/*
 * Builds the ordered list of base addresses that one operation tries, and holds the remembered
 * address. A custom api_base is trimmed of surrounding Unicode white space and trailing slashes
 * and is then used alone. Otherwise the three defaults are used, with the remembered address moved
 * to the front.
 */
#include "api/base_urls.h"

#include <algorithm>

namespace corvane::app {
namespace {

// The Unicode White_Space code points, as UTF-8.
size_t whiteSpaceAt(std::string_view s, size_t i) {
  static const std::string_view kSpaces[] = {
      " ",  "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  // Returns the byte length of the white space sequence that starts at i, or 0 when there is none.
  for (auto sp : kSpaces)
    if (s.substr(i, sp.size()) == sp) return sp.size();
  return 0;
}

size_t whiteSpaceEndingAt(std::string_view s, size_t end) {
  // Looks back 1 to 3 bytes and accepts a sequence only if it ends exactly at end.
  for (size_t len = 1; len <= 3 && len <= end; len++) {
    size_t n = whiteSpaceAt(s, end - len);
    if (n == len) return len;
  }
  return 0;
}

std::string trimBase(std::string_view s) {
  size_t start = 0, end = s.size();
  while (start < end) {
    size_t n = whiteSpaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  while (end > start) {
    size_t n = whiteSpaceEndingAt(s, end);
    if (n == 0) break;
    end -= n;
  }
  while (end > start && s[end - 1] == '/') end--;
  return std::string(s.substr(start, end - start));
}

}  // namespace

const BaseAddresses& defaultBaseAddresses() {
  static const BaseAddresses kDefaults = {CORVANE_API_BASE_1, CORVANE_API_BASE_2, CORVANE_API_BASE_3};
  return kDefaults;
}

std::optional<std::string> RememberedBase::get() const {
  std::lock_guard lock(mu_);
  return base_;
}

void RememberedBase::set(std::string base) {
  std::lock_guard lock(mu_);
  base_ = std::move(base);
}

std::vector<std::string> baseAddressList(std::string_view apiBase, const BaseAddresses& defaults,
                                         const std::optional<std::string>& remembered) {
  std::string base = trimBase(apiBase);
  // An empty value or the primary address selects the default list.
  if (!base.empty() && base != defaults[0]) return {base};
  std::vector<std::string> list(defaults.begin(), defaults.end());
  if (remembered) {
    auto it = std::find(list.begin(), list.end(), *remembered);
    // rotate moves only the remembered entry to the front, so [A,B,C] with C remembered gives
    // [C,A,B]; an address that is not among the defaults leaves the order unchanged.
    if (it != list.end()) std::rotate(list.begin(), it, it + 1);
  }
  return list;
}

}  // namespace corvane::app
