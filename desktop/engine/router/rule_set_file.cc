/*
 * Loads a rule set from source text, binary bytes or a named file in the state directory into a
 * list of Rule values. readRuleSetFile checks the name before reading it, and readRuleSet then
 * chooses a reader by the declared format. A source document must be an object holding version and
 * rules, and each rule is read in the headless place.
 */
#include "engine/router/rule_set_file.h"

#include "common/quote.h"
#include "engine/options/file_names.h"
#include "engine/options/read.h"
#include "engine/options/reader.h"
#include "engine/router/rule_set_binary.h"

namespace corvane::engine {
namespace {

// The highest source-format version this engine reads.
constexpr uint32_t kSourceVersion = 3;

}  // namespace

Result<std::vector<Rule>> readRuleSetSource(std::string_view document) {
  using namespace options;
  auto root = parseDocument(document);
  if (!root) return root.error();
  if (root->kind != Value::Kind::object) {
    return Error{"expected object, got " + std::string(kindName(*root))};
  }
  Reader r;
  uint32_t version = 0;
  // version stays 0 unless the document sets it, which makes a missing key fail after the rest of
  // the object has been read.
  std::vector<Rule> rules;
  Status read = readObject(
      r, *root,
      {key(r, "version", version),
       Field{"rules", [&](const Value& v) {
               return readArray(r, v, [&](const Value& item, size_t) -> Status {
                 Rule rule;
                 if (auto st = readRule(r, item, RulePlace::headless, rule); !st) return st;
                 rules.push_back(std::move(rule));
                 return {};
               });
             }}});
  if (!read) return read.error();
  if (version == 0) return Error{"missing version"};
  // Versions 1..3 are accepted.
  if (version > kSourceVersion) return Error{"unsupported version: " + std::to_string(version)};
  return rules;
}

Result<std::vector<Rule>> readRuleSet(RuleSetFormat format, std::string_view bytes) {
  if (format == RuleSetFormat::binary)
    return readRuleSetBinary({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return readRuleSetSource(bytes);
}

Result<std::vector<Rule>> readRuleSetFile(RuleSetFormat format, const StateDir& dir,
                                          const std::string& name) {
  // The name is checked before any read, and a failure is reported as "open" followed by the
  // quoted name.
  if (auto s = checkRuleSetFileName(name); !s) return wrap("open " + quote(name), s.error());
  auto bytes = dir.read(name);
  if (!bytes) return bytes.error();
  return readRuleSet(format, *bytes);
}

}  // namespace corvane::engine
