// JSON helpers shared by the daemon and the engine: strict parsing into
// ordered documents, lenient member lookup, raw member slicing (so values such
// as tunnel configurations travel verbatim) and compact writing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace corvane {

using Json = nlohmann::ordered_json;

// Parses exactly one JSON value; surrounding whitespace is allowed, trailing
// data is not. The error is the reader's description of the fault. Of keys
// given twice in an object only the last stays, at the place where it was
// given. Time is linear in the text however many keys its objects hold.
Result<Json> parseJson(std::string_view text);

// Checks that text is exactly one JSON value, as parseJson would, without
// building the document: the time is linear in the text however many keys its
// objects hold. The error is the reader's description of the fault.
Status checkJson(std::string_view text);

// The member of obj named key, matched without regard to ASCII case; when
// several match, the last one wins. Null when obj is not an object or has none.
const Json* findMember(const Json& obj, std::string_view key);

// The JSON type's name as messages print it: "string", "number", "object"...
std::string_view typeName(const Json& v);

// The type's name of a raw JSON value (leading whitespace allowed), judged by
// its first byte as typeName names it.
std::string_view rawTypeName(std::string_view raw);

// Lenient typed reads of a record member into a field. A missing member or a
// JSON null leaves the field as it is; a wrong type, a fraction where an
// integer is wanted or a number out of range is an error naming the key.
Status readString(const Json& obj, std::string_view key, std::string& out);
Status readBool(const Json& obj, std::string_view key, bool& out);
Status readInt64(const Json& obj, std::string_view key, int64_t& out);

// The same reads of one member's raw value as rawMember gives it, an empty
// view meaning a missing member. Only scalars are parsed, so a large object
// or array in the wrong place costs no more than its first byte.
Status readRawString(std::string_view raw, std::string_view key, std::string& out);
Status readRawBool(std::string_view raw, std::string_view key, bool& out);
Status readRawInt64(std::string_view raw, std::string_view key, int64_t& out);

// One member of an object, its value as the exact bytes it arrived as.
struct RawMember {
  std::string key;
  std::string_view raw;
};

// Splits a JSON object into its members, in the order of the text, without
// re-encoding the values; the literal null gives no members. Fails on anything
// that is not an object. Linear in the text, like checkJson.
Result<std::vector<RawMember>> splitObject(std::string_view text);
// Splits a JSON array into its elements' raw bytes; null gives no elements.
Result<std::vector<std::string_view>> splitArray(std::string_view text);
// The raw bytes of the member named key (matched as findMember does), or an
// empty view when there is none.
std::string_view rawMember(const std::vector<RawMember>& members, std::string_view key);

// Removes insignificant whitespace from valid JSON text. With escapeHtml,
// <, > and & inside strings become \u003c, \u003e and \u0026.
std::string compactJson(std::string_view raw, bool escapeHtml = true);

// Writes v compactly with <, >, &, U+2028 and U+2029 escaped; invalid UTF-8
// in strings is replaced by U+FFFD.
std::string writeJson(const Json& v);

}  // namespace corvane
