/*
 * Evaluates route and rule-set conditions against a connection's sniffed domain, endpoints,
 * inbound, network, protocol and DNS query details. matches enters matchRule, which recurses
 * through logical rules and hands default rules to matchesFields. A rule_set tag re-enters
 * matchRule for each rule of that tag's current snapshot and passes the snapshot along, so its
 * index can answer domain and CIDR tests in place of the linear scans. Compiled regexes are cached
 * per pattern text in the matcher. Prefix tests compare 16-byte arrays, with IPv4-mapped IPv6
 * addresses folded to IPv4 first.
 */
#include "engine/router/rule_match.h"

#include "common/text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace corvane::engine {
namespace {

// IPv4 fills bytes 0..3 and leaves the rest zero, while IPv6 fills all 16; prefixContains relies
// on this layout when it walks bits from byte 0.
std::array<uint8_t, 16> bytesOf(const asio::ip::address& a) {
  std::array<uint8_t, 16> out{};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
  } else {
    out = a.to_v6().to_bytes();
  }
  return out;
}

// Used only with the literals of kRanges; make_address throws on text it cannot parse.
bool inPrefix(const asio::ip::address& a, std::string_view network, int length) {
  AddressPrefix p;
  auto n = asio::ip::make_address(network);
  p.address.family = n.is_v4() ? IpFamily::v4 : IpFamily::v6;
  p.address.bytes = bytesOf(n);
  p.length = static_cast<uint8_t>(length);
  return prefixContains(p, a);
}

// The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "example.com" matches the name and its subdomains, ".example.com" only subdomains.
bool suffixMatches(const std::string& domain, std::string suffix) {
  // Only the rule value is lowered, because ConnectionInfo keeps the domain in lower case already.
  // For suffix "Example.com", "a.example.com" matches through "." + suffix, while "badexample.com"
  // does not.
  suffix = lower(std::move(suffix));
  // An empty suffix matches nothing, so it cannot turn into a match-all.
  if (suffix.empty()) return false;
  if (suffix.front() == '.') return domain.size() > suffix.size() && domain.ends_with(suffix);
  return domain == suffix || domain.ends_with("." + suffix);
}

// Exact ports are checked before the inclusive ranges, so 443 matches either port {443} or range
// {400, 500}.
bool portIn(uint16_t port, const std::vector<uint16_t>& ports, const std::vector<PortRange>& ranges) {
  if (std::find(ports.begin(), ports.end(), port) != ports.end()) return true;
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const PortRange& r) { return port >= r.first && port <= r.last; });
}

bool anyPrefix(const std::vector<AddressPrefix>& prefixes, const asio::ip::address& a) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const AddressPrefix& p) { return prefixContains(p, a); });
}

}  // namespace

bool prefixContains(const AddressPrefix& prefix, const asio::ip::address& a) {
  asio::ip::address addr = a;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if ((prefix.address.family == IpFamily::v4) != addr.is_v4()) return false;
  auto bytes = bytesOf(addr);
  int bits = std::min<int>(prefix.length, addr.is_v4() ? 32 : 128);
  for (int i = 0; i < bits; ++i) {
    // Bit i lives in byte i/8, counted from the most significant bit; i = 9 gives byte 1 and mask
    // 0x40.
    int mask = 0x80 >> (i % 8);
    if ((bytes[i / 8] & mask) != (prefix.address.bytes[i / 8] & mask)) return false;
  }
  return true;
}

bool isPrivateAddress(const asio::ip::address& a) {
  static const std::array<std::pair<std::string_view, int>, 14> kRanges = {{
      {"0.0.0.0", 8},     {"10.0.0.0", 8},     {"100.64.0.0", 10}, {"127.0.0.0", 8},
      {"169.254.0.0", 16}, {"172.16.0.0", 12}, {"192.168.0.0", 16}, {"224.0.0.0", 4},
      {"240.0.0.0", 4},   {"::", 127},         {"fc00::", 7},      {"fe80::", 10},
      {"ff00::", 8},      {"100::", 64},
  }};
  // Mapped addresses are tested as IPv4, so the IPv4 ranges apply to them.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return isPrivateAddress(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  }
  return std::any_of(kRanges.begin(), kRanges.end(),
                     [&](const auto& r) { return inPrefix(a, r.first, r.second); });
}

// invert is applied after the children are combined. An and_ with no children is true and an or_
// with none is false, because all_of and any_of behave that way on empty ranges.
bool RuleMatcher::matchRule(const Rule& rule, const ConnectionInfo& c,
                            const RuleSetSnapshot* set) {
  bool result;
  if (rule.kind == RuleKind::logical) {
    auto one = [&](const Rule& r) { return matchRule(r, c, set); };
    result = rule.mode == LogicalMode::and_ ? std::all_of(rule.rules.begin(), rule.rules.end(), one)
                                            : std::any_of(rule.rules.begin(), rule.rules.end(), one);
  } else {
    result = matchesFields(rule.match, c, set);
  }
  return result != rule.invert;
}

// A pattern that fails to compile is cached as an empty optional, so it is compiled only once and
// then never matches. regex_search accepts a match anywhere in the text, not only across the whole
// text.
bool RuleMatcher::matchesRegex(const std::string& pattern, const std::string& text) {
  auto it = regexes_.find(pattern);
  if (it == regexes_.end()) {
    std::optional<std::regex> compiled;
    try {
      compiled.emplace(pattern, std::regex::ECMAScript | std::regex::optimize);
    } catch (const std::regex_error&) {
    }
    it = regexes_.emplace(pattern, std::move(compiled)).first;
  }
  return it->second && std::regex_search(text, *it->second);
}

