/*
 * Parses JSON text into a JsonNode tree by recursive descent. Each node records the offset just
 * past its value, and each object keeps repeated member names. RecordReader then reads one
 * object's members with type checks and keeps only the first fault. Both the parser's and the
 * reader's faults end with a position that JsonDocument::at turns from a byte offset into line and
 * column.
 */
#include "lib/strict_json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace corvane::app {
namespace {

// One forward cursor i_ walks s_. Each parse method starts on a value's first byte and leaves i_
// just past it. The first fault stores its text and offset, and every caller then returns false
// without reading further.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool parseDocument(JsonNode& root) {
    skipSpace();
    if (!parseValue(root, 0)) return false;
    skipSpace();
    if (i_ < s_.size()) return fail("trailing characters", i_ + 1);
    return true;
  }

  const std::string& error() const { return error_; }
  size_t errorOffset() const { return errorAt_; }

 private:
  // Bounds recursion: the root is depth 0, so the 129th nested opening bracket is refused.
  static constexpr int kMaxDepth = 128;

  // Offsets given here point one past the offending byte, so at() reports that byte's 1-based
  // column. The clamp keeps an offset past the end at the text's size.
  bool fail(const char* what, size_t at) {
    error_ = what;
    errorAt_ = std::min(at, s_.size());
    return false;
  }
  // Input that ends too early is reported at the end of the text.
  bool eof(const char* what) { return fail(what, s_.size()); }

  // Only the four JSON whitespace bytes are skipped, so form feeds or other spaces are faults.
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
  }

  // Matches the word byte by byte. "nul" fails with an EOF message, while "nulx" fails with
  // "expected ident" at offset 4.
  bool literal(std::string_view word, JsonNode& out) {
    for (size_t k = 0; k < word.size(); k++) {
      if (i_ + k >= s_.size()) return eof("EOF while parsing a value");
      if (s_[i_ + k] != word[k]) return fail("expected ident", i_ + k + 1);
    }
    i_ += word.size();
    out.end = i_;
    return true;
  }

  // Dispatches on the first byte. Arrays and objects are refused before they are entered when
  // depth has already reached the limit.
  bool parseValue(JsonNode& out, int depth) {
    if (i_ >= s_.size()) return eof("EOF while parsing a value");
    char c = s_[i_];
    switch (c) {
      case 'n': out.kind = JsonNode::Kind::Null; return literal("null", out);
      case 't': out.kind = JsonNode::Kind::Bool; out.boolean = true; return literal("true", out);
      case 'f': out.kind = JsonNode::Kind::Bool; out.boolean = false; return literal("false", out);
      case '"':
        out.kind = JsonNode::Kind::String;
        if (!parseString(out.text)) return false;
        out.end = i_;
        return true;
      case '[': return depth >= kMaxDepth ? fail("recursion limit exceeded", i_ + 1) : parseArray(out, depth);
      case '{': return depth >= kMaxDepth ? fail("recursion limit exceeded", i_ + 1) : parseObject(out, depth);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parseNumber(out);
        return fail("expected value", i_ + 1);
    }
  }

  // Follows the JSON number grammar: an optional minus, then either a lone 0 or digits not
  // starting with 0, an optional fraction, and an optional signed exponent. "01", "1." and "1e"
  // are refused.
  bool parseNumber(JsonNode& out) {
    size_t start = i_;
    bool negative = s_[i_] == '-';
    if (negative) i_++;
    auto digit = [&](size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    if (i_ >= s_.size()) return eof("EOF while parsing a value");
    if (!digit(i_)) return fail("invalid number", i_ + 1);
    if (s_[i_] == '0') {
      i_++;
      if (digit(i_)) return fail("invalid number", i_ + 1);
    } else {
      while (digit(i_)) i_++;
    }
    bool isFloat = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      isFloat = true;
      i_++;
      if (i_ >= s_.size()) return eof("EOF while parsing a value");
      if (!digit(i_)) return fail("invalid number", i_ + 1);
      while (digit(i_)) i_++;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      isFloat = true;
      i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (i_ >= s_.size()) return eof("EOF while parsing a value");
      if (!digit(i_)) return fail("invalid number", i_ + 1);
      while (digit(i_)) i_++;
    }
    std::string token(s_.substr(start, i_ - start));
    out.end = i_;
    // A number with no fraction or exponent becomes Int when negative and UInt otherwise. On
    // overflow strtoll or strtoull set errno, and the number falls through to strtod. So
    // 18446744073709551616 becomes a Float, while 1e400 overflows to infinity and is refused.
    if (!isFloat) {
      errno = 0;
      if (negative) {
        long long v = std::strtoll(token.c_str(), nullptr, 10);
        if (errno == 0) {
          out.kind = JsonNode::Kind::Int;
          out.integer = v;
          return true;
        }
      } else {
        unsigned long long v = std::strtoull(token.c_str(), nullptr, 10);
        if (errno == 0) {
          out.kind = JsonNode::Kind::UInt;
          out.unsignedInteger = v;
          return true;
        }
      }
    }
    double d = std::strtod(token.c_str(), nullptr);
    if (std::isinf(d)) return fail("number out of range", i_);
    out.kind = JsonNode::Kind::Float;
    out.floating = d;
    return true;
  }

  // Writes a code point as 1 to 4 UTF-8 bytes. For example, U+00E9 becomes 0xC3 0xA9:
  // 0xC0|(0xE9>>6) and 0x80|(0xE9&0x3F).
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly four hex digits of either case. For example, "00e9" gives 0xE9. A bad digit is
  // reported just past itself.
  bool hex4(uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; k++) {
      if (i_ >= s_.size()) return eof("EOF while parsing a string");
      char c = s_[i_++];
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) return fail("invalid escape", i_);
      out = out * 16 + uint32_t(v);
    }
    return true;
  }

  // Copies unescaped bytes from 0x20 upward as they are, without checking UTF-8. Raw control bytes
  // are refused, so newlines inside strings have to be escaped.
  bool parseString(std::string& out) {
    i_++;  // opening quote
    while (true) {
      if (i_ >= s_.size()) return eof("EOF while parsing a string");
      unsigned char c = s_[i_++];
      if (c == '"') return true;
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i_);
      if (c != '\\') {
        out += char(c);
        continue;
      }
      if (i_ >= s_.size()) return eof("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          // A low surrogate with no high surrogate before it is refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", i_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
              return fail("unexpected end of hex escape", i_);
            i_ += 2;
            uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", i_);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default: return fail("invalid escape", i_);
      }
    }
  }

  // Parses an array. "[1,]" fails as a trailing comma and "[1 2]" as a missing separator. An empty
  // array ends right after its ']'.
  bool parseArray(JsonNode& out, int depth) {
    out.kind = JsonNode::Kind::Array;
    i_++;
    skipSpace();
    if (i_ >= s_.size()) return eof("EOF while parsing a list");
    if (s_[i_] == ']') {
      out.end = ++i_;
      return true;
    }
    while (true) {
      out.items.emplace_back();
      if (!parseValue(out.items.back(), depth + 1)) return false;
      skipSpace();
      if (i_ >= s_.size()) return eof("EOF while parsing a list");
      char c = s_[i_++];
      if (c == ']') break;
      if (c != ',') return fail("expected `,` or `]`", i_);
      skipSpace();
      if (i_ < s_.size() && s_[i_] == ']') return fail("trailing comma", i_ + 1);
    }
    out.end = i_;
    return true;
  }

  // Names and values are pushed in pairs, so keys[i] names items[i]. Repeated names are kept for
  // RecordReader to judge.
  bool parseObject(JsonNode& out, int depth) {
    out.kind = JsonNode::Kind::Object;
    i_++;
    skipSpace();
    if (i_ >= s_.size()) return eof("EOF while parsing an object");
    if (s_[i_] == '}') {
      out.end = ++i_;
      return true;
    }
    while (true) {
      if (i_ >= s_.size()) return eof("EOF while parsing an object");
      // After a comma, '}' means a trailing comma. Any other non-quote byte is a key that is not a
      // string.
      if (s_[i_] != '"') return fail(s_[i_] == '}' ? "trailing comma" : "key must be a string", i_ + 1);
      std::string key;
      if (!parseString(key)) return false;
      skipSpace();
      if (i_ >= s_.size()) return eof("EOF while parsing an object");
      if (s_[i_] != ':') return fail("expected `:`", i_ + 1);
      i_++;
      skipSpace();
      out.keys.push_back(std::move(key));
      out.items.emplace_back();
      if (!parseValue(out.items.back(), depth + 1)) return false;
      skipSpace();
      if (i_ >= s_.size()) return eof("EOF while parsing an object");
      char c = s_[i_++];
      if (c == '}') break;
      if (c != ',') return fail("expected `,` or `}`", i_);
      skipSpace();
    }
    out.end = i_;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string error_;
  size_t errorAt_ = 0;
};

