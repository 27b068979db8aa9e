// Rule sets kept in local files, of the source format (a JSON object
// {"version": 1..3, "rules": [headless rules]}) or the binary one
// (rule_set_binary.h), read once when the instance starts and then matched
// like an inline set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/options/options.h"

namespace corvane::engine {

// The rules of a source-format document; errors read "<path>: <text>".
Result<std::vector<Rule>> readRuleSetSource(std::string_view document);

// The rules of a document in the given format.
Result<std::vector<Rule>> readRuleSet(RuleSetFormat format, std::string_view bytes);

// The sets with every local file read in as an inline set; an error
// names the set: "rule-set <tag>: <text>".
Result<std::vector<RuleSet>> loadRuleSets(std::vector<RuleSet> sets);

}  // namespace corvane::engine
