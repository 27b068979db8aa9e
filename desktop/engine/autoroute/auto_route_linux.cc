/*
 * Installs and removes the engine's policy routing through rtnetlink. install first deletes any
 * rules and routes already tagged with kRouteProtocol, then adds the routes and rules from
 * planAutoRoute, each with NLM_F_EXCL so that an existing one fails the add. Every object it adds
 * carries that tag, which is how removeEngineRoutes finds them again in a dump. remove runs at
 * most once, from the caller or the destructor, and deletes by tag rather than by what install
 * added.
 */
#include "engine/autoroute/auto_route_linux.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace corvane::engine::autoroute {
namespace {

// An address in network byte order: size is 4 for IPv4 and 16 for IPv6, and only that many bytes
// are used.
struct RawAddress {
  uint8_t bytes[16] = {};
  size_t size = 0;
};

RawAddress rawAddress(const asio::ip::address& a) {
  RawAddress r;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(r.bytes, b.data(), b.size());
    r.size = b.size();
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(r.bytes, b.data(), b.size());
    r.size = b.size();
  }
  return r;
}

std::string ruleName(const RuleSpec& r) {
  return std::string("add ") + (r.v6 ? "ipv6" : "ipv4") + " rule " + std::to_string(r.priority);
}

// The header carries family, invert flag, action and prefix lengths; the attributes carry
// priority, the protocol tag, the table or goto target, addresses, input interface, port, suppress
// length and mark.
NetlinkMessage ruleMessage(uint16_t type, uint16_t flags, const RuleSpec& r) {
  fib_rule_hdr h{};
  h.family = r.v6 ? AF_INET6 : AF_INET;
  if (r.invert) h.flags |= FIB_RULE_INVERT;
  switch (r.action) {
    case RuleSpec::Action::lookup: h.action = FR_ACT_TO_TBL; break;
    case RuleSpec::Action::jump: h.action = FR_ACT_GOTO; break;
    case RuleSpec::Action::nop: h.action = FR_ACT_NOP; break;
    case RuleSpec::Action::unreachable: h.action = FR_ACT_UNREACHABLE; break;
  }
  // Only the prefix lengths go in the header; the addresses themselves follow as FRA_DST and
  // FRA_SRC below.
  if (r.to) h.dst_len = static_cast<uint8_t>(r.to->length);
  if (r.from) h.src_len = static_cast<uint8_t>(r.from->length);
  NetlinkMessage m(type, flags, h);
  m.add32(FRA_PRIORITY, r.priority);
  // removeEngineRoutes recognizes rules by this tag, so every rule built here must carry it.
  m.add8(FRA_PROTOCOL, kRouteProtocol);
  if (r.action == RuleSpec::Action::lookup) m.add32(FRA_TABLE, r.table);
  if (r.action == RuleSpec::Action::jump) m.add32(FRA_GOTO, r.target);
  if (r.to) {
    RawAddress a = rawAddress(r.to->address);
    m.add(FRA_DST, a.bytes, a.size);
  }
  if (r.from) {
    RawAddress a = rawAddress(r.from->address);
    m.add(FRA_SRC, a.bytes, a.size);
  }
  if (!r.iif.empty()) m.addString(FRA_IIFNAME, r.iif);
  if (r.dport) {
    // A single port is sent as a range whose start and end are equal, so 53 becomes 53 to 53.
    fib_rule_port_range range{*r.dport, *r.dport};
    m.add(FRA_DPORT_RANGE, &range, sizeof range);
  }
  if (r.suppressPrefixLength) m.add32(FRA_SUPPRESS_PREFIXLEN, *r.suppressPrefixLength);
  // A zero fwmark adds no mark match; with a full mask, a nonzero mark must equal fwmark exactly.
  if (r.fwmark != 0) {
    m.add32(FRA_FWMARK, r.fwmark);
    m.add32(FRA_FWMASK, 0xffffffff);
  }
  return m;
}

// A link-scope unicast route through the tun interface; the table travels as the 32-bit RTA_TABLE
// attribute, with RT_TABLE_UNSPEC left in the 8-bit header field.
NetlinkMessage routeMessage(uint16_t type, uint16_t flags, const AutoRouteSettings& s,
                            const AddressPrefix& to) {
  rtmsg h{};
  h.rtm_family = to.address.is_v6() ? AF_INET6 : AF_INET;
  h.rtm_dst_len = static_cast<uint8_t>(to.length);
  h.rtm_table = RT_TABLE_UNSPEC;
  h.rtm_protocol = kRouteProtocol;
  h.rtm_scope = RT_SCOPE_LINK;
  h.rtm_type = RTN_UNICAST;
  NetlinkMessage m(type, flags, h);
  m.add32(RTA_TABLE, s.table);
  RawAddress a = rawAddress(to.address);
  if (to.length > 0) m.add(RTA_DST, a.bytes, a.size);
  m.add32(RTA_OIF, static_cast<uint32_t>(s.interfaceIndex));
  return m;
}

