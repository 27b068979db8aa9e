/*
 * Provides the JSON layer over nlohmann's library: a depth guard, SAX passes that either only
 * validate or build a document, case-insensitive member lookup, typed readers, splitters that cut
 * raw text into member or element slices without parsing their values, and writers. Builder keeps
 * the last of duplicate keys and findMember takes the last case-insensitive match, so both agree
 * on which member wins. The typed readers leave the output untouched when a member is absent or
 * null, and otherwise return an error naming the field and the wanted type. The splitters rely on
 * checkJson having validated the text before they walk it.
 */
#include "common/json.h"

#include "common/text.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace corvane {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) i++;
  return i;
}

// Returns the index just past the JSON value starting at i, or npos. Only the
// extent is found here; the value itself is checked by parseJson.
size_t scanValue(std::string_view s, size_t i) {
  // Strings skip escaped characters; containers count nesting and jump over nested strings so
  // quoted brackets are not counted; any other value is a scalar that ends at the first space or
  // delimiter.
  if (i >= s.size()) return std::string_view::npos;
  char c = s[i];
  if (c == '"') {
    for (i++; i < s.size(); i++) {
      if (s[i] == '\\') i++;
      else if (s[i] == '"') return i + 1;
    }
    return std::string_view::npos;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < s.size(); i++) {
      char d = s[i];
      if (d == '"') {
        size_t end = scanValue(s, i);
        if (end == std::string_view::npos) return end;
        i = end - 1;
      } else if (d == '{' || d == '[') {
        depth++;
      } else if (d == '}' || d == ']') {
        // Opening and closing kinds are not matched against each other; the text is assumed to be
        // checked already.
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t j = i;
  while (j < s.size() && !isSpace(s[j]) && s[j] != ',' && s[j] != '}' && s[j] != ']' &&
         s[j] != ':')
    j++;
  return j == i ? std::string_view::npos : j;
}

std::string readerMessage(const nlohmann::json::exception& e) {
  // Drop the library's "[json.exception.parse_error.101] " tag.
  std::string_view what = e.what();
  // Only a message that starts with '[' is trimmed; other texts pass unchanged.
  if (auto p = what.find("] "); p != std::string_view::npos && what.front() == '[')
    what.remove_prefix(p + 2);
  return std::string(what);
}

Error typeError(std::string_view key, std::string_view want, const Json& got) {
  return Error{"json: cannot unmarshal " + std::string(typeName(got)) + " into field \"" +
               std::string(key) + "\" of type " + std::string(want)};
}

// Deeper documents are refused before parsing: the library copies, compares
// and writes nested values recursively, so unbounded depth would exhaust a
// thread's stack. Real documents nest a handful of levels.
constexpr int kMaxDepth = 1000;

// Counts open brackets outside strings in a single linear scan. The backslash skip keeps an
// escaped quote from ending a string early. Mismatched closers are left for the parser that runs
// afterwards.
bool tooDeep(std::string_view s) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (inString) {
      if (c == '\\') i++;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      depth--;
    }
  }
  return false;
}

// Accepts every value, so that parsing only checks the text; no document is
// built, which keeps the check linear in the text.
class Checker : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false stops the parse, so sax_parse returns false and checkJson reports this
  // message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    message = readerMessage(e);
    return false;
  }
  std::string message;
};

