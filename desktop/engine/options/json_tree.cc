// parseDocument: strict JSON (RFC 8259, well-formed UTF-8, paired surrogate
// escapes) straight into the reader's tree. Members keep document order and
// duplicates, and integers keep their exact value, which a general-purpose
// DOM loses; writing it here also keeps a 256 KiB document to one pass.
#include <charconv>
#include <string>

#include "engine/options/reader.h"

namespace corvane::engine::options {
namespace {

// Far deeper than any real document; keeps recursion bounded on hostile input.
constexpr size_t kMaxDepth = 128;

// A recursive-descent parser over one string_view with a single cursor pos_. Every rule consumes
// its own text and leaves pos_ just past it. It returns false after recording only the first
// error, so a failure unwinds through all callers without further messages.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Whitespace is allowed on both sides of the one top-level value. Empty or all-space input fails
  // in value() with "unexpected end of input".
  Result<Value> run() {
    Value root;
    skipSpace();
    if (!value(root, 0)) return Error{error_};
    skipSpace();
    if (pos_ != s_.size()) {
      fail("data after the top-level value");
      return Error{error_};
    }
    return root;
  }

 private:
  // Returns false so that callers can write "return fail(...)". The offset is pos_ at the time of
  // the call, which is why some paths adjust pos_ before failing.
  bool fail(std::string_view what) {
    if (error_.empty())
      error_ = "invalid JSON at offset " + std::to_string(pos_) + ": " + std::string(what);
    return false;
  }

