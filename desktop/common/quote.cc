/*
 * Renders bytes as a double-quoted literal, one UTF-8 sequence at a time. A byte that does not
 * start a valid sequence is written as \xNN, and decoding resumes at the next byte. Valid
 * characters get named escapes, are copied as they are if printable, and otherwise get a hex
 * escape sized to the code point.
 */
#include "common/quote.h"

#include <cstdint>
#include <cstdio>

namespace corvane {
namespace {

// Decodes one UTF-8 sequence at s; returns its length, or 0 when invalid.
size_t decodeRune(std::string_view s, char32_t* r) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  // Lead 0xC2–0xDF gives 2 bytes, 0xE0–0xEF gives 3, 0xF0–0xF4 gives 4. Continuation bytes, the
  // overlong leads 0xC0/0xC1 and 0xF5 and above give 0.
  size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? (c < 0xF0 ? 3 : 0) : c >= 0xC2 ? 2 : 0;
  // A sequence cut off at the end of the input is invalid.
  if (len == 0 || s.size() < len) return 0;
  // Keeps the lead byte's payload bits: mask 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
  char32_t v = c & (0x7F >> len);
  for (size_t i = 1; i < len; i++) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // For example, D0 BF gives (0x10 << 6) | 0x3F = 0x43F.
    v = (v << 6) | (b(i) & 0x3F);
  }
  // Rejects overlong 3- and 4-byte forms, values past U+10FFFF and UTF-16 surrogates.
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *r = v;
  return len;
}

// Close to unicode.IsPrint for what matters in messages: controls, the
// Latin-1 controls, line and paragraph separators and non-characters are not.
bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  // Matches U+FFFE and U+FFFF and the last two code points of every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  // The private use area counts as not printable.
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  while (!s.empty()) {
    char32_t r;
    size_t n = decodeRune(s, &r);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[0]));
      out += buf;
      s.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(r)) {
          // Copies the original bytes rather than re-encoding r.
          out.append(s.substr(0, n));
        } else if (r < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if (r < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

}  // namespace corvane