// Builds the document without the library's own object insertion, which
// searches the object for every key and so takes time quadratic in its size.
// Of keys given twice only the last stays, at its own place, so the last of
// keys that differ only in case is also the last in the object, which is the
// one findMember picks.
class Builder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool v) override { return add(Json(v)); }
  bool number_integer(number_integer_t v) override { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Json(v)); }
  bool string(string_t& v) override { return add(Json(std::move(v))); }
  bool binary(binary_t& v) override { return add(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override {
    frames_.emplace_back();
    frames_.back().object = true;
    return true;
  }
  // Held until the member's value arrives; add then pairs them.
  bool key(string_t& k) override {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() override {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    std::vector<bool> keep(f.members.size());
    {
      std::unordered_set<std::string_view> seen;
      // Walking from the end marks the last occurrence of each key. For {"a":1,"b":2,"a":3} it
      // keeps indexes 2 and 1 and drops 0, giving {"b":2,"a":3}. The views point into the members,
      // so the set goes out of scope before the keys are moved.
      for (size_t i = f.members.size(); i-- > 0;) keep[i] = seen.insert(f.members[i].first).second;
    }
    Json obj = Json::object();
    // The object's members are a vector underneath; appending keys known to
    // be distinct skips the search.
    auto& list = static_cast<std::vector<std::pair<const std::string, Json>>&>(
        obj.get_ref<Json::object_t&>());
    list.reserve(f.members.size());
    for (size_t i = 0; i < f.members.size(); i++)
      if (keep[i]) list.emplace_back(std::move(f.members[i].first), std::move(f.members[i].second));
    return add(std::move(obj));
  }
  bool start_array(std::size_t) override {
    frames_.emplace_back();
    frames_.back().array = Json::array();
    return true;
  }
  bool end_array() override {
    Json array = std::move(frames_.back().array);
    frames_.pop_back();
    return add(std::move(array));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    message = readerMessage(e);
    return false;
  }

  Json root;
  std::string message;

 private:
  struct Frame {
    bool object = false;
    std::string key;                                  // of the member being read
    std::vector<std::pair<std::string, Json>> members;  // objects, in the order of the text
    Json array;                                       // arrays
  };

  // With no open frame the value is the whole document; inside an object it takes the pending key;
  // inside an array it is appended.
  bool add(Json v) {
    if (frames_.empty()) {
      root = std::move(v);
    } else if (Frame& f = frames_.back(); f.object) {
      f.members.emplace_back(std::move(f.key), std::move(v));
    } else {
      f.array.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> frames_;
};

Error typeErrorRaw(std::string_view key, std::string_view want, std::string_view raw) {
  return Error{"json: cannot unmarshal " + std::string(rawTypeName(raw)) + " into field \"" +
               std::string(key) + "\" of type " + std::string(want)};
}

}  // namespace

Status checkJson(std::string_view text) {
  if (tooDeep(text)) return Error{"exceeded max depth"};
  Checker checker;
  if (Json::sax_parse(text.begin(), text.end(), &checker)) return {};
  return Error{checker.message};
}

std::string_view rawTypeName(std::string_view raw) {
  // Only the first non-space byte decides the name; the rest is not checked.
  raw.remove_prefix(std::min(raw.size(), skipSpace(raw, 0)));
  if (raw.empty()) return "value";
  switch (raw.front()) {
    case 'n': return "null";
    case 't':
    case 'f': return "bool";
    case '"': return "string";
    case '[': return "array";
    case '{': return "object";
    default: return "number";
  }
}

Result<Json> parseJson(std::string_view text) {
  if (tooDeep(text)) return Error{"exceeded max depth"};
  Builder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return Error{builder.message};
  return std::move(builder.root);
}

const Json* findMember(const Json& obj, std::string_view key) {
  // Every member is scanned and the last match under equalFold is kept, so a later key overrides
  // an earlier one that differs only in case; there is no match for non-objects.
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) found = &it.value();
  }
  return found;
}

std::string_view typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

namespace {

Status readStringValue(const Json* v, std::string_view key, std::string& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return typeError(key, "string", *v);
  out = v->get<std::string>();
  return {};
}

Status readBoolValue(const Json* v, std::string_view key, bool& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return typeError(key, "bool", *v);
  out = v->get<bool>();
  return {};
}

Status readInt64Value(const Json* v, std::string_view key, int64_t& out) {
  if (!v || v->is_null()) return {};
  // The library counts unsigned values as integers too, so this branch excludes them. Non-negative
  // numbers arrive unsigned and are range-checked below, so 9223372036854775808 overflows.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
    return Error{"json: number " + v->dump() + " overflows field \"" + std::string(key) +
                 "\" of type int64"};
  }
  // Floats are refused even when whole, such as 1.0.
  if (v->is_number_float())
    return Error{"json: cannot unmarshal number " + v->dump() + " into field \"" +
                 std::string(key) + "\" of type int64"};
  return typeError(key, "int64", *v);
}

// Reads a raw member value with read. Objects and arrays are never wanted
// here, so they are refused by their first byte instead of being parsed.
template <class T>
Status readRaw(std::string_view raw, std::string_view key, std::string_view want, T& out,
               Status (*read)(const Json*, std::string_view, T&)) {
  // An empty slice is what rawMember returns for a missing key, so it counts as absent and out is
  // left unchanged.
  if (raw.empty()) return {};
  if (raw.front() == '{' || raw.front() == '[') return typeErrorRaw(key, want, raw);
  // A full parse also rejects a malformed scalar, using the reader's message.
  auto v = parseJson(raw);
  if (!v) return v.error();
  return read(&*v, key, out);
}

}  // namespace

