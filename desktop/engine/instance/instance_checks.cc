/*
 * Validates options before an instance is built. Inbounds need unique non-empty tags, TUN
 * interface names that fit the kernel limit and valid address prefixes; outbound tags must be
 * unique with untagged ones named by index, and selector members and defaults, urltest members,
 * detours and route.final must name existing tags. Bind addresses must match their family, and
 * finally no group or detour chain may lead back to itself. Every check stops at the first error
 * and names its place, such as "outbounds[2]".
 */
#include "engine/instance/instance_checks.h"

#include <net/if.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace corvane::engine {
namespace {

// e.g. at("outbounds", 2) gives "outbounds[2]".
std::string at(const char* list, size_t i) { return std::string(list) + "[" + std::to_string(i) + "]"; }

// The tags an outbound uses: group members and its detour.
std::vector<std::string> references(const OutboundOptions& o) {
  // A group's members are returned before its dial options are looked at, so a group's detour
  // never counts here.
  if (auto* s = std::get_if<SelectorOutbound>(&o.settings)) return s->outbounds;
  if (auto* u = std::get_if<UrlTestOutbound>(&o.settings)) return u->outbounds;
  if (const DialOptions* d = dialOptions(o); d && !d->detour.empty()) return {d->detour};
  return {};
}

Status checkInbounds(const Options& options) {
  std::set<std::string> tags;
  for (size_t i = 0; i < options.inbounds.size(); ++i) {
    const Inbound& in = options.inbounds[i];
    // Empty tags are not checked, so several inbounds may have none.
    if (!in.tag.empty() && !tags.insert(in.tag).second) {
      return Error{at("inbounds", i) + ": duplicate inbound tag: " + in.tag};
    }
    if (in.type != "tun") continue;
    const TunInbound& tun = in.tun;
    // IFNAMSIZ counts the terminating null, so a name must be at most IFNAMSIZ - 1 characters;
    // with Linux's 16 that is 15.
    if (tun.interface_name.size() >= IFNAMSIZ) {
      return Error{at("inbounds", i) + ".interface_name: name too long: " + tun.interface_name};
    }
    if (tun.address.empty()) return Error{at("inbounds", i) + ".address: missing"};
    for (const auto& p : tun.address) {
      // e.g. an IPv4 prefix of length 33 is rejected.
      unsigned max = p.address.family == IpFamily::v4 ? 32 : 128;
      if (p.length > max) return Error{at("inbounds", i) + ".address: invalid prefix: " + p.text};
    }
  }
  return {};
}

Status checkBindAddresses(const std::string& path, const DialOptions& d) {
  if (d.inet4_bind_address && d.inet4_bind_address->family != IpFamily::v4) {
    return Error{path + ".inet4_bind_address: not an IPv4 address: " + d.inet4_bind_address->text};
  }
  if (d.inet6_bind_address && d.inet6_bind_address->family != IpFamily::v6) {
    return Error{path + ".inet6_bind_address: not an IPv6 address: " + d.inet6_bind_address->text};
  }
  return {};
}

// Groups and detours must not lead back to where they started, or a dial
// would never end.
Status checkCycles(const std::map<std::string, const OutboundOptions*>& byTag) {
  enum class Mark { none, active, done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  // Depth-first walk with three marks; path holds the chain of active tags. Tags missing from
  // byTag are skipped. The tag is pushed before the active check, so A -> B -> A is reported as "A
  // -> B -> A".
  std::function<Status(const std::string&)> visit = [&](const std::string& tag) -> Status {
    auto it = byTag.find(tag);
    if (it == byTag.end()) return {};
    Mark& m = marks[tag];
    if (m == Mark::done) return {};
    path.push_back(tag);
    if (m == Mark::active) {
      std::string chain;
      for (auto p = std::find(path.begin(), path.end(), tag); p != path.end(); ++p) {
        chain += (chain.empty() ? "" : " -> ") + *p;
      }
      return Error{"outbound dependency cycle: " + chain};
    }
    m = Mark::active;
    for (const auto& ref : references(*it->second)) {
      if (auto s = visit(ref); !s) return s;
    }
    marks[tag] = Mark::done;
    path.pop_back();
    return {};
  };
  // Starting from every tag reaches unconnected chains; done marks keep each tag walked once.
  for (const auto& [tag, o] : byTag) {
    if (auto s = visit(tag); !s) return s;
  }
  return {};
}

Status checkOutbounds(const Options& options) {
  std::map<std::string, const OutboundOptions*> byTag;
  for (size_t i = 0; i < options.outbounds.size(); ++i) {
    std::string tag = outboundTag(options.outbounds[i], i);
    // Untagged outbounds collide too; e.g. an explicit tag "1" and a second, untagged outbound
    // both give "1".
    if (!byTag.emplace(tag, &options.outbounds[i]).second) {
      return Error{at("outbounds", i) + ": duplicate outbound/endpoint tag: " + tag};
    }
  }
  for (size_t i = 0; i < options.outbounds.size(); ++i) {
    const OutboundOptions& o = options.outbounds[i];
    std::string path = at("outbounds", i);
    if (auto* s = std::get_if<SelectorOutbound>(&o.settings)) {
      if (s->outbounds.empty()) return Error{path + ".outbounds: missing"};
      for (const auto& member : s->outbounds) {
        if (!byTag.count(member)) return Error{path + ": outbound not found: " + member};
      }
      const auto& def = s->default_outbound;
      // A default, when given, must be one of the selector's own members.
      if (!def.empty() && std::find(s->outbounds.begin(), s->outbounds.end(), def) == s->outbounds.end()) {
        return Error{path + ": default outbound not found: " + def};
      }
    }
    if (auto* u = std::get_if<UrlTestOutbound>(&o.settings)) {
      for (const auto& member : u->outbounds) {
        if (!byTag.count(member)) return Error{path + ": outbound not found: " + member};
      }
    }
    if (const DialOptions* d = dialOptions(o)) {
      if (auto st = checkBindAddresses(path, *d); !st) return st;
      if (!d->detour.empty()) {
        auto target = byTag.find(d->detour);
        if (target == byTag.end()) return Error{path + ": outbound detour not found: " + d->detour};
        const auto* direct = std::get_if<DirectOutbound>(&target->second->settings);
        // A detour to a direct outbound whose dial options all equal the defaults is rejected.
        if (direct && direct->dial == DialOptions{}) {
          return Error{path + ": detour to an empty direct outbound makes no sense"};
        }
      }
    }
  }
  if (!options.route.final.empty() && !byTag.count(options.route.final)) {
    return Error{"route: default outbound not found: " + options.route.final};
  }
  // Cycles are checked last, when every referenced tag is known to exist.
  return checkCycles(byTag);
}

}  // namespace

std::string outboundTag(const OutboundOptions& outbound, size_t index) {
  // e.g. an untagged outbound at index 0 gets the tag "0".
  return outbound.tag.empty() ? std::to_string(index) : outbound.tag;
}

Status checkOptions(const Options& options) {
  if (auto s = checkInbounds(options); !s) return s;
  return checkOutbounds(options);
}

}  // namespace corvane::engine
