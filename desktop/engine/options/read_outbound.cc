/*
 * Reads one outbound object: readOutbound reads "type", emplaces the matching settings variant and
 * starts a field list with type and tag, then extends that list per kind and reads the object in
 * one pass. The vless and hysteria2 readers add the dial fields and their own keys, then check the
 * values they require after reading. selector and urltest share readGroup, which adds the
 * outbounds list and rejects an empty one. A successfully read outbound without a tag is given its
 * index as its tag.
 */
#include "common/quote.h"
#include "engine/options/read.h"
#include "engine/options/support.h"

namespace corvane::engine::options {
namespace {

// Maps one hex character to 0–15, e.g. 'B' to 11, and anything else to -1.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 8-4-4-4-12 hex digits, optionally in braces or after "urn:uuid:", or 32
// bare hex digits.
bool parseUuid(std::string_view s, std::array<uint8_t, 16>& out) {
  // 38 is the 36-character dashed form plus two braces, 45 is the 9-character prefix plus 36; any
  // string of another shape is left unchanged and judged by its length below.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  else if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
  // The dashed form is chosen by length alone, so a 36-character string with dashes in the wrong
  // places fails at the dash check.
  bool dashed = s.size() == 36;
  if (!dashed && s.size() != 32) return false;
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    // The dashes sit after groups of 8, 4, 4 and 4 digits: 8, 8+1+4=13, 18 and 23, leaving the
    // last 12 digits at positions 24 to 35.
    if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return false;
      i++;
      continue;
    }
    // The low digit is read only if a next character exists, so a trailing lone digit gets -1 and
    // fails.
    int hi = hexDigit(s[i]), lo = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
    if (hi < 0 || lo < 0) return false;
    // Two hex digits form one byte, e.g. "3f" gives 3<<4 | 15 = 63.
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return n == 16;
}

// "tcp", "udp", a list of them, or "" for both.
Field bindNetworks(Reader& r, std::vector<Network>& out) {
  return Field{"network", [&r, &out](const Value& v) -> Status {
                 // Only an empty string takes this path; a non-empty string or a list goes to
                 // readListable.
                 if (v.kind == Value::Kind::string && v.text.empty()) {
                   out.clear();
                   return {};
                 }
                 return readListable(r, v, out);
               }};
}

Field bindSub(Reader& r, std::string_view name, TlsOptions& tls) {
  return Field{name, [&r, &tls](const Value& v) { return readTls(r, v, tls); }};
}

// fields arrives by value already holding the type and tag entries; the dial fields and vless keys
// are appended so the object is read in a single pass.
Status readVless(Reader& r, const Value& v, std::vector<Field> fields, VlessOutbound& o) {
  // An optional tells an absent key apart from an empty string, since these select different
  // encodings below.
  std::optional<std::string> encoding;
  append(fields, dialFields(r, o.dial));
  append(fields,
         {key(r, "server", o.server), key(r, "server_port", o.server_port), key(r, "uuid", o.uuid),
          key(r, "flow", o.flow), bindNetworks(r, o.network), bindSub(r, "tls", o.tls),
          Field{"packet_encoding",
                [&r, &encoding](const Value& value) -> Status {
                  std::string s;
                  if (auto st = read(r, value, s); !st) return st;
                  encoding = std::move(s);
                  return {};
                }},
          Field{"multiplex",
                [&r, &o](const Value& value) { return readMultiplex(r, value, o.multiplex); }},
          Field{"transport",
                [&r, &o](const Value& value) { return readTransport(r, value, o.transport); }}});
  if (auto s = readObject(r, v, fields); !s) return s;
  // Absent packet_encoding selects xudp, an empty string selects none, and any unlisted name
  // fails.
  if (!encoding) o.packet_encoding = PacketEncoding::xudp;
  else if (encoding->empty()) o.packet_encoding = PacketEncoding::none;
  else if (*encoding == "packetaddr") o.packet_encoding = PacketEncoding::packetaddr;
  else if (*encoding == "xudp") o.packet_encoding = PacketEncoding::xudp;
  else return r.fail("unknown packet encoding: " + *encoding);
  // Checked after reading, so an empty flow is accepted and any non-empty value must equal the one
  // listed.
  if (!o.flow.empty() && o.flow != "xtls-rprx-vision") return r.fail("unknown flow: " + o.flow);
  if (o.server.empty()) return r.fail("missing server address");
  if (o.server_port == 0) return r.fail("missing server port");
  // Any of the accepted UUID shapes passes; on failure, uuid_bytes may hold a partially written
  // prefix.
  if (!parseUuid(o.uuid, o.uuid_bytes)) return r.fail("invalid uuid: " + quote(o.uuid));
  return {};
}

Status readHysteria2(Reader& r, const Value& v, std::vector<Field> fields, Hysteria2Outbound& o) {
  append(fields, dialFields(r, o.dial));
  append(fields,
         {key(r, "server", o.server), key(r, "server_port", o.server_port),
          key(r, "server_ports", o.server_ports), key(r, "hop_interval", o.hop_interval),
          key(r, "up_mbps", o.up_mbps), key(r, "down_mbps", o.down_mbps),
          Field{"obfs",
                [&r, &o](const Value& value) -> Status {
                  // obfs is read as a nested object into o.obfs, then checked: its type must be
                  // empty or "salamander", and a set type needs a password.
                  auto s = readObject(r, value, {key(r, "type", o.obfs.type),
                                                 key(r, "password", o.obfs.password)});
                  if (!s) return s;
                  if (!o.obfs.type.empty() && o.obfs.type != "salamander")
                    return r.fail("unknown obfs type: " + o.obfs.type);
                  if (!o.obfs.type.empty() && o.obfs.password.empty())
                    return r.fail("missing obfs password");
                  return {};
                }},
          key(r, "password", o.password), bindNetworks(r, o.network), bindSub(r, "tls", o.tls),
          key(r, "brutal_debug", o.brutal_debug)});
  if (auto s = readObject(r, v, fields); !s) return s;
  // TLS is checked first, so a config lacking both TLS and a server reports only the TLS error.
  if (!o.tls.enabled) return r.fail("TLS required");
  if (o.server.empty()) return r.fail("missing server address");
  // A zero server_port is accepted when server_ports is non-empty.
  if (o.server_port == 0 && o.server_ports.empty()) return r.fail("missing server port");
  return {};
}

Status readGroup(Reader& r, const Value& v, std::vector<Field> fields,
                 std::vector<std::string>& members) {
  append(fields, {Field{"outbounds", [&r, &members](const Value& value) {
                          return readStrictList(r, value, members);
                        }}});
  if (auto s = readObject(r, v, fields); !s) return s;
  // Checked after reading, so both an absent outbounds key and an empty list fail with "missing
  // tags".
  if (members.empty()) return r.fail("missing tags");
  return {};
}

}  // namespace

