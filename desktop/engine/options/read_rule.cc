#include <array>
#include <charconv>

#include "engine/options/read.h"

namespace corvane::engine::options {
namespace {

// Where a match key is allowed.
constexpr unsigned kRoute = 1, kDns = 2, kHeadless = 4, kAll = kRoute | kDns | kHeadless;

unsigned placeBit(RulePlace place) {
  switch (place) {
    case RulePlace::route: return kRoute;
    case RulePlace::dns: return kDns;
    case RulePlace::headless: return kHeadless;
  }
  return 0;
}

struct QueryTypeName {
  std::string_view name;
  uint16_t value;
};
constexpr std::array<QueryTypeName, 18> kQueryTypes = {{
    {"A", 1}, {"NS", 2}, {"CNAME", 5}, {"SOA", 6}, {"PTR", 12}, {"MX", 15},
    {"TXT", 16}, {"AAAA", 28}, {"SRV", 33}, {"NAPTR", 35}, {"DS", 43}, {"RRSIG", 46},
    {"NSEC", 47}, {"DNSKEY", 48}, {"SVCB", 64}, {"HTTPS", 65}, {"ANY", 255}, {"CAA", 257},
}};

Status readQueryType(Reader& r, const Value& v, uint16_t& out) {
  if (v.kind == Value::Kind::number) return read(r, v, out);
  std::string s;
  if (auto st = read(r, v, s); !st) return st;
  for (const auto& q : kQueryTypes)
    if (q.name == s) {
      out = q.value;
      return {};
    }
  return r.fail("unknown query type: " + s);
}

Field bindQueryTypes(Reader& r, std::vector<uint16_t>& out) {
  return Field{"query_type", [&r, &out](const Value& v) -> Status {
                 std::vector<uint16_t> items;
                 auto one = [&](const Value& item) -> Status {
                   uint16_t q = 0;
                   if (auto s = readQueryType(r, item, q); !s) return s;
                   items.push_back(q);
                   return {};
                 };
                 if (v.kind != Value::Kind::array) {
                   if (auto s = one(v); !s) return s;
                 } else {
                   auto s = readArray(r, v, [&](const Value& item, size_t) -> Status {
                     return item.isNull() ? Status{} : one(item);
                   });
                   if (!s) return s;
                 }
                 out = std::move(items);
                 return {};
               }};
}

// Prefixes or bare addresses (a bare address matches itself only).
Field bindCidrs(Reader& r, std::string_view name, std::vector<AddressPrefix>& out) {
  return Field{name, [&r, &out](const Value& v) -> Status {
                 std::vector<std::optional<AddressPrefix>> items;
                 if (auto s = readListable(r, v, items); !s) return s;
                 out.clear();
                 for (auto& p : items) out.push_back(std::move(*p));
                 return {};
               }};
}

Field bindIpVersion(Reader& r, uint8_t& out) {
  return Field{"ip_version", [&r, &out](const Value& v) -> Status {
                 if (auto s = read(r, v, out); !s) return s;
                 if (out != 4 && out != 6) return r.fail("invalid ip version: " + std::to_string(out));
                 return {};
               }};
}

std::vector<Field> matchFields(Reader& r, RulePlace place, RuleMatch& m, bool& invert) {
  struct Entry {
    unsigned where;
    Field field;
  };
  std::vector<Entry> all{
      {kRoute | kDns, key(r, "inbound", m.inbound)},
      {kRoute | kDns, bindIpVersion(r, m.ip_version)},
      {kDns | kHeadless, bindQueryTypes(r, m.query_type)},
      {kAll, key(r, "network", m.network)},
      {kRoute | kDns, key(r, "protocol", m.protocol)},
      {kRoute | kDns, key(r, "client", m.client)},
      {kAll, key(r, "domain", m.domain)},
      {kAll, key(r, "domain_suffix", m.domain_suffix)},
      {kAll, key(r, "domain_keyword", m.domain_keyword)},
      {kAll, key(r, "domain_regex", m.domain_regex)},
      {kAll, bindCidrs(r, "ip_cidr", m.ip_cidr)},
      {kRoute | kDns, key(r, "ip_is_private", m.ip_is_private)},
      {kAll, bindCidrs(r, "source_ip_cidr", m.source_ip_cidr)},
      {kRoute | kDns, key(r, "source_ip_is_private", m.source_ip_is_private)},
      {kAll, key(r, "port", m.port)},
      {kAll, key(r, "port_range", m.port_range)},
      {kAll, key(r, "source_port", m.source_port)},
      {kAll, key(r, "source_port_range", m.source_port_range)},
      {kRoute | kDns, key(r, "rule_set", m.rule_set)},
      {kRoute | kDns, key(r, "rule_set_ip_cidr_match_source", m.rule_set_ip_cidr_match_source)},
      {kRoute | kDns, Field{"rule_set_ipcidr_match_source",
                            [&r, &m](const Value& v) -> Status {
                              if (auto s = read(r, v, m.rule_set_ip_cidr_match_source); !s)
                                return s;
                              r.deprecated("rule_set_ipcidr_match_source", "1.10");
                              return {};
                            }}},
      {kDns, key(r, "rule_set_ip_cidr_accept_empty", m.rule_set_ip_cidr_accept_empty)},
      {kDns, key(r, "ip_accept_any", m.ip_accept_any)},
      {kDns, Field{"outbound",
                   [&r, &m](const Value& v) -> Status {
                     if (auto s = readListable(r, v, m.outbound); !s) return s;
                     if (!m.outbound.empty()) r.deprecated("DNS rule item outbound", "1.12");
                     return {};
                   }}},
      {kRoute | kDns, key(r, "clash_mode", m.clash_mode)},
      {kAll, key(r, "process_name", m.process_name)},
      {kAll, key(r, "process_path", m.process_path)},
      {kAll, key(r, "process_path_regex", m.process_path_regex)},
      {kRoute | kDns, key(r, "user", m.user)},
      {kRoute | kDns, key(r, "user_id", m.user_id)},
      {kRoute | kDns, key(r, "auth_user", m.auth_user)},
      {kAll, key(r, "package_name", m.package_name)},
      {kAll, key(r, "network_type", m.network_type)},
      {kAll, key(r, "network_is_expensive", m.network_is_expensive)},
      {kAll, key(r, "network_is_constrained", m.network_is_constrained)},
      {kAll, key(r, "wifi_ssid", m.wifi_ssid)},
      {kAll, key(r, "wifi_bssid", m.wifi_bssid)},
      {kRoute | kDns, key(r, "geosite", m.geosite)},
      {kRoute | kDns, key(r, "geoip", m.geoip)},
      {kRoute | kDns, key(r, "source_geoip", m.source_geoip)},
      {kAll, key(r, "invert", invert)},
  };
  unsigned bit = placeBit(place);
  std::vector<Field> fields;
  fields.reserve(all.size() + 8);
  for (auto& e : all)
    if (e.where & bit) fields.push_back(std::move(e.field));
  return fields;
}

Status readLogical(Reader& r, const Value& v, RulePlace place, Rule& out,
                   std::vector<Field> extra) {
  out.kind = RuleKind::logical;
  std::string mode;
  std::vector<Field> fields{
      knownKey(r, "type"), key(r, "mode", mode),
      Field{"rules",
            [&r, &out, place](const Value& value) -> Status {
              std::vector<Rule> rules;
              auto s = readArray(r, value, [&](const Value& item, size_t) -> Status {
                Rule rule;
                if (auto st = readRule(r, item, place, rule); !st) return st;
                rules.push_back(std::move(rule));
                return {};
              });
              if (!s) return s;
              out.rules = std::move(rules);
              return {};
            }},
      key(r, "invert", out.invert)};
  append(fields, std::move(extra));
  if (auto s = readObject(r, v, fields); !s) return s;
  if (mode == "and") out.mode = LogicalMode::and_;
  else if (mode == "or") out.mode = LogicalMode::or_;
  else if (mode.empty()) return r.fail("missing logical rule mode");
  else return r.fail("unknown logical mode: " + mode);
  if (out.rules.empty()) return r.fail("missing logical rules");
  return {};
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "source"/"binary", or inferred from the file name at the end of where.
Status ruleSetFormat(Reader& r, const std::string& given, std::string_view where,
                     RuleSetFormat& out) {
  if (given == "source") out = RuleSetFormat::source;
  else if (given == "binary") out = RuleSetFormat::binary;
  else if (!given.empty()) return r.fail("unknown rule-set format: " + given);
  else {
    where = where.substr(0, where.find_first_of("?#"));
    if (endsWith(where, ".json")) out = RuleSetFormat::source;
    else if (endsWith(where, ".srs")) out = RuleSetFormat::binary;
    else return r.fail("missing format");
  }
  return {};
}

}  // namespace

Status readRuleWith(Reader& r, const Value& v, RulePlace place, Rule& out,
                    std::vector<Field> extra) {
  if (auto s = expectObject(r, v); !s) return s;
  auto kind = readKind(r, v, "type");
  if (!kind) return kind.error();
  if (*kind == "logical") return readLogical(r, v, place, out, std::move(extra));
  if (!kind->empty() && *kind != "default") return r.fail("unknown rule type: " + *kind);
  out.kind = RuleKind::match;
  auto fields = matchFields(r, place, out.match, out.invert);
  fields.push_back(knownKey(r, "type"));
  append(fields, std::move(extra));
  return readObject(r, v, fields);
}

Status readRule(Reader& r, const Value& v, RulePlace place, Rule& out) {
  return readRuleWith(r, v, place, out, {});
}

Status readRuleSet(Reader& r, const Value& v, RuleSet& out) {
  if (auto s = expectObject(r, v); !s) return s;
  auto kind = readKind(r, v, "type");
  if (!kind) return kind.error();
  out.type = kind->empty() ? "inline" : *kind;
  std::vector<Field> fields{knownKey(r, "type"), key(r, "tag", out.tag)};
  std::string format;
  if (out.type == "inline") {
    auto& s = out.settings.emplace<InlineRuleSet>();
    fields.push_back(Field{"rules", [&r, &s](const Value& value) {
                             s.rules.clear();
                             return readArray(r, value, [&](const Value& item, size_t) -> Status {
                               Rule rule;
                               if (auto st = readRule(r, item, RulePlace::headless, rule); !st)
                                 return st;
                               s.rules.push_back(std::move(rule));
                               return {};
                             });
                           }});
  } else if (out.type == "local") {
    auto& s = out.settings.emplace<LocalRuleSet>();
    append(fields, {key(r, "format", format), key(r, "path", s.path)});
  } else if (out.type == "remote") {
    auto& s = out.settings.emplace<RemoteRuleSet>();
    append(fields, {key(r, "format", format), key(r, "url", s.url),
                    key(r, "download_detour", s.download_detour),
                    key(r, "update_interval", s.update_interval)});
  } else {
    return r.fail("unknown rule-set type: " + out.type);
  }
  if (auto s = readObject(r, v, fields); !s) return s;
  if (out.tag.empty()) return r.fail("missing tag");
  if (auto* local = std::get_if<LocalRuleSet>(&out.settings)) {
    if (local->path.empty()) return r.fail("missing path");
    return ruleSetFormat(r, format, local->path, local->format);
  }
  if (auto* remote = std::get_if<RemoteRuleSet>(&out.settings)) {
    if (remote->url.empty()) return r.fail("missing url");
    return ruleSetFormat(r, format, remote->url, remote->format);
  }
  return {};
}

}  // namespace corvane::engine::options
