#include "engine/router/succinct_trie.h"

#include <algorithm>
#include <bit>
#include <string>

namespace corvane::engine {
namespace {

bool bitAt(const std::vector<uint64_t>& words, uint64_t i) {
  return i / 64 < words.size() && ((words[i / 64] >> (i % 64)) & 1) != 0;
}

// Whether any bit at position first or later is set.
bool anySetFrom(const std::vector<uint64_t>& words, uint64_t first) {
  for (uint64_t w = first / 64; w < words.size(); ++w) {
    uint64_t word = words[w];
    if (w == first / 64) word &= ~uint64_t(0) << (first % 64);
    if (word != 0) return true;
  }
  return false;
}

Error badTrie() { return Error{"bad domain trie"}; }

// Finds the k-th 1 bit of a bitmap through a running count per word.
class OnesIndex {
 public:
  explicit OnesIndex(const std::vector<uint64_t>& words) : words_(words) {
    uint64_t n = 0;
    through_.reserve(words.size());
    for (uint64_t w : words) through_.push_back(n += std::popcount(w));
  }

  // Position of the k-th 1 bit, k from 1; the bitmap must hold that many.
  uint64_t select(uint64_t k) const {
    size_t w = std::lower_bound(through_.begin(), through_.end(), k) - through_.begin();
    uint64_t rest = k - (w == 0 ? 0 : through_[w - 1]);
    uint64_t x = words_[w];
    while (--rest > 0) x &= x - 1;
    return w * 64 + std::countr_zero(x);
  }

 private:
  const std::vector<uint64_t>& words_;
  std::vector<uint64_t> through_;  // ones in words [0, i]
};

// One pass over the shape: each node closes with a 1 bit, each edge leads to
// a node numbered after its parent (so the walk below cannot loop), every
// label is used, and no bit is set past the last node.
Status checkShape(const SuccinctTrie& trie, uint64_t nodes) {
  const auto& bits = trie.labelBitmap;
  uint64_t total = bits.size() * 64, node = 0, edge = 0, i = 0;
  for (; node < nodes; ++i) {
    if (i >= total) return badTrie();
    if (bitAt(bits, i)) {
      ++node;
    } else if (++edge > trie.labels.size() || edge <= node) {
      return badTrie();
    }
  }
  if (edge != trie.labels.size()) return badTrie();
  if (anySetFrom(bits, i) || anySetFrom(trie.leaves, nodes)) return badTrie();
  return {};
}

}  // namespace

Status forEachTrieKey(const SuccinctTrie& trie, size_t maxKey,
                      const std::function<Status(std::string_view)>& each) {
  if (trie.labels.empty() && trie.labelBitmap.empty() && trie.leaves.empty()) return {};
  const uint64_t nodes = trie.labels.size() + 1;
  if (auto s = checkShape(trie, nodes); !s) return s;

  OnesIndex ones(trie.labelBitmap);
  // A node's children start right after the 1 bit that closes the node before it.
  auto firstBit = [&](uint64_t node) { return node == 0 ? 0 : ones.select(node) + 1; };
  struct Frame {
    uint64_t node;  // the node whose children are walked
    uint64_t bit;   // the bitmap position of its next child, or its closing 1
  };
  std::vector<Frame> path{{0, 0}};
  std::string key;
  if (bitAt(trie.leaves, 0))
    if (auto s = each(key); !s) return s;
  while (!path.empty()) {
    Frame& top = path.back();
    if (bitAt(trie.labelBitmap, top.bit)) {
      path.pop_back();
      if (!key.empty()) key.pop_back();
      continue;
    }
    // Before this 0 bit lie top.node 1 bits, so it is 0 bit number bit - node.
    uint64_t child = top.bit - top.node + 1;
    ++top.bit;
    if (key.size() >= maxKey) return Error{"domain trie key too long"};
    key.push_back(trie.labels[child - 1]);
    if (bitAt(trie.leaves, child))
      if (auto s = each(key); !s) return s;
    path.push_back({child, firstBit(child)});
  }
  return {};
}

}  // namespace corvane::engine