Status readString(const Json& obj, std::string_view key, std::string& out) {
  return readStringValue(findMember(obj, key), key, out);
}

Status readBool(const Json& obj, std::string_view key, bool& out) {
  return readBoolValue(findMember(obj, key), key, out);
}

Status readInt64(const Json& obj, std::string_view key, int64_t& out) {
  return readInt64Value(findMember(obj, key), key, out);
}

Status readRawString(std::string_view raw, std::string_view key, std::string& out) {
  return readRaw(raw, key, "string", out, readStringValue);
}

Status readRawBool(std::string_view raw, std::string_view key, bool& out) {
  return readRaw(raw, key, "bool", out, readBoolValue);
}

Status readRawInt64(std::string_view raw, std::string_view key, int64_t& out) {
  return readRaw(raw, key, "int64", out, readInt64Value);
}

Result<std::vector<RawMember>> splitObject(std::string_view text) {
  if (auto s = checkJson(text); !s) return s.error();
  std::string_view type = rawTypeName(text);
  // A null text stands for no members at all.
  if (type == "null") return std::vector<RawMember>{};
  if (type != "object")
    return Error{"json: cannot unmarshal " + std::string(type) + " into object"};
  std::vector<RawMember> out;
  size_t i = skipSpace(text, 0) + 1;  // past '{'
  for (;;) {
    i = skipSpace(text, i);
    // Indexing without bounds checks relies on checkJson having accepted the whole text, so the
    // closing brace is reached before the end.
    if (text[i] == '}') break;
    if (text[i] == ',') i = skipSpace(text, i + 1);
    size_t keyEnd = scanValue(text, i);
    // The quoted key is parsed as JSON, so escapes in it are decoded.
    std::string key = Json::parse(text.substr(i, keyEnd - i)).get<std::string>();
    i = skipSpace(text, keyEnd) + 1;  // past ':'
    i = skipSpace(text, i);
    size_t valueEnd = scanValue(text, i);
    // Slices point into text, so the caller's buffer must outlive the result.
    out.push_back({std::move(key), text.substr(i, valueEnd - i)});
    i = valueEnd;
  }
  return out;
}

Result<std::vector<std::string_view>> splitArray(std::string_view text) {
  if (auto s = checkJson(text); !s) return s.error();
  std::string_view type = rawTypeName(text);
  if (type == "null") return std::vector<std::string_view>{};
  if (type != "array")
    return Error{"json: cannot unmarshal " + std::string(type) + " into array"};
  std::vector<std::string_view> out;
  size_t i = skipSpace(text, 0) + 1;  // past '['
  for (;;) {
    i = skipSpace(text, i);
    if (text[i] == ']') break;
    // A comma separates elements; after it, spaces are skipped again before the next value is
    // scanned.
    if (text[i] == ',') i = skipSpace(text, i + 1);
    size_t end = scanValue(text, i);
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string_view rawMember(const std::vector<RawMember>& members, std::string_view key) {
  std::string_view found;
  for (const auto& m : members)
    if (equalFold(m.key, key)) found = m.raw;
  return found;
}

std::string compactJson(std::string_view raw, bool escapeHtml) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (inString) {
      // An escape pair is copied as is, so an escaped quote does not end the string.
      if (c == '\\' && i + 1 < raw.size()) {
        out += c;
        out += raw[++i];
        continue;
      }
      if (c == '"') inString = false;
      // Only bytes inside strings reach this point; in valid JSON these three characters cannot
      // occur outside a string.
      if (escapeHtml && (c == '<' || c == '>' || c == '&')) {
        out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
        continue;
      }
      out += c;
      continue;
    }
    // Whitespace outside strings is dropped; inside strings it is kept.
    if (isSpace(c)) continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

std::string writeJson(const Json& v) {
  // Compact output; invalid UTF-8 in strings is replaced instead of throwing.
  std::string dumped = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  // <, > and & can only occur inside strings in the dumped text.
  for (size_t i = 0; i < dumped.size(); i++) {
    char c = dumped[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
             (dumped[i + 2] == '\xa8' || dumped[i + 2] == '\xa9')) {
      out += dumped[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

}  // namespace corvane