// Deletes every dumped object that matches, by sending its own bytes back as
// a delete request (what a flush does).
Status deleteMatching(RtNetlink& nl, uint16_t dumpType, uint16_t deleteType, int family,
                      const std::function<bool(const nlmsghdr&)>& mine) {
  // Matches are copied out and deleted only after the dump has ended, so no delete request is sent
  // while the dump's replies are still being read.
  std::vector<std::vector<uint8_t>> found;
  rtgenmsg g{};
  g.rtgen_family = static_cast<unsigned char>(family);
  NetlinkMessage dump(dumpType, 0, g);
  Status st = nl.dump(dump, [&](const nlmsghdr& nh) {
    if (mine(nh)) {
      auto* p = reinterpret_cast<const uint8_t*>(&nh);
      found.emplace_back(p, p + nh.nlmsg_len);
    }
  });
  if (!st) return st;
  for (auto& raw : found) {
    NetlinkMessage del = NetlinkMessage::resend(*reinterpret_cast<nlmsghdr*>(raw.data()), deleteType);
    // Another deletion (the device going away) may have taken it already.
    if (Status st = nl.request(del, "delete", ENOENT); !st) return st;
  }
  return {};
}

// Reads attribute type of a dumped rule or route, if present.
template <class Header>
const rtattr* findAttribute(const nlmsghdr& nh, uint16_t type) {
  // Attributes start after the aligned family header, and len is what remains of the message;
  // RTA_OK stops the walk at the end or at a truncated attribute.
  int len = static_cast<int>(nh.nlmsg_len - NLMSG_LENGTH(sizeof(Header)));
  auto* rta = reinterpret_cast<const rtattr*>(
      reinterpret_cast<const uint8_t*>(NLMSG_DATA(&nh)) + NLMSG_ALIGN(sizeof(Header)));
  for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
    if (rta->rta_type == type) return rta;
  }
  return nullptr;
}


}  // namespace

Status removeEngineRoutes(RtNetlink& nl) {
  auto tagged = [](uint8_t protocol) { return protocol == kRouteProtocol; };
  for (int family : {AF_INET, AF_INET6}) {
    Status rules = deleteMatching(nl, RTM_GETRULE, RTM_DELRULE, family, [&](const nlmsghdr& nh) {
      // Only rule replies count, and a rule without FRA_PROTOCOL is never treated as the engine's.
      if (nh.nlmsg_type != RTM_NEWRULE) return false;
      const rtattr* proto = findAttribute<fib_rule_hdr>(nh, FRA_PROTOCOL);
      return proto != nullptr && tagged(*static_cast<const uint8_t*>(RTA_DATA(proto)));
    });
    if (!rules) return wrap("remove rules", rules.error());
    Status routes = deleteMatching(nl, RTM_GETROUTE, RTM_DELROUTE, family, [&](const nlmsghdr& nh) {
      // Routes carry the tag in the rtmsg header itself, so no attribute walk is needed.
      return nh.nlmsg_type == RTM_NEWROUTE &&
             tagged(static_cast<const rtmsg*>(NLMSG_DATA(&nh))->rtm_protocol);
    });
    if (!routes) return wrap("remove routes", routes.error());
  }
  return {};
}

Result<std::unique_ptr<AutoRoute>> AutoRoute::install(const AutoRouteSettings& settings) {
  auto nl = RtNetlink::open();
  if (!nl) return wrap("auto_route", nl.error());
  std::unique_ptr<AutoRoute> route(new AutoRoute(std::move(*nl), settings));
  // Clearing tagged objects first keeps the NLM_F_EXCL adds below from failing on ones that are
  // already there.
  if (Status st = removeEngineRoutes(route->netlink_); !st) return wrap("auto_route", st.error());
  RoutePlan plan = planAutoRoute(settings);
  // Routes are added before rules, and the first failed add stops the install and returns its
  // error wrapped as auto_route.
  for (const AddressPrefix& r : plan.routes) {
    NetlinkMessage m = routeMessage(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, settings, r);
    if (Status st = route->netlink_.request(m, "add route " + r.text()); !st) {
      return wrap("auto_route", st.error());  // the destructor takes out what went in
    }
  }
  for (const RuleSpec& r : plan.rules) {
    NetlinkMessage m = ruleMessage(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, r);
    if (Status st = route->netlink_.request(m, ruleName(r)); !st) return wrap("auto_route", st.error());
  }
  return route;
}

// The destructor drops the removal status because it has no way to report it.
AutoRoute::~AutoRoute() { (void)remove(); }

Status AutoRoute::remove() {
  // removed_ is set before the attempt, so a failed removal is not retried later by the
  // destructor.
  if (removed_) return {};
  removed_ = true;
  return removeEngineRoutes(netlink_);
}

}  // namespace corvane::engine::autoroute
