/*
 * Turns parsed option values into route, DNS and headless rules and into rule-set definitions. One
 * table of match keys records which of the three places allows each key and how its value is
 * stored, and per-place field tables are built from it once and passed to the object reader. A
 * rule's "type" is read first to choose between a logical rule, which nests further rules read at
 * the same place, and a plain match rule. Rule sets choose their settings alternative from "type"
 * before reading, then check required fields and settle the file format.
 */
#include <array>
#include <charconv>

#include "engine/options/read.h"

namespace corvane::engine::options {
namespace {

// Where a match key is allowed.
constexpr unsigned kRoute = 1, kDns = 2, kHeadless = 4, kAll = kRoute | kDns | kHeadless;

// Maps a place to its bit in the where masks. A value outside the three named places yields 0,
// which no key's mask contains.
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
// Searched in order by readQueryType, which compares each name exactly with ==, so "aaaa" does not
// match "AAAA".
constexpr std::array<QueryTypeName, 18> kQueryTypes = {{
    {"A", 1}, {"NS", 2}, {"CNAME", 5}, {"SOA", 6}, {"PTR", 12}, {"MX", 15},
    {"TXT", 16}, {"AAAA", 28}, {"SRV", 33}, {"NAPTR", 35}, {"DS", 43}, {"RRSIG", 46},
    {"NSEC", 47}, {"DNSKEY", 48}, {"SVCB", 64}, {"HTTPS", 65}, {"ANY", 255}, {"CAA", 257},
}};

// A number is stored as it is, so any code from 0 to 65535 passes, listed or not. A string must be
// one of the names in kQueryTypes, e.g. "AAAA" gives 28; any other string fails.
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

// Accepts one value or an array of values, and nulls inside an array are skipped. Results are
// collected in a local vector, so out is left unchanged when any item fails.
Status readQueryTypes(Reader& r, const Value& v, std::vector<uint16_t>& out) {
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
}

// Prefixes or bare addresses (a bare address matches itself only).
Status readCidrs(Reader& r, const Value& v, std::vector<AddressPrefix>& out) {
  // Each item goes through the std::optional<AddressPrefix> overload of read, which passes true to
  // parseAddressPrefix where the plain AddressPrefix overload passes false.
  std::vector<std::optional<AddressPrefix>> items;
  if (auto s = readListable(r, v, items); !s) return s;
  // out is cleared only after the whole list has been read, so a failure keeps its earlier
  // contents.
  out.clear();
  for (auto& p : items) out.push_back(std::move(*p));
  return {};
}

// Every match key, where it is allowed, and how it is read.
struct MatchKey {
  std::string_view name;
  // Bitmask of kRoute, kDns and kHeadless. A key enters a place's table only when that place's bit
  // is set.
  unsigned where;
  // The captureless lambdas in matchKeys convert to this plain function pointer, and each writes
  // one member of the target rule.
  Status (*read)(Reader& r, const Value& v, Rule& target);
};

// The value must first fit in uint8_t, so 300 fails there; after that only 4 and 6 are kept.
Status readIpVersion(Reader& r, const Value& v, uint8_t& out) {
  if (auto s = read(r, v, out); !s) return s;
  if (out != 4 && out != 6) return r.fail("invalid ip version: " + std::to_string(out));
  return {};
}

// Built on first use and shared. The order here is the order of fields in each derived per-place
// table.
const std::vector<MatchKey>& matchKeys() {
  static const std::vector<MatchKey> keys = {
      {"inbound", kRoute | kDns,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.inbound); }},
      {"ip_version", kRoute | kDns,
       [](Reader& r, const Value& v, Rule& t) { return readIpVersion(r, v, t.match.ip_version); }},
      {"query_type", kDns | kHeadless,
       [](Reader& r, const Value& v, Rule& t) { return readQueryTypes(r, v, t.match.query_type); }},
      {"network", kAll,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.network); }},
      {"protocol", kRoute | kDns,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.protocol); }},
      {"client", kRoute | kDns,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.client); }},
      {"domain", kAll,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.domain); }},
      {"domain_suffix", kAll,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.domain_suffix); }},
      {"domain_keyword", kAll,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.domain_keyword); }},
      {"domain_regex", kAll,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.domain_regex); }},
      {"ip_cidr", kAll,
       [](Reader& r, const Value& v, Rule& t) { return readCidrs(r, v, t.match.ip_cidr); }},
      {"ip_is_private", kRoute | kDns,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.ip_is_private); }},
      {"source_ip_cidr", kAll,
       [](Reader& r, const Value& v, Rule& t) { return readCidrs(r, v, t.match.source_ip_cidr); }},
      {"source_ip_is_private", kRoute | kDns,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.source_ip_is_private); }},
      {"port", kAll, [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.port); }},
      {"port_range", kAll,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.port_range); }},
      {"source_port", kAll,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.source_port); }},
      {"source_port_range", kAll,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.source_port_range); }},
      {"rule_set", kRoute | kDns,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.rule_set); }},
      {"rule_set_ip_cidr_match_source", kRoute | kDns,
       [](Reader& r, const Value& v, Rule& t) {
         return read(r, v, t.match.rule_set_ip_cidr_match_source);
       }},
      {"rule_set_ipcidr_match_source", kRoute | kDns,
       [](Reader& r, const Value& v, Rule& t) -> Status {
         // The older spelling writes the same field as rule_set_ip_cidr_match_source, and its note
         // is recorded only after a successful read. Reader::deprecated keeps one copy of each
         // note, however many rules use the key.
         if (auto s = read(r, v, t.match.rule_set_ip_cidr_match_source); !s) return s;
         r.deprecated("rule_set_ipcidr_match_source", "1.10");
         return {};
       }},
      {"rule_set_ip_cidr_accept_empty", kDns,
       [](Reader& r, const Value& v, Rule& t) {
         return read(r, v, t.match.rule_set_ip_cidr_accept_empty);
       }},
      {"ip_accept_any", kDns,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.ip_accept_any); }},
      {"outbound", kDns,
       [](Reader& r, const Value& v, Rule& t) -> Status {
         // The deprecation note is added only when at least one outbound is given, so an empty
         // list passes with no note.
         if (auto s = readListable(r, v, t.match.outbound); !s) return s;
         if (!t.match.outbound.empty()) r.deprecated("DNS rule item outbound", "1.12");
         return {};
       }},
      {"clash_mode", kRoute | kDns,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.clash_mode); }},
      {"process_name", kAll,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.process_name); }},
      {"process_path", kAll,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.process_path); }},
      {"process_path_regex", kAll,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.process_path_regex); }},
      {"user", kRoute | kDns,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.user); }},
      {"user_id", kRoute | kDns,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.user_id); }},
      {"auth_user", kRoute | kDns,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.auth_user); }},
      {"package_name", kAll,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.package_name); }},
      {"network_type", kAll,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.network_type); }},
      {"network_is_expensive", kAll,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.network_is_expensive); }},
      {"network_is_constrained", kAll,
       [](Reader& r, const Value& v, Rule& t) {
         return read(r, v, t.match.network_is_constrained);
       }},
      {"wifi_ssid", kAll,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.wifi_ssid); }},
      {"wifi_bssid", kAll,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.wifi_bssid); }},
      {"geosite", kRoute | kDns,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.geosite); }},
      {"geoip", kRoute | kDns,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.geoip); }},
      {"source_geoip", kRoute | kDns,
       [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.match.source_geoip); }},
      {"invert", kAll, [](Reader& r, const Value& v, Rule& t) { return read(r, v, t.invert); }},
  };
  return keys;
}