// With no store or an unknown tag the reference is false. Otherwise the set's rules are ORed, and
// each is given the snapshot so that nested rules can use its indexes.
bool RuleMatcher::matchesRuleSet(const std::string& tag, const ConnectionInfo& c) {
  // Held for the whole match, so a refresh meanwhile cannot free it.
  auto snapshot = ruleSets_ ? ruleSets_->get(tag) : nullptr;
  if (!snapshot) return false;
  return std::any_of(snapshot->rules.begin(), snapshot->rules.end(),
                     [&](const Rule& r) { return matchRule(r, c, snapshot.get()); });
}

// The groups are ANDed in order, and each group is skipped when all of its fields are empty. The
// first group that fails returns false.
bool RuleMatcher::matchesFields(const RuleMatch& m, const ConnectionInfo& c,
                                const RuleSetSnapshot* set) {
  const std::string& domain = c.domain;
  const asio::ip::address& dst = c.destination.address;
  const asio::ip::address& src = c.source.address;

  // Fields of other platforms or inbounds never hold here. The engine does
  // not look processes up, so a process condition (possible only inside rule
  // sets; route rules refuse it) cannot be shown to hold either.
  if (!m.auth_user.empty() || !m.package_name.empty() || !m.network_type.empty() ||
      m.network_is_expensive || m.network_is_constrained || !m.wifi_ssid.empty() ||
      !m.wifi_bssid.empty() || !m.process_name.empty() || !m.process_path.empty() ||
      !m.process_path_regex.empty()) {
    return false;
  }

  bool destinationGroup = !m.domain.empty() || !m.domain_suffix.empty() ||
                          !m.domain_keyword.empty() || !m.domain_regex.empty() ||
                          !m.ip_cidr.empty() || m.ip_is_private || !m.rule_set.empty();
  if (destinationGroup) {
    // Inside a rule set, the set's index answers domain, domain_suffix and ip_cidr, so the scans
    // below only test those fields when there is no index. Keyword, regex, private and rule_set
    // tests always run directly.
    const MatchIndex* index = set ? set->indexOf(m) : nullptr;
    bool hit = index && index->matches(domain, dst);
    // Domain tests need a sniffed name, so a rule that has only domain fields fails for a
    // connection known only by its IP.
    if (!hit && !domain.empty()) {
      hit = (!index && std::any_of(m.domain.begin(), m.domain.end(),
                                   [&](const std::string& d) { return lower(d) == domain; })) ||
            (!index && std::any_of(m.domain_suffix.begin(), m.domain_suffix.end(),
                                   [&](const std::string& s) { return suffixMatches(domain, s); })) ||
            std::any_of(m.domain_keyword.begin(), m.domain_keyword.end(),
                        [&](const std::string& k) { return domain.find(lower(k)) != std::string::npos; }) ||
            std::any_of(m.domain_regex.begin(), m.domain_regex.end(),
                        [&](const std::string& r) { return matchesRegex(r, domain); });
    }
    // ip_cidr is tested against the destination address even when a domain was sniffed; either one
    // is enough to satisfy the group.
    hit = hit || (!index && anyPrefix(m.ip_cidr, dst)) || (m.ip_is_private && isPrivateAddress(dst)) ||
          std::any_of(m.rule_set.begin(), m.rule_set.end(),
                      [&](const std::string& tag) { return matchesRuleSet(tag, c); });
    if (!hit) return false;
  }
  if ((!m.port.empty() || !m.port_range.empty()) &&
      !portIn(c.destination.port, m.port, m.port_range)) {
    return false;
  }
  if ((!m.source_ip_cidr.empty() || m.source_ip_is_private) &&
      !(anyPrefix(m.source_ip_cidr, src) || (m.source_ip_is_private && isPrivateAddress(src)))) {
    return false;
  }
  if ((!m.source_port.empty() || !m.source_port_range.empty()) &&
      !portIn(c.source.port, m.source_port, m.source_port_range)) {
    return false;
  }
  if (!m.inbound.empty() &&
      std::find(m.inbound.begin(), m.inbound.end(), c.inbound) == m.inbound.end()) {
    return false;
  }
  // The version is taken from the destination address as it is stored: 4 for an IPv4 address and 6
  // for any IPv6 address.
  if (m.ip_version != 0 && m.ip_version != (dst.is_v4() ? 4 : 6)) return false;
  if (!m.network.empty() &&
      std::find(m.network.begin(), m.network.end(), c.network) == m.network.end()) {
    return false;
  }
  if (!m.protocol.empty() &&
      std::find(m.protocol.begin(), m.protocol.end(), c.protocol) == m.protocol.end()) {
    return false;
  }
  if (!m.query_type.empty() &&
      std::find(m.query_type.begin(), m.query_type.end(), c.queryType) == m.query_type.end()) {
    return false;
  }
  // The mode is compared case-insensitively. A null mode, which means there is no Clash API, makes
  // every rule that has clash_mode fail.
  if (!m.clash_mode.empty() && !(clashMode_ && equalFold(m.clash_mode, *clashMode_))) {
    return false;
  }
  // Only the engine's own lookups of an outbound's server name carry one.
  if (!m.outbound.empty() &&
      (c.outbound.empty() || std::none_of(m.outbound.begin(), m.outbound.end(), [&](const auto& t) {
         // "any" accepts every non-empty outbound, while a connection with no outbound fails every
         // rule that has this field.
         return t == "any" || t == c.outbound;
       }))) {
    return false;
  }
  // Every group that was given has held.
  return true;
}

}  // namespace corvane::engine
