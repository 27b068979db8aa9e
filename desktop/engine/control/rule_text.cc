#include "engine/control/rule_text.h"

#include <functional>
#include <utility>
#include <vector>

namespace corvane::engine::control {
namespace {

std::string join(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ",") + v;
  return out;
}

template <class T, class F>
std::vector<std::string> texts(const std::vector<T>& values, F text) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(text(v));
  return out;
}

// The condition fields worth showing, in the order the format lists them.
std::vector<std::pair<std::string, std::string>> fields(const RuleMatch& m) {
  auto same = [](const std::string& s) { return s; };
  auto number = [](auto n) { return std::to_string(n); };
  auto prefix = [](const AddressPrefix& p) { return p.text; };
  auto range = [](const PortRange& r) {
    return std::to_string(r.first) + ":" + std::to_string(r.last);
  };
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&out](const char* name, std::vector<std::string> values) {
    if (!values.empty()) out.emplace_back(name, join(values));
  };
  add("inbound", m.inbound);
  if (m.ip_version != 0) out.emplace_back("ip_version", std::to_string(m.ip_version));
  add("network", texts(m.network, [](Network n) {
        return std::string(n == Network::tcp ? "tcp" : "udp");
      }));
  add("protocol", m.protocol);
  add("domain", m.domain);
  add("domain_suffix", m.domain_suffix);
  add("domain_keyword", m.domain_keyword);
  add("domain_regex", m.domain_regex);
  add("ip_cidr", texts(m.ip_cidr, prefix));
  if (m.ip_is_private) out.emplace_back("ip_is_private", "true");
  add("source_ip_cidr", texts(m.source_ip_cidr, prefix));
  if (m.source_ip_is_private) out.emplace_back("source_ip_is_private", "true");
  add("port", texts(m.port, number));
  add("port_range", texts(m.port_range, range));
  add("source_port", texts(m.source_port, number));
  add("source_port_range", texts(m.source_port_range, range));
  add("rule_set", texts(m.rule_set, same));
  if (!m.clash_mode.empty()) out.emplace_back("clash_mode", m.clash_mode);
  return out;
}

}  // namespace

std::string describeRule(const Rule& rule) {
  std::string kind;
  if (rule.kind == RuleKind::logical) {
    kind = "logical";
  } else {
    auto f = fields(rule.match);
    kind = f.empty() ? "match" : f.front().first;
  }
  return rule.invert ? "!" + kind : kind;
}

std::string describeRulePayload(const Rule& rule) {
  if (rule.kind == RuleKind::logical) {
    std::string out = rule.mode == LogicalMode::and_ ? "and(" : "or(";
    for (size_t i = 0; i < rule.rules.size(); i++)
      out += (i ? "; " : "") + describeRulePayload(rule.rules[i]);
    return out + ")";
  }
  std::string out;
  for (const auto& [name, values] : fields(rule.match))
    out += (out.empty() ? "" : " ") + name + "=" + values;
  return out;
}

std::string describeAction(const RuleAction& action) {
  struct Visitor {
    std::string operator()(const RouteAction& a) const { return a.outbound; }
    std::string operator()(const RouteOptionsAction&) const { return "route-options"; }
    std::string operator()(const RejectAction&) const { return "reject"; }
    std::string operator()(const HijackDnsAction&) const { return "hijack-dns"; }
    std::string operator()(const SniffAction&) const { return "sniff"; }
    std::string operator()(const ResolveAction&) const { return "resolve"; }
    std::string operator()(const DirectAction&) const { return "direct"; }
  };
  return std::visit(Visitor{}, action);
}

}  // namespace corvane::engine::control
