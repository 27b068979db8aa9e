// The application's strict JSON reader. Records from the daemon and the two
// files are read strictly by type: every value keeps the position just after
// it, so a type fault is reported like a syntax fault, as "<what> at line L
// column C", and a member given twice is visible to the record reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace corvane::app {

// Objects the application assembles are written with members in byte-wise
// sorted order, which is what nlohmann's std::map-backed json does.
using SortedJson = nlohmann::json;

struct JsonNode {
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsignedInteger = 0;
  double floating = 0;
  std::string text;
  std::vector<JsonNode> items;    // array elements, or object member values
  std::vector<std::string> keys;  // object member names, parallel to items; repeats kept
  size_t end = 0;  // byte offset just past the value
};

// A parsed document with the source kept for positions in messages.
struct JsonDocument {
  std::string source;
  JsonNode root;
  bool positions = true;  // off for values that did not come from text
  // " at line L column C" for a byte offset of the source.
  std::string at(size_t offset) const;
};

// Parses exactly one value; whitespace around it is allowed, nothing else.
// The error reads like "EOF while parsing a value at line 1 column 0".
Result<JsonDocument> parseStrictJson(std::string_view text);

bool isValidUtf8(std::string_view bytes);

// How a value is named in a type complaint: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describeUnexpected(const JsonNode& v);
std::string describeUnexpected(const nlohmann::ordered_json& v);

// Reads one object member by member with type checks. Each read takes the
// member's name, rejects a repeat of it and leaves the field untouched when
// the member is absent; the first fault is kept and ends all further reads.
class RecordReader {
 public:
  RecordReader(const JsonDocument& doc, const JsonNode& node, std::string_view recordName);

  // Required members: absence is a fault ("missing field `x`").
  void requireString(std::string_view key, std::string& out);
  void requireBool(std::string_view key, bool& out);
  // Optional members; null is a fault unless nullable is set, then it reads as absent.
  bool optionalString(std::string_view key, std::string& out, bool nullable);
  bool optionalBool(std::string_view key, bool& out);
  bool optionalInt64(std::string_view key, int64_t& out);
  bool optionalUint32(std::string_view key, uint32_t& out);
  // The member's node for a nested record, or null when absent (or JSON null with nullable).
  const JsonNode* optionalObject(std::string_view key, std::string_view recordName, bool nullable);

  bool ok() const { return error_.empty(); }
  Status status() const;
  void fail(std::string text, size_t offset);

 private:
  const JsonNode* find(std::string_view key, bool required);

  const JsonDocument& doc_;
  const JsonNode& node_;
  std::string error_;
};

}  // namespace corvane::app
