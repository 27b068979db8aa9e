#include "corvaned/validate.h"

#include <arpa/inet.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/quote.h"
#include "common/text.h"
#include "engine/options/file_names.h"
#include "engine/options/parse.h"
#include "engine/options/reader.h"

namespace corvane {
namespace {

const std::set<std::string, std::less<>>& allowedInbounds() {
  static const std::set<std::string, std::less<>> kinds{"tun"};
  return kinds;
}

const std::set<std::string, std::less<>>& allowedOutbounds() {
  static const std::set<std::string, std::less<>> kinds{"vless",  "hysteria2", "direct",
                                                        "block", "selector",  "urltest"};
  return kinds;
}

using engine::options::Value;

// A member as the engine's reader takes it (engine::options::valueOf).
const Value* memberOf(const Value* obj, std::string_view key) {
  if (!obj || obj->kind != Value::Kind::object) return nullptr;
  return engine::options::valueOf(*obj, key);
}

// Whether obj has key in any spelling, with any value, null included.
bool hasMember(const Value* obj, std::string_view key) {
  if (!obj || obj->kind != Value::Kind::object) return false;
  for (const auto& m : obj->members)
    if (equalFold(m.key, key)) return true;
  return false;
}

// The top-level members the check reads, pointing into the parsed
// document. A null list element stays null and reads as an object without
// keys.
struct Document {
  std::vector<const Value*> inbounds, outbounds;
  size_t endpoints = 0, services = 0;
  const Value* experimental = nullptr;
};

Error shapeError(std::string_view key, std::string_view want, const Value& got) {
  return Error{"json: cannot unmarshal " + std::string(engine::options::kindName(got)) +
               " into field \"" + std::string(key) + "\" of type " + std::string(want)};
}

Status objectList(const Value& doc, std::string_view key, std::vector<const Value*>& out) {
  const Value* v = memberOf(&doc, key);
  if (!v) return {};
  if (v->kind != Value::Kind::array) return shapeError(key, "list of objects", *v);
  for (const Value& e : v->items) {
    if (!e.isNull() && e.kind != Value::Kind::object) return shapeError(key, "list of objects", e);
    out.push_back(&e);
  }
  return {};
}

Status listLength(const Value& doc, std::string_view key, size_t& out) {
  const Value* v = memberOf(&doc, key);
  if (!v) return {};
  if (v->kind != Value::Kind::array) return shapeError(key, "list", *v);
  out = v->items.size();
  return {};
}

Status decode(const Value& parsed, Document& d) {
  if (parsed.isNull()) return {};
  if (parsed.kind != Value::Kind::object)
    return Error{"json: cannot unmarshal " + std::string(engine::options::kindName(parsed)) +
                 " into object"};
  if (auto s = objectList(parsed, "inbounds", d.inbounds); !s) return s;
  if (auto s = objectList(parsed, "outbounds", d.outbounds); !s) return s;
  if (auto s = listLength(parsed, "endpoints", d.endpoints); !s) return s;
  if (auto s = listLength(parsed, "services", d.services); !s) return s;
  if (const Value* e = memberOf(&parsed, "experimental")) {
    if (e->kind != Value::Kind::object) return shapeError("experimental", "object", *e);
    d.experimental = e;
  }
  return {};
}

// The kind as the engine dispatches on it: the last "type" in any spelling;
// missing, null or not a string reads as "".
std::string typeOf(const Value* entry) {
  if (!entry || entry->kind != Value::Kind::object) return {};
  const Value* found = engine::options::member(*entry, "type");
  return found && found->kind == Value::Kind::string ? found->text : std::string();
}

Status checkInbound(std::string_view type) {
  if (allowedInbounds().contains(type)) return {};
  return Error{"inbound type " + quote(type) + " is not allowed"};
}

Status checkOutbound(std::string_view type) {
  if (allowedOutbounds().contains(type)) return {};
  return Error{"outbound type " + quote(type) + " is not allowed"};
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// True when addr is an IP literal with a decimal port ("127.0.0.1:9090",
// "[::1]:9090") whose address is 127.0.0.0/8 or ::1.
bool isLoopbackAddrPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (!isDigits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535) return false;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr a6{};
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return false;
    return IN6_IS_ADDR_LOOPBACK(&a6);
  }
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

Status checkController(std::string_view controller) {
  if (controller.empty() || isLoopbackAddrPort(controller)) return {};
  return Error{"clash_api must be loopback-only"};
}

// The rules over the document's tree, in their order, each with its own
// message.
Status checkTree(const Value& root) {
  Document doc;
  if (auto s = decode(root, doc); !s) return wrap("invalid JSON", s.error());
  if (doc.inbounds.empty()) return Error{"config has no inbounds"};
  for (const Value* in : doc.inbounds)
    if (auto s = checkInbound(typeOf(in)); !s) return s;
  if (doc.outbounds.empty()) return Error{"config has no outbounds"};
  for (const Value* out : doc.outbounds)
    if (auto s = checkOutbound(typeOf(out)); !s) return s;
  if (doc.endpoints != 0 || doc.services != 0) return Error{"endpoints/services are not allowed"};
  const Value* api = memberOf(doc.experimental, "clash_api");
  if (api && api->kind == Value::Kind::object && !api->members.empty()) {
    const Value* ctl = memberOf(api, "external_controller");
    if (auto s = checkController(ctl && ctl->kind == Value::Kind::string ? ctl->text : "");
        !s)
      return s;
  }
  if (hasMember(doc.experimental, "v2ray_api")) return Error{"v2ray_api is not allowed"};
  return {};
}

Error pathRefused(std::string_view field, std::string_view path, const Error& why) {
  return Error{std::string(field) + " " + quote(path) + " is not allowed: " + why.text};
}

// The same rules over the options the engine will run, which can differ from
// the tree where a section is given twice (the engine merges some), and the
// files a document may name.
Status checkOptions(const engine::Options& o) {
  for (const auto& in : o.inbounds)
    if (auto s = checkInbound(in.type); !s) return s;
  for (const auto& out : o.outbounds)
    if (auto s = checkOutbound(out.type); !s) return s;
  if (o.endpoints != 0 || o.services != 0) return Error{"endpoints/services are not allowed"};
  if (const auto& api = o.experimental.clash_api) {
    if (auto s = checkController(api->external_controller); !s) return s;
    // Served by root on loopback, the interface steers every user's traffic:
    // only a client that holds the document's secret may use it.
    if (!api->external_controller.empty() && api->secret.empty())
      return Error{"clash_api must have a secret"};
  }
  if (o.experimental.v2ray_api) return Error{"v2ray_api is not allowed"};
  if (const auto& cache = o.experimental.cache_file; cache && !cache->path.empty())
    if (auto s = engine::checkCacheFileName(cache->path); !s)
      return pathRefused("experimental.cache_file.path", cache->path, s.error());
  for (size_t i = 0; i < o.route.rule_set.size(); i++) {
    const auto* local = std::get_if<engine::LocalRuleSet>(&o.route.rule_set[i].settings);
    if (!local) continue;
    if (auto s = engine::checkRuleSetFileName(local->path); !s)
      return pathRefused("route.rule_set[" + std::to_string(i) + "].path", local->path,
                         s.error());
  }
  for (const auto& [path, tls] : engine::tlsObjects(o))
    if (!tls->certificate_path.empty())
      if (auto s = engine::checkCertificateFileName(tls->certificate_path); !s)
        return pathRefused(path + ".certificate_path", tls->certificate_path, s.error());
  return {};
}

}  // namespace

Status validateConfig(std::string_view document) {
  if (document.empty()) return Error{"empty config"};
  if (document.size() > kMaxConfigBytes)
    return Error{"config too large (" + std::to_string(document.size()) + " bytes)"};
  auto root = engine::options::parseDocument(document);
  if (!root) return wrap("invalid JSON", root.error());
  if (auto s = checkTree(*root); !s) return s;
  std::vector<std::string> notes;
  auto options = engine::options::readOptions(*root, notes);
  // A document the engine cannot read never runs: the engine refuses it
  // itself, with its own message.
  if (!options) return {};
  return checkOptions(**options);
}

}  // namespace corvane
