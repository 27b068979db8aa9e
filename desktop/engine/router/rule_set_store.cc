/*
 * Builds lookup indexes for rule matches and keeps the live rule-set snapshots by tag. A
 * RuleSetSnapshot owns its rules and, when constructed, walks them, going into logical rules, to
 * build one MatchIndex per default rule. Each index is keyed by the address of that rule's
 * RuleMatch inside the owned vector, so indexOf only finds a RuleMatch taken from the same
 * snapshot. RuleSetStore maps each tag to a shared snapshot. get copies the pointer under the
 * mutex, and put swaps in a newly built snapshot, so a reader keeps the snapshot it already took.
 */
#include "engine/router/rule_set_store.h"

#include <algorithm>
#include <cctype>

namespace corvane::engine {
namespace {

// Goes through unsigned char because tolower is undefined for negative char values; stored names
// must be lower case because queries arrive lower case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Sorts ranges and joins the ones that overlap or touch.
template <class T>
void mergeRanges(std::vector<std::pair<T, T>>& ranges) {
  // Sorting by start lets each range either extend the last kept one or start a new one. For
  // example, [10,20] [21,30] [40,50] becomes [10,30] [40,50], because 21 <= 20+1.
  std::sort(ranges.begin(), ranges.end());
  size_t out = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The all-ones test comes first because second + 1 would wrap to 0 there; a kept range ending
    // at the maximum swallows every later range.
    if (out > 0 && (ranges[out - 1].second == static_cast<T>(~T{0}) ||
                    ranges[i].first <= ranges[out - 1].second + 1)) {
      ranges[out - 1].second = std::max(ranges[out - 1].second, ranges[i].second);
    } else {
      ranges[out++] = ranges[i];
    }
  }
  // Drops the entries left over after merging.
  ranges.resize(out);
}

template <class T>
bool inRanges(const std::vector<std::pair<T, T>>& ranges, T value) {
  // The last range starting at or below value.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), value,
                             [](T v, const std::pair<T, T>& r) { return v < r.first; });
  // Reaching begin means every range starts above value. Checking only the one predecessor works
  // because merged ranges are disjoint.
  return it != ranges.begin() && value <= std::prev(it)->second;
}

template <class T>
std::pair<T, T> rangeOf(T network, int bits, int length) {
  T hostMask = length >= bits ? T{0} : static_cast<T>(~T{0}) >> length;
  return {network & static_cast<T>(~hostMask), network | hostMask};
}

}  // namespace

MatchIndex::MatchIndex(const RuleMatch& m) {
  for (const auto& d : m.domain) exact_.insert(lower(d));
  for (const auto& s : m.domain_suffix) {
    // An empty suffix is skipped, so it matches nothing.
    if (s.empty()) continue;
    if (s.front() == '.') {
      // Stored without the dot so it compares equal to the parent names that matchesDomain slices
      // after each dot.
      subdomains_.insert(lower(std::string_view(s).substr(1)));
    } else {
      withSelf_.insert(lower(s));
    }
  }
  for (const AddressPrefix& p : m.ip_cidr) {
    const auto& b = p.address.bytes;
    if (p.address.family == IpFamily::v4) {
      // Bytes are in network order, most significant first.
      uint32_t v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
      // A prefix longer than the family's width is clamped, which gives a single address.
      v4_.push_back(rangeOf<uint32_t>(v, 32, std::min<int>(p.length, 32)));
    } else {
      unsigned __int128 v = 0;
      for (uint8_t byte : b) v = v << 8 | byte;
      v6_.push_back(rangeOf<unsigned __int128>(v, 128, std::min<int>(p.length, 128)));
    }
  }
  mergeRanges(v4_);
  // Both lists are sorted and merged here, which inRanges' binary search relies on.
  mergeRanges(v6_);
}

bool MatchIndex::matchesDomain(std::string_view domain) const {
  // The transparent Hash and equal_to let a string_view be looked up without building a string.
  // The name itself can match exact_ and withSelf_ entries, but never subdomains_ entries.
  if (exact_.count(domain) || withSelf_.count(domain)) return true;
  // Each parent name, label by label.
  for (size_t dot = domain.find('.'); dot != std::string_view::npos;
       dot = domain.find('.', dot + 1)) {
    // For "a.b.example.com" this tries "b.example.com", "example.com", then "com"; a
    // ".example.com" entry matches it but not "example.com" itself.
    std::string_view parent = domain.substr(dot + 1);
    if (withSelf_.count(parent) || subdomains_.count(parent)) return true;
  }
  return false;
}

bool MatchIndex::matches(std::string_view domain, const asio::ip::address& address) const {
  // With an empty domain only the address is tested.
  if (!domain.empty() && matchesDomain(domain)) return true;
  asio::ip::address a = address;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) return inRanges(v4_, a.to_v4().to_uint());
  unsigned __int128 v = 0;
  for (uint8_t byte : a.to_v6().to_bytes()) v = v << 8 | byte;
  return inRanges(v6_, v);
}

// rules is initialised before indexRules runs, and as a const vector it never reallocates, so the
// pointer keys stay valid for the snapshot's life; this is also why copying is deleted.
RuleSetSnapshot::RuleSetSnapshot(std::vector<Rule> r) : rules(std::move(r)) { indexRules(rules); }

void RuleSetSnapshot::indexRules(const std::vector<Rule>& list) {
  for (const Rule& rule : list) {
    if (rule.kind == RuleKind::logical) {
      // A logical rule gets no index of its own, only its nested default rules do.
      indexRules(rule.rules);
    } else {
      indexes_.emplace(&rule.match, MatchIndex(rule.match));
    }
  }
}

const MatchIndex* RuleSetSnapshot::indexOf(const RuleMatch& m) const {
  auto it = indexes_.find(&m);
  return it == indexes_.end() ? nullptr : &it->second;
}

RuleSetStore::RuleSetStore(const std::vector<RuleSet>& sets) {
  for (const RuleSet& set : sets) {
    // operator[] creates a slot for every tag, inline or not; put only fills slots that exist.
    // Duplicate tags share one slot.
    auto& slot = slots_[set.tag];
    if (const auto* inlined = std::get_if<InlineRuleSet>(&set.settings)) {
      slot = std::make_shared<const RuleSetSnapshot>(inlined->rules);
    }
  }
}

std::shared_ptr<const RuleSetSnapshot> RuleSetStore::get(std::string_view tag) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(tag);
  return it == slots_.end() ? nullptr : it->second;
}

void RuleSetStore::put(std::string_view tag, std::vector<Rule> rules) {
  // Built outside the lock; the old snapshot is released outside it too.
  std::shared_ptr<const RuleSetSnapshot> next =
      std::make_shared<const RuleSetSnapshot>(std::move(rules));
  std::lock_guard lock(mu_);
  auto it = slots_.find(tag);
  // For a tag with no slot, the new snapshot is simply dropped.
  if (it != slots_.end()) it->second.swap(next);
}

}  // namespace corvane::engine
