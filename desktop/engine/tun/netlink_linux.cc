/*
 * Talks to the kernel over a routing netlink socket opened by RouteNetlink::open. Message lays out
 * a request as header, fixed body and attributes in one buffer, and take stamps it with a fresh
 * seq_. Replies are matched by that sequence number, and other messages are skipped. Address and
 * link changes wait in acknowledged for the kernel's error or ack reply, while
 * defaultRouteInterface reads a route dump.
 */
#include "engine/tun/netlink_linux.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace corvane::engine {
namespace {

// A request under construction: header, fixed body, then attributes.
class Message {
 public:
  Message(uint16_t type, uint16_t flags, const void* body, size_t bodyLen) {
    // The buffer holds header and body padded to netlink alignment, while nlmsg_len counts them
    // unpadded.
    buf_.resize(NLMSG_SPACE(bodyLen));
    auto* h = header();
    h->nlmsg_len = NLMSG_LENGTH(bodyLen);
    h->nlmsg_type = type;
    h->nlmsg_flags = NLM_F_REQUEST | flags;
    std::memcpy(NLMSG_DATA(h), body, bodyLen);
  }

  void attr(uint16_t type, const void* data, size_t len) {
    // Each attribute starts at the aligned end of the message. In a 24-byte address request, a
    // 4-byte IPv4 attribute lands at 24 and raises nlmsg_len to 32, and the next lands at 32 and
    // raises it to 40.
    size_t at = NLMSG_ALIGN(header()->nlmsg_len);
    buf_.resize(at + RTA_SPACE(len));
    auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
    rta->rta_type = type;
    rta->rta_len = RTA_LENGTH(len);
    std::memcpy(RTA_DATA(rta), data, len);
    header()->nlmsg_len = at + RTA_LENGTH(len);
  }

  std::vector<char> take(uint32_t seq) {
    header()->nlmsg_seq = seq;
    // Drops padding past the last attribute and moves the buffer out, so a Message serves one
    // request.
    buf_.resize(header()->nlmsg_len);
    return std::move(buf_);
  }

 private:
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::vector<char> buf_;
};

Status sendAll(int fd, const std::vector<char>& msg) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n = ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                       sizeof kernel);
  if (n < 0) return errnoError("netlink send", errno);
  return {};
}

Result<ssize_t> receive(int fd, std::vector<char>& buf) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) return n;
    // Calls interrupted by a signal are retried; any other errno becomes an error.
    if (errno != EINTR) return errnoError("netlink receive", errno);
  }
}

}  // namespace

Error errnoError(const std::string& what, int err) {
  std::string text = std::strerror(err);
  // Lowercases the first letter of the system message so it reads on after the prefix, as in
  // "netlink bind: permission denied".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error{what + ": " + text};
}

Result<RouteNetlink> RouteNetlink::open() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return errnoError("netlink socket", errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) < 0)
    return errnoError("netlink bind", errno);
  // Extended acknowledgements are requested, but a failure to enable them is ignored.
  int on = 1;
  ::setsockopt(fd.get(), SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
  return RouteNetlink(std::move(fd));
}

Status RouteNetlink::acknowledged(std::vector<char> msg, const char* what) {
  uint32_t seq = reinterpret_cast<nlmsghdr*>(msg.data())->nlmsg_seq;
  if (auto s = sendAll(fd_.get(), msg); !s) return wrap(what, s.error());
  std::vector<char> buf(16384);
  for (;;) {
    auto n = receive(fd_.get(), buf);
    if (!n) return wrap(what, n.error());
    int len = static_cast<int>(*n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      // Only an NLMSG_ERROR carrying this request's seq ends the wait: error 0 is the
      // acknowledgement, otherwise it holds a negative errno.
      if (h->nlmsg_seq != seq || h->nlmsg_type != NLMSG_ERROR) continue;
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      if (err->error == 0) return {};
      return errnoError(what, -err->error);
    }
  }
}

