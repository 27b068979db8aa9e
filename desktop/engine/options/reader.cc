/*
 * Provides the shared machinery the option readers build on. A Reader tracks the dotted path to
 * the current value for error text and collects deprecation and ignored notes. Typed read
 * overloads and helpers cover objects, arrays and special string forms. readObject and readArray
 * push a PathScope for each key or index, so any failure below them is reported under a path such
 * as a.b[2].c. Null members are treated as absent in objects, header maps and strict lists.
 */
#include "engine/options/reader.h"

#include <charconv>
#include <limits>

#include "common/duration.h"
#include "common/quote.h"
#include "engine/options/address.h"

namespace corvane::engine::options {
namespace {

// Builds the "expected X, got Y" error, with the path prefix added by Reader::fail.
Error typeError(const Reader& r, std::string_view want, const Value& got) {
  return r.fail("expected " + std::string(want) + ", got " + std::string(kindName(got)));
}

// Gives the text of a number for error messages. Fractions keep their source text, since they have
// no integer form.
std::string numberText(const Value& v) {
  switch (v.num) {
    case Value::Num::negative: return std::to_string(v.negative);
    case Value::Num::unsigned_: return std::to_string(v.unsigned_);
    case Value::Num::fraction: return v.text;
  }
  return {};
}

// Only non-negative integers up to max pass, and negatives and fractions fail with their value
// shown. For example, -1 against max 255 gives "expected integer 0 to 255, got -1".
Status readUnsigned(Reader& r, const Value& v, uint64_t max, uint64_t& out) {
  if (v.kind != Value::Kind::number) return typeError(r, "number", v);
  if (v.num != Value::Num::unsigned_ || v.unsigned_ > max)
    return r.fail("expected integer 0 to " + std::to_string(max) + ", got " + numberText(v));
  out = v.unsigned_;
  return {};
}

// max comes from T, so uint8_t stops at 255 and uint16_t at 65535. The cast cannot narrow, because
// n was checked first.
template <class T>
Status readUint(Reader& r, const Value& v, T& out) {
  uint64_t n = 0;
  if (auto s = readUnsigned(r, v, std::numeric_limits<T>::max(), n); !s) return s;
  out = static_cast<T>(n);
  return {};
}

// The whole string must be digits in base, with nothing left over and a value no greater than max.
// from_chars on an unsigned type takes no sign or spaces, so "+5" and " 5" fail.
bool parseUint(std::string_view s, int base, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size() && out <= max;
}

}  // namespace

Error unknownField(const Reader& r, std::string_view key) {
  return r.fail("json: unknown field " + quote(key));
}

std::string_view kindName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return "bool";
    case Value::Kind::number: return "number";
    case Value::Kind::string: return "string";
    case Value::Kind::array: return "array";
    case Value::Kind::object: return "object";
  }
  return "value";
}

// Scans every member and keeps the last one whose name matches key by equalFold, so a repeated key
// resolves to its final occurrence. Returns nullptr when none matches.
const Value* member(const Value& obj, std::string_view key) {
  const Value* found = nullptr;
  for (const auto& [k, v] : obj.members)
    if (equalFold(k, key)) found = &v;
  return found;
}

// Works like member but skips null values, so for {"a":1,"a":null} it still finds 1.
const Value* valueOf(const Value& obj, std::string_view key) {
  const Value* found = nullptr;
  for (const auto& [k, v] : obj.members)
    if (!v.isNull() && equalFold(k, key)) found = &v;
  return found;
}

// Prefixes the current path when there is one, e.g. "dns.rules[0]: missing tag".
Error Reader::fail(std::string_view text) const {
  if (path_.empty()) return Error{std::string(text)};
  return Error{path_ + ": " + std::string(text)};
}

// noted_ drops repeats, so each distinct line appears once in notes_, in the order it was first
// seen.
void Reader::deprecated(std::string_view feature, std::string_view release) {
  std::string line = "engine: deprecated: " + std::string(feature) + " (deprecated in " +
                     std::string(release) + ")";
  if (noted_.insert(line).second) notes_.push_back(std::move(line));
}

void Reader::ignored(std::string_view what) {
  std::string line = "engine: ignored: " + std::string(what);
  if (noted_.insert(line).second) notes_.push_back(std::move(line));
}

// Remembers the path length, then adds ".key", with no dot at the root. The destructor cuts the
// path back to that length, so scopes must end in reverse order of creation, as block scope
// ensures.
PathScope::PathScope(Reader& r, std::string_view key) : r_(r), len_(r.path_.size()) {
  if (!r_.path_.empty()) r_.path_ += '.';
  r_.path_ += key;
}

// Indexes attach without a dot, so "rules" becomes "rules[3]".
PathScope::PathScope(Reader& r, size_t index) : r_(r), len_(r.path_.size()) {
  r_.path_ += '[';
  r_.path_ += std::to_string(index);
  r_.path_ += ']';
}

PathScope::~PathScope() { r_.path_.resize(len_); }

// null is accepted wherever an object is expected.
Status expectObject(Reader& r, const Value& v) {
  if (v.kind == Value::Kind::object || v.kind == Value::Kind::null) return {};
  return typeError(r, "object", v);
}