// The match keys a rule accepts at place, built once.
const std::vector<TableField<Rule>>& matchTable(RulePlace place) {
  // The lambda runs once, on the first call, and fills all three tables together. Each table is
  // indexed by the place's numeric value.
  static const auto tables = [] {
    std::array<std::vector<TableField<Rule>>, 3> t;
    for (RulePlace p : {RulePlace::route, RulePlace::dns, RulePlace::headless})
      for (const auto& k : matchKeys())
        if (k.where & placeBit(p)) t[static_cast<size_t>(p)].push_back({k.name, k.read});
    return t;
  }();
  return tables[static_cast<size_t>(place)];
}

// mode and a non-empty rules array are required, invert is optional, and extra lets the caller
// accept more keys. Nested rules go back through readRule at the same place, so a logical rule may
// hold further logical rules, and each inner key is checked against that place's table.
Status readLogical(Reader& r, const Value& v, RulePlace place, Rule& out,
                   std::vector<Field> extra) {
  out.kind = RuleKind::logical;
  std::string mode;
  std::vector<Field> fields{
      knownKey(r, "type"), key(r, "mode", mode),
      Field{"rules",
            [&r, &out, place](const Value& value) -> Status {
              // Inner rules are collected locally and moved in only after every item reads, so a
              // failing item leaves out.rules as it was.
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
  // Mode is checked after the whole object is read, because keys may come in any order. An absent
  // mode stays empty and is reported as missing rather than unknown.
  if (mode == "and") out.mode = LogicalMode::and_;
  else if (mode == "or") out.mode = LogicalMode::or_;
  else if (mode.empty()) return r.fail("missing logical rule mode");
  else return r.fail("unknown logical mode: " + mode);
  // Fails unless the rules key supplied at least one rule. An empty array gets here with no rules.
  if (out.rules.empty()) return r.fail("missing logical rules");
  return {};
}

// A suffix longer than s gives false before substr is reached, so no out-of-range substring is
// taken.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "source"/"binary", or inferred from the file name at the end of where.
Status ruleSetFormat(Reader& r, const std::string& given, std::string_view where,
                     RuleSetFormat& out) {
  // An explicit format is matched exactly and takes precedence. Any other non-empty value fails,
  // even when the file name would imply a format.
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

// Reads one rule at place, with extra adding keys the caller accepts beside the match keys. A type
// of "logical" goes to readLogical with extra, an empty type or "default" gives a match rule, and
// any other type fails.
Status readRuleWith(Reader& r, const Value& v, RulePlace place, Rule& out,
                    std::vector<Field> extra) {
  if (auto s = expectObject(r, v); !s) return s;
  auto kind = readKind(r, v, "type");
  if (!kind) return kind.error();
  if (*kind == "logical") return readLogical(r, v, place, out, std::move(extra));
  if (!kind->empty() && *kind != "default") return r.fail("unknown rule type: " + *kind);
  out.kind = RuleKind::match;
  // type was already read by readKind. It is listed as a known key only so the object reader does
  // not treat it as unknown.
  extra.push_back(knownKey(r, "type"));
  // The match table for place is passed alongside extra, so a key not allowed at this place, such
  // as query_type in a route rule, is in neither list.
  return readObject(r, v, matchTable(place), out, extra);
}

// readLogical calls this for nested rules, so they get no extra keys.
Status readRule(Reader& r, const Value& v, RulePlace place, Rule& out) {
  return readRuleWith(r, v, place, out, {});
}

Status readRuleSet(Reader& r, const Value& v, RuleSet& out) {
  if (auto s = expectObject(r, v); !s) return s;
  auto kind = readKind(r, v, "type");
  if (!kind) return kind.error();
  // An absent or empty type means inline.
  out.type = kind->empty() ? "inline" : *kind;
  std::vector<Field> fields{knownKey(r, "type"), key(r, "tag", out.tag)};
  std::string format;
  if (out.type == "inline") {
    // Each settings alternative is emplaced before reading because the fields below hold
    // references into it. Emplacing again after this would leave those references dangling.
    auto& s = out.settings.emplace<InlineRuleSet>();
    // Inline rules are read at the headless place, so only keys masked kHeadless are accepted. The
    // list is cleared first and then filled rule by rule, so a failure partway through leaves the
    // rules already read.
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
    // format goes into a local string because it is resolved only after the whole object is read.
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
  // tag is required for every type. It is checked after reading so key order does not matter.
  if (out.tag.empty()) return r.fail("missing tag");
  if (auto* local = std::get_if<LocalRuleSet>(&out.settings)) {
    if (local->path.empty()) return r.fail("missing path");
    // When format is not given it is inferred from path, e.g. a path ending in .json gives source.
    return ruleSetFormat(r, format, local->path, local->format);
  }
  if (auto* remote = std::get_if<RemoteRuleSet>(&out.settings)) {
    if (remote->url.empty()) return r.fail("missing url");
    return ruleSetFormat(r, format, remote->url, remote->format);
  }
  return {};
}

}  // namespace corvane::engine::options