  void skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      pos_++;
    }
  }

  // Containers get depth+1 here, and object() and array() pass that depth unchanged to their
  // children. So depth counts open brackets, and a 129th nested bracket fails.
  bool value(Value& out, size_t depth) {
    if (pos_ >= s_.size()) return fail("unexpected end of input");
    switch (s_[pos_]) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"':
        out.kind = Value::Kind::string;
        return string(out.text);
      case 't':
        out.kind = Value::Kind::boolean;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = Value::Kind::boolean;
        return literal("false");
      case 'n': return literal("null");
      // Any other first byte is tried as a number, so a stray character such as 'x' is reported by
      // number() as "invalid character".
      default: return number(out);
    }
  }

  bool literal(std::string_view word) {
    // substr clamps at the end, so a truncated "tru" compares unequal and fails rather than
    // reading past the text.
    if (s_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  bool object(Value& out, size_t depth) {
    if (depth > kMaxDepth) return fail("exceeded max depth");
    out.kind = Value::Kind::object;
    pos_++;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      pos_++;
      return true;
    }
    for (;;) {
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member name");
      // The member is appended before its key is parsed, so on failure a partial member stays
      // behind. Only the error is returned, so nothing sees it.
      Member& m = out.members.emplace_back();
      if (!string(m.key)) return false;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':' after a member name");
      pos_++;
      skipSpace();
      if (!value(m.value, depth)) return false;
      skipSpace();
      if (pos_ >= s_.size()) return fail("unexpected end of input");
      if (s_[pos_] == '}') {
        pos_++;
        return true;
      }
      if (s_[pos_] != ',') return fail("expected ',' or '}'");
      pos_++;
      skipSpace();
    }
  }

  bool array(Value& out, size_t depth) {
    if (depth > kMaxDepth) return fail("exceeded max depth");
    out.kind = Value::Kind::array;
    pos_++;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      pos_++;
      return true;
    }
    for (;;) {
      if (!value(out.items.emplace_back(), depth)) return false;
      skipSpace();
      if (pos_ >= s_.size()) return fail("unexpected end of input");
      if (s_[pos_] == ']') {
        pos_++;
        return true;
      }
      if (s_[pos_] != ',') return fail("expected ',' or ']'");
      pos_++;
      skipSpace();
    }
  }

  bool digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
    return pos_ > start;
  }

  // Follows the JSON grammar: an optional '-', then either a single '0' or a run of digits. For
  // "01" only "0" is taken, and the caller then fails on the '1'.
  bool number(Value& out) {
    size_t start = pos_;
    if (s_[pos_] == '-') pos_++;
    if (pos_ >= s_.size()) return fail("invalid number");
    if (s_[pos_] == '0') {
      pos_++;
    } else if (!digits()) {
      return fail("invalid character");
    }
    bool integral = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      integral = false;
      if (!digits()) return fail("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      integral = false;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      if (!digits()) return fail("invalid number");
    }
    std::string_view text = s_.substr(start, pos_ - start);
    out.kind = Value::Kind::number;
    const char* end = text.data() + text.size();
    // A negative integer goes through int64_t. "-0" parses to 0 and is stored as unsigned_ 0.
    // "-9223372036854775809" overflows and falls through to the textual form.
    if (integral && text[0] == '-') {
      int64_t n = 0;
      if (auto r = std::from_chars(text.data(), end, n); r.ec == std::errc() && r.ptr == end) {
        out.num = n < 0 ? Value::Num::negative : Value::Num::unsigned_;
        out.negative = n;
        out.unsigned_ = 0;
        return true;
      }
    } else if (integral) {
      uint64_t n = 0;
      // r.ptr == end makes sure that from_chars consumed the whole token, which the grammar above
      // already ensures. The check keeps the two in step.
      if (auto r = std::from_chars(text.data(), end, n); r.ec == std::errc() && r.ptr == end) {
        out.num = Value::Num::unsigned_;
        out.unsigned_ = n;
        return true;
      }
    }
    // Fractions, exponents and integers beyond 64 bits: kept as written.
    out.num = Value::Num::fraction;
    out.text = std::string(text);
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u" at pos_.
  bool hex4(uint32_t& out) {
    // pos_ never exceeds s_.size(), so the subtraction cannot wrap.
    if (s_.size() - pos_ < 4) return fail("invalid \\u escape");
    out = 0;
    for (int i = 0; i < 4; i++) {
      int d = hex(s_[pos_ + i]);
      if (d < 0) return fail("invalid \\u escape");
      out = out << 4 | static_cast<uint32_t>(d);
    }
    pos_ += 4;
    return true;
  }

  // Encodes one code point as standard UTF-8. For example, 0xE9 becomes 0xC3 0xA9, from 0xC0|3 and
  // 0x80|0x29.
  static void putUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The backslash escape at pos_ (just after the backslash).
  bool escape(std::string& out) {
    if (pos_ >= s_.size()) return fail("unexpected end of input");
    char c = s_[pos_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      // Steps back so the error offset points at the bad escape letter, not past it.
      default: pos_--; return fail("invalid escape");
    }
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    // A low surrogate may only follow a high one, so a lone one is refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("unpaired surrogate escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (s_.substr(pos_, 2) != "\\u") return fail("unpaired surrogate escape");
      pos_ += 2;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    putUtf8(out, cp);
    return true;
  }

  // Length of the well-formed UTF-8 sequence at pos_, or 0.
  size_t utf8Length() const {
    // Bytes past the end read as 0, which fails every continuation test, so truncated sequences
    // give 0 instead of reading out of range.
    auto at = [this](size_t i) -> unsigned {
      return pos_ + i < s_.size() ? static_cast<unsigned char>(s_[pos_ + i]) : 0;
    };
    auto cont = [](unsigned b, unsigned lo = 0x80, unsigned hi = 0xBF) {
      return b >= lo && b <= hi;
    };
    unsigned b0 = at(0);
    // Lead bytes 0xC0, 0xC1 and 0xF5 and above are rejected because they could only start overlong
    // or out-of-range sequences. The narrowed second-byte ranges after E0, ED, F0 and F4 exclude
    // overlongs, surrogates and values above U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
    if (b0 == 0xE0) return cont(at(1), 0xA0) && cont(at(2)) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF)
      return cont(at(1)) && cont(at(2)) ? 3 : 0;
    if (b0 == 0xED) return cont(at(1), 0x80, 0x9F) && cont(at(2)) ? 3 : 0;
    if (b0 == 0xF0) return cont(at(1), 0x90) && cont(at(2)) && cont(at(3)) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(at(1)) && cont(at(2)) && cont(at(3)) ? 4 : 0;
    if (b0 == 0xF4) return cont(at(1), 0x80, 0x8F) && cont(at(2)) && cont(at(3)) ? 4 : 0;
    return 0;
  }

  bool string(std::string& out) {
    pos_++;  // opening quote
    // run marks the start of the pending unescaped span. Spans are copied in bulk at each quote or
    // backslash instead of byte by byte.
    size_t run = pos_;
    for (;;) {
      if (pos_ >= s_.size()) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out.append(s_.data() + run, pos_ - run);
        pos_++;
        return true;
      }
      if (c == '\\') {
        out.append(s_.data() + run, pos_ - run);
        pos_++;
        if (!escape(out)) return false;
        // After an escape, the next literal span starts after the escape's last character.
        run = pos_;
      } else if (c < 0x20) {
        return fail("control character in string");
      } else if (c < 0x80) {
        pos_++;
      } else {
        // Non-ASCII bytes are only validated, not decoded. They are copied unchanged with the
        // surrounding span.
        size_t n = utf8Length();
        if (n == 0) return fail("invalid UTF-8 in string");
        pos_ += n;
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Each call builds a fresh Parser, so no state carries over between documents.
Result<Value> parseDocument(std::string_view text) { return Parser(text).run(); }

}  // namespace corvane::engine::options