Status readOutbound(Reader& r, const Value& v, size_t index, OutboundOptions& out) {
  if (auto s = expectObject(r, v); !s) return s;
  auto kind = readKind(r, v, "type");
  if (!kind) return kind.error();
  out.type = *kind;
  // Every kind starts from these two entries, so type and tag are accepted for all outbound kinds.
  std::vector<Field> fields{knownKey(r, "type"), key(r, "tag", out.tag)};
  Status s;
  if (out.type == "direct") {
    auto& d = out.settings.emplace<DirectOutbound>();
    append(fields, dialFields(r, d.dial));
    append(fields, {key(r, "override_address", d.override_address),
                    key(r, "override_port", d.override_port)});
    s = readObject(r, v, fields);
  } else if (out.type == "block") {
    out.settings.emplace<BlockOutbound>();
    s = readObject(r, v, fields);
  } else if (out.type == "selector") {
    auto& g = out.settings.emplace<SelectorOutbound>();
    append(fields, {key(r, "default", g.default_outbound),
                    key(r, "interrupt_exist_connections", g.interrupt_exist_connections)});
    // The field list is moved in because readGroup appends its outbounds entry and reads the whole
    // object itself.
    s = readGroup(r, v, std::move(fields), g.outbounds);
  } else if (out.type == "urltest") {
    auto& g = out.settings.emplace<UrlTestOutbound>();
    append(fields, {key(r, "url", g.url), key(r, "interval", g.interval),
                    key(r, "tolerance", g.tolerance), key(r, "idle_timeout", g.idle_timeout),
                    key(r, "interrupt_exist_connections", g.interrupt_exist_connections)});
    s = readGroup(r, v, std::move(fields), g.outbounds);
  } else if (out.type == "vless") {
    s = readVless(r, v, std::move(fields), out.settings.emplace<VlessOutbound>());
  } else if (out.type == "hysteria2") {
    s = readHysteria2(r, v, std::move(fields), out.settings.emplace<Hysteria2Outbound>());
  } else if (out.type.empty()) {
    // An empty type returns before any other key of the object is read.
    return r.fail("missing outbound type");
  } else if (isUnreadKind("outbound", out.type)) {
    PathScope at(r, "type");
    return r.fail(unsupported("outbound type " + quote(out.type)));
  } else {
    return r.fail("unknown outbound type: " + out.type);
  }
  if (!s) return s;
  // The default tag is the outbound's index as text, e.g. index 2 gives "2"; it is set only when
  // reading succeeded.
  if (out.tag.empty()) out.tag = std::to_string(index);
  return {};
}

}  // namespace corvane::engine::options
