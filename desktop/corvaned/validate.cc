#include "corvaned/validate.h"

#include <arpa/inet.h>

#include <set>
#include <vector>
#include <string>

#include "common/json.h"
#include "common/quote.h"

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

// The top-level members the check reads, pointing into the parsed
// document; the rest belongs to the engine. Nothing is copied, so a deeply
// nested document costs no recursion. A null list element stays null and
// reads as an object without keys.
struct Document {
  std::vector<const Json*> inbounds, outbounds;
  size_t endpoints = 0, services = 0;
  const Json* experimental = nullptr;
};

Error shapeError(std::string_view key, std::string_view want, const Json& got) {
  return Error{"json: cannot unmarshal " + std::string(typeName(got)) + " into field \"" +
               std::string(key) + "\" of type " + std::string(want)};
}

Status objectList(const Json& doc, std::string_view key, std::vector<const Json*>& out) {
  const Json* v = findMember(doc, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return shapeError(key, "list of objects", *v);
  for (const Json& e : *v) {
    if (!e.is_null() && !e.is_object()) return shapeError(key, "list of objects", e);
    out.push_back(&e);
  }
  return {};
}

Status listLength(const Json& doc, std::string_view key, size_t& out) {
  const Json* v = findMember(doc, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return shapeError(key, "list", *v);
  out = v->size();
  return {};
}

Status decode(const Json& parsed, Document& d) {
  if (parsed.is_null()) return {};
  if (!parsed.is_object())
    return Error{"json: cannot unmarshal " + std::string(typeName(parsed)) + " into object"};
  if (auto s = objectList(parsed, "inbounds", d.inbounds); !s) return s;
  if (auto s = objectList(parsed, "outbounds", d.outbounds); !s) return s;
  if (auto s = listLength(parsed, "endpoints", d.endpoints); !s) return s;
  if (auto s = listLength(parsed, "services", d.services); !s) return s;
  if (const Json* e = findMember(parsed, "experimental"); e && !e->is_null()) {
    if (!e->is_object()) return shapeError("experimental", "object", *e);
    d.experimental = e;
  }
  return {};
}

// The exact-case member key of obj, last one winning, or null.
const Json* exactMember(const Json* obj, std::string_view key) {
  const Json* found = nullptr;
  if (!obj) return found;
  for (auto it = obj->begin(); it != obj->end(); ++it)
    if (it.key() == key) found = &it.value();
  return found;
}

std::string typeOf(const Json* entry) {
  const Json* t = exactMember(entry, "type");
  return t && t->is_string() ? t->get<std::string>() : std::string();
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

Status checkClashApi(const Json* experimental) {
  const Json* api = exactMember(experimental, "clash_api");
  if (!api || !api->is_object() || api->empty()) return {};
  const Json* ctl = exactMember(api, "external_controller");
  std::string controller = ctl && ctl->is_string() ? ctl->get<std::string>() : "";
  if (controller.empty() || isLoopbackAddrPort(controller)) return {};
  return Error{"clash_api must be loopback-only"};
}

}  // namespace

Status validateConfig(std::string_view document) {
  if (document.empty()) return Error{"empty config"};
  if (document.size() > kMaxConfigBytes)
    return Error{"config too large (" + std::to_string(document.size()) + " bytes)"};
  auto parsed = parseJson(document);
  if (!parsed) return wrap("invalid JSON", parsed.error());
  Document doc;
  if (auto s = decode(*parsed, doc); !s) return wrap("invalid JSON", s.error());
  if (doc.inbounds.empty()) return Error{"config has no inbounds"};
  for (const Json* in : doc.inbounds) {
    std::string type = typeOf(in);
    if (!allowedInbounds().contains(type))
      return Error{"inbound type " + quote(type) + " is not allowed"};
  }
  if (doc.outbounds.empty()) return Error{"config has no outbounds"};
  for (const Json* out : doc.outbounds) {
    std::string type = typeOf(out);
    if (!allowedOutbounds().contains(type))
      return Error{"outbound type " + quote(type) + " is not allowed"};
  }
  if (doc.endpoints != 0 || doc.services != 0)
    return Error{"endpoints/services are not allowed"};
  if (auto s = checkClashApi(doc.experimental); !s) return s;
  if (exactMember(doc.experimental, "v2ray_api")) return Error{"v2ray_api is not allowed"};
  return {};
}

}  // namespace corvane
