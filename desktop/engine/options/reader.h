// A strict, path-tracking reader over a parsed JSON tree. Objects are read
// against a list of known keys: an unknown key fails, keys match without
// regard to ASCII case, and a key given twice takes its last value (members
// are visited in document order). Every error reads "<path>: <text>".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/text.h"
#include "engine/options/options.h"

namespace corvane::engine::options {

struct Member;

// One JSON value. Members keep document order and duplicates.
struct Value {
  enum class Kind : uint8_t { null, boolean, number, string, array, object };
  enum class Num : uint8_t { negative, unsigned_, fraction };

  Kind kind = Kind::null;
  bool boolean = false;
  Num num = Num::unsigned_;
  int64_t negative = 0;   // Num::negative
  uint64_t unsigned_ = 0;  // Num::unsigned_
  std::string text;        // string contents, or a fractional number's spelling
  std::vector<Value> items;
  std::vector<Member> members;

  bool isNull() const { return kind == Kind::null; }
};

struct Member {
  std::string key;
  Value value;
};

// Parses one JSON document into a tree; nesting is limited so that deep
// input cannot exhaust the stack of the recursive readers.
Result<Value> parseDocument(std::string_view text);

// "bool", "number", "string", "array", "object" or "null".
std::string_view kindName(const Value& v);

// The member named key (ASCII case-insensitive; the last of several), or null.
const Value* member(const Value& obj, std::string_view key);
// The value readObject leaves in a plain field for key: the last member named
// key (ASCII case-insensitive) that is not null; or null.
const Value* valueOf(const Value& obj, std::string_view key);

// Per-document reading state: the current path and the notes to log once the
// document is accepted.
class Reader {
 public:
  // "<path>: <text>", or the text alone at the top level.
  Error fail(std::string_view text) const;
  const std::string& path() const { return path_; }

  // One "engine: deprecated: ..." line per feature.
  void deprecated(std::string_view feature, std::string_view release);
  // One "engine: ignored: ..." line per thing.
  void ignored(std::string_view what);
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  friend class PathScope;
  std::string path_;
  std::vector<std::string> notes_;
  std::set<std::string> noted_;
};

// Extends the reader's path for one key or list position, restoring it when
// the scope ends.
class PathScope {
 public:
  PathScope(Reader& r, std::string_view key);
  PathScope(Reader& r, size_t index);
  ~PathScope();
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  Reader& r_;
  size_t len_;
};

// Reads one member's value; the reader's path already names the member.
// Holds a small lambda that captures references only, so that building a
// field list per object costs no allocation or type-erasure bookkeeping.
class FieldRead {
 public:
  template <class F>
  FieldRead(F f) {  // implicit, so that field lists take lambdas directly
    static_assert(sizeof(F) <= sizeof(storage_) && alignof(F) <= alignof(void*) &&
                      std::is_trivially_copyable_v<F> && std::is_trivially_destructible_v<F>,
                  "field readers capture a few references only");
    new (storage_) F(f);
    call_ = [](const void* self, const Value& v) { return (*static_cast<const F*>(self))(v); };
  }
  Status operator()(const Value& v) const { return call_(storage_, v); }

