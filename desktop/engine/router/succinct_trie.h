// A static set of byte strings stored as a level-order succinct trie, the way
// binary rule sets keep their domain names. Conventions (chosen after the
// generic LOUDS-style succinct set layout; the rule-set format itself does not
// document them):
//   - Nodes are numbered in level order, the root is node 0; the children of
//     a node are ordered by label.
//   - labelBitmap: for each node in turn, one 0 bit per child, then a 1 bit.
//     The k-th 0 bit (counting from 0) is the edge into node k + 1, and its
//     label is labels[k].
//   - leaves: bit i is set when the path to node i is a key.
//   - Bit i of a bitmap is bit i % 64 (least significant first) of word i / 64.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvane::engine {

struct SuccinctTrie {
  std::vector<uint64_t> leaves;       // key-end flag per node
  std::vector<uint64_t> labelBitmap;  // unary child counts in level order
  std::string_view labels;            // one byte per edge, in level order
};

// Calls each with every key in depth-first order (sorted when the labels of
// each node are), stopping at the first error each returns. The trie is
// checked as it is walked: a malformed one gives "bad domain trie", a key
// longer than maxKey bytes "domain trie key too long".
Status forEachTrieKey(const SuccinctTrie& trie, size_t maxKey,
                      const std::function<Status(std::string_view)>& each);

}  // namespace corvane::engine
