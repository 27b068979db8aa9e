// Whether a route rule's condition holds for a connection. A default rule is
// (domain ∨ domain_suffix ∨ domain_keyword ∨ domain_regex ∨ ip_cidr ∨
// ip_is_private) ∧ (port ∨ port_range) ∧ (source_ip_cidr ∨
// source_ip_is_private) ∧ (source_port ∨ source_port_range) ∧ every other
// field given; empty groups do not constrain, and invert negates the whole.
// A rule_set reference joins the destination group: it holds when any rule of
// the referenced set's current snapshot matches the connection.
#pragma once

#include <map>
#include <optional>
#include <regex>
#include <string>

#include "engine/options/options.h"
#include "engine/router/rule_set_store.h"
#include "engine/stack/packet.h"

namespace corvane::engine {

// What the router knows of a connection when it evaluates the rules.
struct ConnectionInfo {
  std::string inbound;            // the inbound's tag
  Network network = Network::tcp;
  stack::Endpoint source;
  stack::Endpoint destination;
  std::string domain;             // sniffed server name, lower case; empty when none
  std::string protocol;           // sniffed protocol; empty when none
  uint16_t queryType = 0;         // DNS rules: the query's type
  std::string outbound = {};      // DNS rules: the outbound whose server name is looked up
};

// The Clash API mode rules compare with, shared by the instance's matchers and
// changed on its loop; null without a Clash API.
using ClashMode = std::shared_ptr<const std::string>;

class RuleMatcher {
 public:
  // ruleSets: the live sets of route.rule_set, for rule_set references.
  explicit RuleMatcher(ClashMode clashMode,
                       std::shared_ptr<const RuleSetStore> ruleSets = nullptr)
      : clashMode_(std::move(clashMode)), ruleSets_(std::move(ruleSets)) {}

  bool matches(const Rule& rule, const ConnectionInfo& c) { return matchRule(rule, c, nullptr); }

 private:
  // set: the snapshot the rule belongs to, for its indexes; null for route rules.
  bool matchRule(const Rule& rule, const ConnectionInfo& c, const RuleSetSnapshot* set);
  bool matchesFields(const RuleMatch& m, const ConnectionInfo& c, const RuleSetSnapshot* set);
  bool matchesRegex(const std::string& pattern, const std::string& text);
  bool matchesRuleSet(const std::string& tag, const ConnectionInfo& c);

  ClashMode clashMode_;
  std::shared_ptr<const RuleSetStore> ruleSets_;
  // Compiled on first use; an expression the engine cannot compile never matches.
  std::map<std::string, std::optional<std::regex>> regexes_;
};

// Private, loopback, link-local, shared, multicast and reserved ranges.
bool isPrivateAddress(const asio::ip::address& a);
bool prefixContains(const AddressPrefix& prefix, const asio::ip::address& a);

}  // namespace corvane::engine