Status RouteNetlink::addAddress(int ifindex, const InterfaceAddress& prefix) {
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<uint8_t>(prefix.family);
  ifa.ifa_prefixlen = prefix.prefixLen;
  ifa.ifa_index = static_cast<uint32_t>(ifindex);
  // For IPv6, duplicate address detection is turned off so the address is usable at once.
  if (prefix.family == AF_INET6) ifa.ifa_flags = IFA_F_NODAD;
  // CREATE with REPLACE lets the same address be set again without failing as already present.
  Message m(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, &ifa, sizeof ifa);
  m.attr(IFA_LOCAL, prefix.addr.data(), prefix.addrLen());
  m.attr(IFA_ADDRESS, prefix.addr.data(), prefix.addrLen());
  // The label lives in a local string so its c_str stays valid through the call.
  std::string what = "add address " + prefix.text();
  return acknowledged(m.take(++seq_), what.c_str());
}

Status RouteNetlink::setLink(int ifindex, std::optional<uint32_t> mtu, bool up) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  // ifi_change limits the change to IFF_UP, so other link flags stay as they are; up false takes
  // the link down.
  ifi.ifi_change = IFF_UP;
  ifi.ifi_flags = up ? IFF_UP : 0;
  Message m(RTM_NEWLINK, NLM_F_ACK, &ifi, sizeof ifi);
  if (mtu) m.attr(IFLA_MTU, &*mtu, sizeof *mtu);
  return acknowledged(m.take(++seq_), "set link");
}

Result<int> RouteNetlink::defaultRouteInterface(int family) {
  rtmsg rtm{};
  rtm.rtm_family = static_cast<uint8_t>(family);
  Message m(RTM_GETROUTE, NLM_F_DUMP, &rtm, sizeof rtm);
  uint32_t seq = ++seq_;
  if (auto s = sendAll(fd_.get(), m.take(seq)); !s) return wrap("read routes", s.error());

  // An interface index is never 0, so best 0 means no default route has been found yet.
  int best = 0;
  uint32_t bestMetric = 0;
  std::vector<char> buf(32768);
  for (;;) {
    auto n = receive(fd_.get(), buf);
    if (!n) return wrap("read routes", n.error());
    int len = static_cast<int>(*n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) {
        if (best == 0) return Error{"no default route"};
        return best;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return errnoError("read routes", -err->error);
      }
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      auto* r = static_cast<rtmsg*>(NLMSG_DATA(h));
      // Only unicast routes with a zero-length destination, the default routes, are considered.
      if (r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) continue;
      uint32_t table = r->rtm_table;
      int oif = 0;
      uint32_t metric = 0;
      int attrLen = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(r); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        // RTA_TABLE overrides rtm_table, which holds only 8 bits; a route without RTA_PRIORITY
        // counts as metric 0.
        if (a->rta_type == RTA_TABLE) table = *static_cast<uint32_t*>(RTA_DATA(a));
        if (a->rta_type == RTA_OIF) oif = *static_cast<int*>(RTA_DATA(a));
        if (a->rta_type == RTA_PRIORITY) metric = *static_cast<uint32_t*>(RTA_DATA(a));
        // A multipath default route: its first next hop stands for it.
        if (a->rta_type == RTA_MULTIPATH && oif == 0 && RTA_PAYLOAD(a) >= sizeof(rtnexthop)) {
          oif = static_cast<rtnexthop*>(RTA_DATA(a))->rtnh_ifindex;
        }
      }
      if (table != RT_TABLE_MAIN || oif == 0) continue;
      // The lowest metric wins and ties keep the first route, so defaults with metric 600 via
      // interface 3 and 100 via interface 5 give 5.
      if (best == 0 || metric < bestMetric) {
        best = oif;
        bestMetric = metric;
      }
    }
  }
}

}  // namespace corvane::engine
