// Rule-set documents, of the source format (a JSON object {"version": 1..3,
// "rules": [headless rules]}) or the binary one (rule_set_binary.h), from a
// local file or a download.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/files/state_dir.h"
#include "engine/options/options.h"

namespace corvane::engine {

// The rules of a source-format document; errors read "<path>: <text>".
Result<std::vector<Rule>> readRuleSetSource(std::string_view document);

// The rules of a document in the given format.
Result<std::vector<Rule>> readRuleSet(RuleSetFormat format, std::string_view bytes);

// The rules of a local file below dir's rule-sets/; errors read
// "open <name>: <reason>" or the document's.
Result<std::vector<Rule>> readRuleSetFile(RuleSetFormat format, const StateDir& dir,
                                          const std::string& name);

}  // namespace corvane::engine