 private:
  alignas(void*) unsigned char storage_[4 * sizeof(void*)];
  Status (*call_)(const void*, const Value&);
};

struct Field {
  std::string_view name;
  FieldRead read;
};

// Fails unless v is an object (null counts as an empty object).
Status expectObject(Reader& r, const Value& v);

// Reads obj's members against fields. Null members are skipped (the field keeps
// its value) but must still be known keys.
Status readObject(Reader& r, const Value& obj, const std::vector<Field>& fields);

// A field read through a table shared by every object of type T, for the
// many small objects of rule lists where building per-object fields shows.
template <class T>
struct TableField {
  std::string_view name;
  Status (*read)(Reader& r, const Value& v, T& target);
};

// The field named key in list (exact name first, then without ASCII case).
template <class F>
const F* findField(const std::vector<F>& list, std::string_view key) {
  const F* folded = nullptr;
  for (const auto& f : list) {
    if (f.name == key) return &f;
    if (!folded && equalFold(f.name, key)) folded = &f;
  }
  return folded;
}

Error unknownField(const Reader& r, std::string_view key);

// As readObject, with the keys of a shared table read into target as well.
template <class T>
Status readObject(Reader& r, const Value& obj, const std::vector<TableField<T>>& table,
                  T& target, const std::vector<Field>& fields) {
  if (auto s = expectObject(r, obj); !s) return s;
  for (const auto& [key, value] : obj.members) {
    const TableField<T>* shared = findField(table, key);
    const Field* own = shared ? nullptr : findField(fields, key);
    PathScope at(r, key);
    if (!shared && !own) return unknownField(r, key);
    if (value.isNull()) continue;
    if (auto s = shared ? shared->read(r, value, target) : own->read(value); !s) return s;
  }
  return {};
}

// Typed reads into a field. Errors are reported at the reader's path.
Status read(Reader& r, const Value& v, std::string& out);
Status read(Reader& r, const Value& v, bool& out);
Status read(Reader& r, const Value& v, uint8_t& out);
Status read(Reader& r, const Value& v, uint16_t& out);
Status read(Reader& r, const Value& v, uint32_t& out);
Status read(Reader& r, const Value& v, std::optional<uint32_t>& out);
Status read(Reader& r, const Value& v, std::optional<bool>& out);
Status read(Reader& r, const Value& v, nanoseconds& out);  // a duration string
Status read(Reader& r, const Value& v, IpAddress& out);
Status read(Reader& r, const Value& v, std::optional<IpAddress>& out);
Status read(Reader& r, const Value& v, AddressPrefix& out);  // "a/n" required
Status read(Reader& r, const Value& v, std::optional<AddressPrefix>& out);  // bare address allowed
Status read(Reader& r, const Value& v, DomainStrategy& out);
Status read(Reader& r, const Value& v, Network& out);
Status read(Reader& r, const Value& v, PortRange& out);
Status read(Reader& r, const Value& v, UidRange& out);
Status read(Reader& r, const Value& v, HttpHeaders& out);

// A list that also accepts a single element in its place; null elements are
// skipped.
template <class T>
Status readListable(Reader& r, const Value& v, std::vector<T>& out) {
  std::vector<T> items;
  if (v.kind != Value::Kind::array) {
    T one{};
    if (auto s = read(r, v, one); !s) return s;
    items.push_back(std::move(one));
  } else {
    items.reserve(v.items.size());
    for (size_t i = 0; i < v.items.size(); i++) {
      if (v.items[i].isNull()) continue;
      PathScope at(r, i);
      T one{};
      if (auto s = read(r, v.items[i], one); !s) return s;
      items.push_back(std::move(one));
    }
  }
  out = std::move(items);
  return {};
}

template <class T>
Status read(Reader& r, const Value& v, std::vector<T>& out) {
  return readListable(r, v, out);
}

// A plain JSON array whose elements are read by each(element, index).
Status readArray(Reader& r, const Value& v,
                 const std::function<Status(const Value&, size_t)>& each);
// A list of strings that must be an array (no single-value form).
Status readStrictList(Reader& r, const Value& v, std::vector<std::string>& out);

// Marks: a number, or a string in "0x" hex or decimal.
Status readMark(Reader& r, const Value& v, uint32_t& out);
// A number of seconds or a duration string.
Status readSecondsOrDuration(Reader& r, const Value& v, nanoseconds& out);
// A resolver: a DNS server tag, or an object of resolver options.
Status readDomainResolver(Reader& r, const Value& v, std::optional<DomainResolver>& out);

// Binds a key to a typed field using the read overloads above.
template <class T>
Field key(Reader& r, std::string_view name, T& out) {
  return Field{name, [&r, &out](const Value& v) { return read(r, v, out); }};
}
Field markKey(Reader& r, std::string_view name, uint32_t& out);
// A known key whose value is type-checked as a string and otherwise unused.
Field knownKey(Reader& r, std::string_view name);

// Appends fields to a list (shared field groups such as the dial fields).
void append(std::vector<Field>& to, std::vector<Field> more);

}  // namespace corvane::engine::options
