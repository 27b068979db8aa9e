// Small text helpers shared across components.
#pragma once

#include <string_view>

namespace corvane {

// ASCII case-insensitive equality, as JSON keys and HTTP header names compare.
inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Without the optional white space around HTTP header values and chunk sizes
// (spaces, tabs) and a line's stray carriage return.
inline std::string_view trimHttpSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace corvane
