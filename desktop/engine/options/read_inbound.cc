/*
 * Reads an inbound object: readInbound reads "type" first, and only the tun kind is parsed
 * further; an empty kind, a known-but-unread kind and any other kind each fail with their own
 * message. readTun builds a single field table covering the current keys, the deprecated
 * per-family address lists, which are read into locals, and legacy keys that also raise
 * deprecation notices. Only after the whole object has read successfully are the local lists
 * appended to their current fields and the interface include/exclude conflict checked.
 */
#include "common/quote.h"
#include "engine/options/read.h"
#include "engine/options/support.h"

namespace corvane::engine::options {
namespace {

// Reads a deprecated prefix list, later appended to its current field.
Field deprecatedList(Reader& r, std::string_view name, std::vector<AddressPrefix>& out,
                     std::string_view feature) {
  // The notice depends on the list's contents, not on the key's presence, so "inet4_address": []
  // is read without any deprecation report.
  return Field{name, [&r, &out, feature](const Value& v) -> Status {
                 if (auto s = readListable(r, v, out); !s) return s;
                 if (!out.empty()) r.deprecated(feature, "1.10");
                 return {};
               }};
}

void appendAll(std::vector<AddressPrefix>& to,
               std::initializer_list<std::vector<AddressPrefix>*> from) {
  // Entries are appended in the order the lists are given, after whatever the current field
  // already holds, e.g. address ends up as its own entries, then the inet4 ones, then the inet6
  // ones.
  for (auto* list : from) to.insert(to.end(), list->begin(), list->end());
}

Status readStack(Reader& r, const Value& v, std::optional<TunStack>& out) {
  std::string s;
  if (auto st = read(r, v, s); !st) return st;
  // An empty string unsets the stack instead of failing; any other name not listed fails and
  // quotes it, e.g. "foo" gives "unknown stack: foo".
  if (s.empty()) out.reset();
  else if (s == "system") out = TunStack::system;
  else if (s == "gvisor") out = TunStack::gvisor;
  else if (s == "mixed") out = TunStack::mixed;
  else return r.fail("unknown stack: " + s);
  return {};
}

// Notes a deprecated legacy inbound field when it is set to anything but its default.
template <class T>
Field legacy(Reader& r, std::string_view name, T& out) {
  return Field{name, [&r, &out, name](const Value& v) -> Status {
                 if (auto s = read(r, v, out); !s) return s;
                 // Compares with a value-initialised T (false, 0, empty string), so "sniff": false
                 // reads silently while true raises a notice naming the key, e.g. "legacy inbound
                 // fields (sniff)". T must support !=.
                 if (out != T{}) r.deprecated("legacy inbound fields (" + std::string(name) + ")",
                                              "1.11");
                 return {};
               }};
}

Status readTun(Reader& r, const Value& v, Inbound& in) {
  // tag is written to the Inbound itself, while every tun-specific key goes through this
  // reference.
  TunInbound& t = in.tun;
  // Deprecated lists are appended to the current ones whatever the key order.
  std::vector<AddressPrefix> address4, address6, route4, route6, exclude4, exclude6;
  // The deprecatedList fields capture the six local vectors above by reference, so this table is
  // only usable within this call.
  std::vector<Field> fields{
      knownKey(r, "type"),
      key(r, "tag", in.tag),
      key(r, "interface_name", t.interface_name),
      key(r, "address", t.address),
      deprecatedList(r, "inet4_address", address4, "tun inet4_address/inet6_address"),
      deprecatedList(r, "inet6_address", address6, "tun inet4_address/inet6_address"),
      key(r, "mtu", t.mtu),
      key(r, "auto_route", t.auto_route),
      key(r, "iproute2_table_index", t.iproute2_table_index),
      key(r, "iproute2_rule_index", t.iproute2_rule_index),
      key(r, "strict_route", t.strict_route),
      key(r, "route_address", t.route_address),
      key(r, "route_exclude_address", t.route_exclude_address),
      deprecatedList(r, "inet4_route_address", route4, "tun inet4/inet6_route_address"),
      deprecatedList(r, "inet6_route_address", route6, "tun inet4/inet6_route_address"),
      deprecatedList(r, "inet4_route_exclude_address", exclude4,
                     "tun inet4/inet6_route_exclude_address"),
      deprecatedList(r, "inet6_route_exclude_address", exclude6,
                     "tun inet4/inet6_route_exclude_address"),
      key(r, "route_address_set", t.route_address_set),
      key(r, "route_exclude_address_set", t.route_exclude_address_set),
      key(r, "auto_redirect", t.auto_redirect),
      markKey(r, "auto_redirect_input_mark", t.auto_redirect_input_mark),
      markKey(r, "auto_redirect_output_mark", t.auto_redirect_output_mark),
      key(r, "auto_redirect_iproute2_fallback_rule_index",
          t.auto_redirect_iproute2_fallback_rule_index),
      key(r, "include_interface", t.include_interface),
      key(r, "exclude_interface", t.exclude_interface),
      key(r, "include_uid", t.include_uid),
      key(r, "exclude_uid", t.exclude_uid),
      key(r, "include_uid_range", t.include_uid_range),
      key(r, "exclude_uid_range", t.exclude_uid_range),
      key(r, "endpoint_independent_nat", t.endpoint_independent_nat),
      Field{
          "udp_timeout",
          [&r, &t](const Value& value) { return readSecondsOrDuration(r, value, t.udp_timeout); }},
      Field{"stack", [&r, &t](const Value& value) { return readStack(r, value, t.stack); }},
      Field{"gso",
            [&r, &t](const Value& value) -> Status {
              if (auto s = read(r, value, t.gso); !s) return s;
              // Only a true gso is reported; false reads silently.
              if (t.gso) r.deprecated("tun gso", "1.11");
              return {};
            }},
      legacy(r, "sniff", t.sniff),
      legacy(r, "sniff_override_destination", t.sniff_override_destination),
      Field{"sniff_timeout",
            [&r, &t](const Value& value) -> Status {
              if (auto s = read(r, value, t.sniff_timeout); !s) return s;
              // Unlike the legacy() keys, sniff_timeout is reported whatever value it holds,
              // including a default one.
              r.deprecated("legacy inbound fields (sniff_timeout)", "1.11");
              return {};
            }},
      legacy(r, "domain_strategy", t.domain_strategy),
      legacy(r, "udp_disable_domain_unmapping", t.udp_disable_domain_unmapping),
      legacy(r, "detour", t.detour),
      key(r, "include_android_user", t.include_android_user),
      key(r, "include_package", t.include_package),
      key(r, "exclude_package", t.exclude_package),
      key(r, "loopback_address", t.loopback_address),
      Field{"platform",
            [&r, &t](const Value& value) -> Status {
              if (auto s = expectObject(r, value); !s) return s;
              // The platform object's members are not read; only the presence of an object is
              // recorded.
              t.platform_set = true;
              return {};
            }},
  };
  // On failure this returns before any appending, leaving t with whatever the fields had already
  // read.
  if (auto s = readObject(r, v, fields); !s) return s;
  appendAll(t.address, {&address4, &address6});
  appendAll(t.route_address, {&route4, &route6});
  appendAll(t.route_exclude_address, {&exclude4, &exclude6});
  // Checked on the merged result, so two non-empty lists fail regardless of the order in which
  // their keys appeared.
  if (!t.include_interface.empty() && !t.exclude_interface.empty())
    return r.fail("`include_interface` and `exclude_interface` can not be set at the same time");
  return {};
}

}  // namespace

Status readInbound(Reader& r, const Value& v, Inbound& out) {
  if (auto s = expectObject(r, v); !s) return s;
  auto kind = readKind(r, v, "type");
  if (!kind) return kind.error();
  out.type = *kind;
  // readTun reads the whole object again, and its knownKey entry accepts the type key that was
  // already consumed here.
  if (out.type == "tun") return readTun(r, v, out);
  // Reached only by non-tun kinds, so an empty type fails here rather than in readTun.
  if (out.type.empty()) return r.fail("missing inbound type");
  if (isUnreadKind("inbound", out.type)) {
    // PathScope is held while this failure is raised, so unlike the other type errors this one is
    // raised with "type" added to the reader's path.
    PathScope at(r, "type");
    return r.fail(unsupported("inbound type " + quote(out.type)));
  }
  return r.fail("unknown inbound type: " + out.type);
}

}  // namespace corvane::engine::options
