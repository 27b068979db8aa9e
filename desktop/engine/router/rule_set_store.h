// The live rule sets of an instance, shared by the router and the DNS client.
// Each set is an immutable snapshot behind a pointer swapped under a lock: a
// refresh or reload puts a new snapshot, and the next connection matches
// against it while a match in progress keeps the one it took. (A mutex rather
// than std::atomic<std::shared_ptr>: libstdc++ 12's version is opaque to
// ThreadSanitizer, and the lock is held only to copy a pointer.)
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/ip/address.hpp>

#include "engine/options/options.h"

namespace corvane::engine {

// The domain and CIDR items of one default rule, indexed once per snapshot:
// country lists hold tens of thousands of them.
class MatchIndex {
 public:
  explicit MatchIndex(const RuleMatch& m);
  // domain ∨ domain_suffix ∨ ip_cidr of the rule, for a lower-case name
  // (empty: none) and a destination address.
  bool matches(std::string_view domain, const asio::ip::address& address) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Names = std::unordered_set<std::string, Hash, std::equal_to<>>;
  bool matchesDomain(std::string_view domain) const;

  Names exact_;       // domain
  Names withSelf_;    // "example.com": the name and its subdomains
  Names subdomains_;  // ".example.com", kept without the dot: subdomains only
  // Merged, sorted inclusive ranges.
  std::vector<std::pair<uint32_t, uint32_t>> v4_;
  std::vector<std::pair<unsigned __int128, unsigned __int128>> v6_;
};

struct RuleSetSnapshot {
  explicit RuleSetSnapshot(std::vector<Rule> rules);
  RuleSetSnapshot(const RuleSetSnapshot&) = delete;
  RuleSetSnapshot& operator=(const RuleSetSnapshot&) = delete;

  // The index of a default rule inside rules (nested ones included).
  const MatchIndex* indexOf(const RuleMatch& m) const;

  const std::vector<Rule> rules;

 private:
  void indexRules(const std::vector<Rule>& rules);
  std::unordered_map<const RuleMatch*, MatchIndex> indexes_;
};

class RuleSetStore {
 public:
  // One slot per set; inline sets are filled at once, the others stay empty
  // until put.
  explicit RuleSetStore(const std::vector<RuleSet>& sets);

  // The current snapshot; null for an unknown tag or a set not loaded yet.
  std::shared_ptr<const RuleSetSnapshot> get(std::string_view tag) const;
  // Replaces the set's rules; a tag the store does not hold is ignored.
  void put(std::string_view tag, std::vector<Rule> rules);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const RuleSetSnapshot>, std::less<>> slots_;
};

}  // namespace corvane::engine
