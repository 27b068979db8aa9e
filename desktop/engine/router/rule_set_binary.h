// Rule sets in the binary format (.srs), compiled from the source format:
// "SRS", a version byte (1..3) and one zlib stream holding a varint rule
// count and the rules. The reader gives the rules the source reader gives for
// the equivalent source document, with two differences the compiled form
// forces: domain lists come out in the trie's order, and IP ranges come out as
// the fewest prefixes that cover them, written "address/length".
//
// Files come from downloads and other users, so every count and index is
// checked against the bytes that hold it, the inflated size and the decoded
// rules are capped, and nesting is limited.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "engine/options/options.h"

namespace corvane::engine {

// The rules of a binary rule set; errors name the rule, e.g.
// "rules[2].rules[0]: unknown rule item: 42".
Result<std::vector<Rule>> readRuleSetBinary(std::span<const uint8_t> bytes);

}  // namespace corvane::engine