Status readObject(Reader& r, const Value& obj, const std::vector<Field>& fields) {
  if (auto s = expectObject(r, obj); !s) return s;
  // Keys are handled in source order. The scope is pushed before the unknown check so the error
  // names the key. A null value skips its reader, but an unknown key fails even when its value is
  // null.
  for (const auto& [key, value] : obj.members) {
    const Field* field = findField(fields, key);
    PathScope at(r, key);
    if (!field) return unknownField(r, key);
    if (value.isNull()) continue;
    if (auto s = field->read(value); !s) return s;
  }
  return {};
}

Status read(Reader& r, const Value& v, std::string& out) {
  if (v.kind != Value::Kind::string) return typeError(r, "string", v);
  out = v.text;
  return {};
}

Status read(Reader& r, const Value& v, bool& out) {
  if (v.kind != Value::Kind::boolean) return typeError(r, "bool", v);
  out = v.boolean;
  return {};
}

Status read(Reader& r, const Value& v, uint8_t& out) { return readUint(r, v, out); }
Status read(Reader& r, const Value& v, uint16_t& out) { return readUint(r, v, out); }
Status read(Reader& r, const Value& v, uint32_t& out) { return readUint(r, v, out); }

Status read(Reader& r, const Value& v, std::optional<uint32_t>& out) {
  uint32_t n = 0;
  if (auto s = readUint(r, v, n); !s) return s;
  out = n;
  return {};
}

Status read(Reader& r, const Value& v, std::optional<bool>& out) {
  bool b = false;
  if (auto s = read(r, v, b); !s) return s;
  out = b;
  return {};
}

Status read(Reader& r, const Value& v, nanoseconds& out) {
  if (v.kind != Value::Kind::string) return typeError(r, "duration string", v);
  auto d = parseDuration(v.text);
  if (!d) return r.fail("invalid duration: " + quote(v.text));
  out = *d;
  return {};
}

Status read(Reader& r, const Value& v, IpAddress& out) {
  if (v.kind != Value::Kind::string) return typeError(r, "string", v);
  auto a = parseIpAddress(v.text);
  if (!a) return r.fail("invalid IP address: " + quote(v.text));
  out = std::move(*a);
  return {};
}

Status read(Reader& r, const Value& v, std::optional<IpAddress>& out) {
  IpAddress a;
  if (auto s = read(r, v, a); !s) return s;
  out = std::move(a);
  return {};
}

// This overload passes false to parseAddressPrefix, while the optional overload below passes true;
// rule CIDR lists use the optional one.
Status read(Reader& r, const Value& v, AddressPrefix& out) {
  if (v.kind != Value::Kind::string) return typeError(r, "string", v);
  auto p = parseAddressPrefix(v.text, false);
  if (!p) return r.fail("invalid prefix: " + quote(v.text));
  out = std::move(*p);
  return {};
}

Status read(Reader& r, const Value& v, std::optional<AddressPrefix>& out) {
  if (v.kind != Value::Kind::string) return typeError(r, "string", v);
  auto p = parseAddressPrefix(v.text, true);
  if (!p) return r.fail("invalid prefix: " + quote(v.text));
  out = std::move(*p);
  return {};
}

Status read(Reader& r, const Value& v, DomainStrategy& out) {
  std::string s;
  if (auto st = read(r, v, s); !st) return st;
  // An empty string means as_is, the same as the explicit name.
  if (s.empty() || s == "as_is") out = DomainStrategy::as_is;
  else if (s == "prefer_ipv4") out = DomainStrategy::prefer_ipv4;
  else if (s == "prefer_ipv6") out = DomainStrategy::prefer_ipv6;
  else if (s == "ipv4_only") out = DomainStrategy::ipv4_only;
  else if (s == "ipv6_only") out = DomainStrategy::ipv6_only;
  else return r.fail("unknown domain strategy: " + s);
  return {};
}

Status read(Reader& r, const Value& v, Network& out) {
  std::string s;
  if (auto st = read(r, v, s); !st) return st;
  if (s == "tcp") out = Network::tcp;
  else if (s == "udp") out = Network::udp;
  else return r.fail("unknown network: " + s);
  return {};
}

// Either side may be empty: "1000:" gives 1000 to 65535, ":80" gives 0 to 80 and ":" gives the
// full range. Text with no colon, such as "80", fails, as does a first value above the last.
Status read(Reader& r, const Value& v, PortRange& out) {
  std::string s;
  if (auto st = read(r, v, s); !st) return st;
  size_t colon = s.find(':');
  if (colon == std::string::npos) return r.fail("bad port range: " + s);
  std::string_view first = std::string_view(s).substr(0, colon);
  std::string_view last = std::string_view(s).substr(colon + 1);
  uint64_t a = 0, b = 65535;
  if ((!first.empty() && !parseUint(first, 10, 65535, a)) ||
      (!last.empty() && !parseUint(last, 10, 65535, b)) || a > b)
    return r.fail("bad port range: " + s);
  out = PortRange{static_cast<uint16_t>(a), static_cast<uint16_t>(b)};
  return {};
}

