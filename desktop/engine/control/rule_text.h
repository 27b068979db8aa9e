// Route rules as the control interface shows them: a kind, the values the
// rule matches on, and what it does.
#pragma once

#include <string>

#include "engine/options/options.h"

namespace corvane::engine::control {

// The rule's first condition field ("domain_suffix", "rule_set"...),
// "logical" or, for a rule without conditions, "match"; "!" in front when
// inverted.
std::string describeRule(const Rule& rule);
// Every condition field given, "name=value,value" joined by spaces.
std::string describeRulePayload(const Rule& rule);
// The action: the outbound's tag for route, else the action's name.
std::string describeAction(const RuleAction& action);

}  // namespace corvane::engine::control