// Builds a type complaint, for example "invalid type: integer `5`, expected a string".
std::string typeComplaint(const JsonNode& v, std::string_view expected) {
  return "invalid type: " + describeUnexpected(v) + ", expected " + std::string(expected);
}

}  // namespace

std::string JsonDocument::at(size_t offset) const {
  if (!positions) return "";
  size_t line = 1, column = 0;
  for (size_t k = 0; k < offset && k < source.size(); k++) {
    if (source[k] == '\n') {
      line++;
      column = 0;
    } else {
      column++;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The text is copied into the document first so that the parser's view and the error position both
// refer to the same bytes.
Result<JsonDocument> parseStrictJson(std::string_view text) {
  JsonDocument doc;
  doc.source = std::string(text);
  Parser p(doc.source);
  if (!p.parseDocument(doc.root)) return Error{p.error() + doc.at(p.errorOffset())};
  return doc;
}

// Refuses stray continuation bytes, lead bytes 0xF8 and above, truncated sequences, overlong
// forms, surrogates and code points above 0x10FFFF. For example, C0 80 decodes to 0, which is
// below the two-byte minimum 0x80, so it is refused.
bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The n continuation bytes need indices i+1 through i+n, so i+n has to be inside the text.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; k++) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Floats go through nlohmann's dump, so 1.5 prints as 1.5. Strings are quoted by dump with the
// replace handler, which puts U+FFFD for invalid bytes instead of throwing.
std::string describeUnexpected(const JsonNode& v) {
  switch (v.kind) {
    case JsonNode::Kind::Null: return "null";
    case JsonNode::Kind::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case JsonNode::Kind::Int: return "integer `" + std::to_string(v.integer) + "`";
    case JsonNode::Kind::UInt: return "integer `" + std::to_string(v.unsignedInteger) + "`";
    case JsonNode::Kind::Float: return "floating point `" + nlohmann::json(v.floating).dump() + "`";
    // The text may hold bytes that are not UTF-8 when the caller did not check.
    case JsonNode::Kind::String:
      return "string " + nlohmann::json(v.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case JsonNode::Kind::Array: return "sequence";
    case JsonNode::Kind::Object: return "map";
  }
  return "value";
}

// Copies only the kind and any scalar into a JsonNode, since arrays and objects are named without
// their contents. Null and any other type fall to the default and print as "null".
std::string describeUnexpected(const nlohmann::ordered_json& v) {
  JsonNode n;
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::boolean: n.kind = JsonNode::Kind::Bool, n.boolean = v.get<bool>(); break;
    case nlohmann::ordered_json::value_t::number_integer: n.kind = JsonNode::Kind::Int, n.integer = v.get<int64_t>(); break;
    case nlohmann::ordered_json::value_t::number_unsigned:
      n.kind = JsonNode::Kind::UInt, n.unsignedInteger = v.get<uint64_t>();
      break;
    case nlohmann::ordered_json::value_t::number_float: n.kind = JsonNode::Kind::Float, n.floating = v.get<double>(); break;
    case nlohmann::ordered_json::value_t::string: n.kind = JsonNode::Kind::String, n.text = v.get<std::string>(); break;
    case nlohmann::ordered_json::value_t::array: n.kind = JsonNode::Kind::Array; break;
    case nlohmann::ordered_json::value_t::object: n.kind = JsonNode::Kind::Object; break;
    default: break;
  }
  return describeUnexpected(n);
}

// A node that is not an object records the fault at the node's end, so every later read finds
// nothing and leaves its field as it was.
RecordReader::RecordReader(const JsonDocument& doc, const JsonNode& node, std::string_view recordName)
    : doc_(doc), node_(node) {
  if (node.kind != JsonNode::Kind::Object)
    fail(typeComplaint(node, "struct " + std::string(recordName)), node.end);
}

// Keeps only the first fault, with its position added at the moment of failure.
void RecordReader::fail(std::string text, size_t offset) {
  if (error_.empty()) error_ = std::move(text) + doc_.at(offset);
}

Status RecordReader::status() const {
  if (error_.empty()) return {};
  return Error{error_};
}

// Scans every key instead of stopping at the first match, so a repeat anywhere is caught. The
// repeat is reported at the end of its second value, and a missing required member is reported at
// the object's end.
const JsonNode* RecordReader::find(std::string_view key, bool required) {
  if (!ok()) return nullptr;
  const JsonNode* found = nullptr;
  for (size_t i = 0; i < node_.keys.size(); i++) {
    if (node_.keys[i] != key) continue;
    if (found) {
      fail("duplicate field `" + std::string(key) + "`", node_.items[i].end);
      return nullptr;
    }
    found = &node_.items[i];
  }
  if (!found && required) fail("missing field `" + std::string(key) + "`", node_.end);
  return found;
}

// On any fault, out keeps its earlier value.
void RecordReader::requireString(std::string_view key, std::string& out) {
  const JsonNode* v = find(key, true);
  if (!v) return;
  if (v->kind != JsonNode::Kind::String) return fail(typeComplaint(*v, "a string"), v->end);
  out = v->text;
}

void RecordReader::requireBool(std::string_view key, bool& out) {
  const JsonNode* v = find(key, true);
  if (!v) return;
  if (v->kind != JsonNode::Kind::Bool) return fail(typeComplaint(*v, "a boolean"), v->end);
  out = v->boolean;
}

// Returns false when the member is absent, when it is null and nullable, or when it has the wrong
// type. Only the last case leaves a fault, which ok() shows.
bool RecordReader::optionalString(std::string_view key, std::string& out, bool nullable) {
  const JsonNode* v = find(key, false);
  if (!v || (nullable && v->kind == JsonNode::Kind::Null)) return false;
  if (v->kind != JsonNode::Kind::String) {
    fail(typeComplaint(*v, "a string"), v->end);
    return false;
  }
  out = v->text;
  return true;
}

bool RecordReader::optionalBool(std::string_view key, bool& out) {
  const JsonNode* v = find(key, false);
  if (!v) return false;
  if (v->kind != JsonNode::Kind::Bool) {
    fail(typeComplaint(*v, "a boolean"), v->end);
    return false;
  }
  out = v->boolean;
  return true;
}

// A UInt is accepted up to 9223372036854775807. Above that the fault is "invalid value", not
// "invalid type". A float such as 1.0 is a type fault.
bool RecordReader::optionalInt64(std::string_view key, int64_t& out) {
  const JsonNode* v = find(key, false);
  if (!v) return false;
  if (v->kind == JsonNode::Kind::Int) {
    out = v->integer;
    return true;
  }
  if (v->kind == JsonNode::Kind::UInt) {
    if (v->unsignedInteger <= uint64_t(std::numeric_limits<int64_t>::max())) {
      out = int64_t(v->unsignedInteger);
      return true;
    }
    fail("invalid value: " + describeUnexpected(*v) + ", expected i64", v->end);
    return false;
  }
  fail(typeComplaint(*v, "i64"), v->end);
  return false;
}

// A negative integer or a value above 4294967295 gives "invalid value: integer `-1`, expected u32"
// or the like. A non-integer gives an "invalid type" complaint instead.
bool RecordReader::optionalUint32(std::string_view key, uint32_t& out) {
  const JsonNode* v = find(key, false);
  if (!v) return false;
  bool integer = v->kind == JsonNode::Kind::Int || v->kind == JsonNode::Kind::UInt;
  if (!integer) {
    fail(typeComplaint(*v, "u32"), v->end);
    return false;
  }
  if (v->kind == JsonNode::Kind::Int || v->unsignedInteger > std::numeric_limits<uint32_t>::max()) {
    fail("invalid value: " + describeUnexpected(*v) + ", expected u32", v->end);
    return false;
  }
  out = uint32_t(v->unsignedInteger);
  return true;
}

// The returned pointer points into the document's tree and stays valid only while that document
// lives.
const JsonNode* RecordReader::optionalObject(std::string_view key, std::string_view recordName, bool nullable) {
  const JsonNode* v = find(key, false);
  if (!v || (nullable && v->kind == JsonNode::Kind::Null)) return nullptr;
  if (v->kind != JsonNode::Kind::Object) {
    fail(typeComplaint(*v, "struct " + std::string(recordName)), v->end);
    return nullptr;
  }
  return v;
}

}  // namespace corvane::app