// Unlike port ranges, both ends are required, since parseUint rejects empty text; "5:" fails while
// "0:0" passes.
Status read(Reader& r, const Value& v, UidRange& out) {
  std::string s;
  if (auto st = read(r, v, s); !st) return st;
  size_t colon = s.find(':');
  if (colon == std::string::npos) return r.fail("missing ':' in range: " + s);
  uint64_t a = 0, b = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (!parseUint(std::string_view(s).substr(0, colon), 10, kMax, a) ||
      !parseUint(std::string_view(s).substr(colon + 1), 10, kMax, b) || a > b)
    return r.fail("invalid range: " + s);
  out = UidRange{static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
  return {};
}

// Null header values are skipped, and each value goes through readListable. Names are appended in
// object order, so a repeated name gives two entries. out is replaced only when every header
// reads.
Status read(Reader& r, const Value& v, HttpHeaders& out) {
  if (v.kind != Value::Kind::object) return typeError(r, "object", v);
  HttpHeaders headers;
  for (const auto& [name, value] : v.members) {
    if (value.isNull()) continue;
    PathScope at(r, name);
    std::vector<std::string> values;
    if (auto s = readListable(r, value, values); !s) return s;
    headers.emplace_back(name, std::move(values));
  }
  out = std::move(headers);
  return {};
}

// Calls each with the item and its index under a [i] path scope, and stops at the first failure.
Status readArray(Reader& r, const Value& v,
                 const std::function<Status(const Value&, size_t)>& each) {
  if (v.kind != Value::Kind::array) return typeError(r, "array", v);
  for (size_t i = 0; i < v.items.size(); i++) {
    PathScope at(r, i);
    if (auto s = each(v.items[i], i); !s) return s;
  }
  return {};
}

// Accepts only an array of strings and skips nulls. out changes only when all items read.
Status readStrictList(Reader& r, const Value& v, std::vector<std::string>& out) {
  std::vector<std::string> items;
  auto s = readArray(r, v, [&](const Value& item, size_t) -> Status {
    if (item.isNull()) return {};
    std::string one;
    if (auto st = read(r, item, one); !st) return st;
    items.push_back(std::move(one));
    return {};
  });
  if (!s) return s;
  out = std::move(items);
  return {};
}

// A number is taken as it is. A string is read as hex after a 0x or 0X prefix and as decimal
// otherwise, both capped at the uint32_t maximum. "0x1F" and "31" both give 31, while a bare "0x"
// goes to the decimal parse and fails.
Status readMark(Reader& r, const Value& v, uint32_t& out) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (v.kind == Value::Kind::number) return readUint(r, v, out);
  if (v.kind != Value::Kind::string) return typeError(r, "number or string", v);
  std::string_view s = v.text;
  uint64_t n = 0;
  bool ok = (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
                ? parseUint(s.substr(2), 16, kMax, n)
                : parseUint(s, 10, kMax, n);
  if (!ok) return r.fail("invalid mark: " + quote(v.text));
  out = static_cast<uint32_t>(n);
  return {};
}

// A number is whole seconds, up to the uint32_t maximum, so 30 gives 30 seconds. A string goes
// through the duration overload.
Status readSecondsOrDuration(Reader& r, const Value& v, nanoseconds& out) {
  if (v.kind == Value::Kind::number) {
    uint32_t seconds = 0;
    if (auto s = readUint(r, v, seconds); !s) return s;
    out = std::chrono::seconds(seconds);
    return {};
  }
  if (v.kind != Value::Kind::string) return typeError(r, "number or duration string", v);
  return read(r, v, out);
}

// A string is shorthand for an object with only server set. out is written only when reading
// succeeds.
Status readDomainResolver(Reader& r, const Value& v, std::optional<DomainResolver>& out) {
  DomainResolver resolver;
  if (v.kind == Value::Kind::string) {
    resolver.server = v.text;
  } else if (v.kind == Value::Kind::object) {
    auto s = readObject(r, v,
                        {key(r, "server", resolver.server), key(r, "strategy", resolver.strategy),
                         key(r, "disable_cache", resolver.disable_cache),
                         key(r, "rewrite_ttl", resolver.rewrite_ttl),
                         key(r, "client_subnet", resolver.client_subnet)});
    if (!s) return s;
  } else {
    return typeError(r, "string or object", v);
  }
  out = std::move(resolver);
  return {};
}

// r and out are captured by reference, so both must outlive the field.
Field markKey(Reader& r, std::string_view name, uint32_t& out) {
  return Field{name, [&r, &out](const Value& v) { return readMark(r, v, out); }};
}

// Accepts the key only with a string value and discards it. Used for keys such as type that were
// already read another way.
Field knownKey(Reader& r, std::string_view name) {
  return Field{name, [&r](const Value& v) {
                 std::string ignored;
                 return read(r, v, ignored);
               }};
}

// The fields in more are added after those already in to, keeping the order of both.
void append(std::vector<Field>& to, std::vector<Field> more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace corvane::engine::options
