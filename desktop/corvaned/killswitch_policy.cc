/*
 * Turns tunnel configurations into the kill switch's firewall policy and its nftables script.
 * nodesFromConfigs reads each configuration with the engine's own option reader and collects the
 * vless and hysteria2 servers. It looks up all distinct names at once through lookupAll, then
 * expands every address with every port range into a sorted list without duplicates. lookupAll
 * shares a process-wide count of lookups in flight with its detached threads, and each thread
 * gives its place back only when the resolver returns. tunPrefixes reads the TUN inbounds'
 * networks, and nftRuleset writes the output chain from a ksPolicy.
 */
#include "corvaned/killswitch_policy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "common/duration.h"
#include "common/json.h"
#include "engine/options/reader.h"
#include "common/quote.h"

namespace corvane {
namespace {

// Private, link-local and multicast blocks, which the ruleset lets through except for ports 53 and
// 853.
constexpr std::string_view lanV4 =
    "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4";
constexpr std::string_view lanV6 = "fc00::/7, fe80::/10, ff00::/8";

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Digits only, with no sign. The limit is checked after every digit, so long input cannot
// overflow: "65536" fails at its fifth digit. "0" parses, and callers reject it.
std::optional<uint16_t> parsePort(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return uint16_t(v);
}

using engine::options::Value;

Error typeMismatch(std::string_view what, const Value& got) {
  return Error{"json: cannot unmarshal " + std::string(engine::options::kindName(got)) + " into " +
               std::string(what)};
}

// The "outbounds" of one document, read as the engine reads them; null
// stands for a document without any.
Result<std::vector<const Value*>> outboundsOf(const Value& doc) {
  std::vector<const Value*> out;
  // A null document is taken as one without outbounds, just as a missing "outbounds" member is.
  if (doc.isNull()) return out;
  if (doc.kind != Value::Kind::object) return typeMismatch("config", doc);
  const Value* list = engine::options::valueOf(doc, "outbounds");
  if (!list) return out;
  if (list->kind != Value::Kind::array) return typeMismatch("outbounds", *list);
  for (const auto& o : list->items) {
    if (o.isNull()) continue;
    // Null elements are skipped, but any other non-object fails the whole document.
    if (o.kind != Value::Kind::object) return typeMismatch("outbounds element", o);
    out.push_back(&o);
  }
  return out;
}

// A member's string as the engine takes it, or null.
const std::string* stringOf(const Value& obj, std::string_view key) {
  const Value* v = engine::options::valueOf(obj, key);
  return v && v->kind == Value::Kind::string ? &v->text : nullptr;
}

std::optional<double> numberOf(const Value& obj, std::string_view key) {
  const Value* v = engine::options::valueOf(obj, key);
  if (!v || v->kind != Value::Kind::number) return std::nullopt;
  switch (v->num) {
    case Value::Num::negative: return static_cast<double>(v->negative);
    case Value::Num::unsigned_: return static_cast<double>(v->unsigned_);
    // Fractions are kept only as text, so they are read back with strtod; the two integer forms
    // convert directly.
    case Value::Num::fraction: return std::strtod(v->text.c_str(), nullptr);
  }
  return std::nullopt;
}

std::vector<PortRange> portRangesOf(const Value& outbound, uint16_t serverPort) {
  // The server's own port always comes first. Entries of "server_ports" that are not strings, or
  // that do not parse, are dropped without an error.
  std::vector<PortRange> ranges{{serverPort, serverPort, true}};
  const Value* ports = engine::options::valueOf(outbound, "server_ports");
  if (!ports || ports->kind != Value::Kind::array) return ranges;
  for (const auto& p : ports->items) {
    if (p.kind != Value::Kind::string) continue;
    if (auto r = parsePortRange(p.text); r.ok) ranges.push_back(r);
  }
  return ranges;
}

}  // namespace

namespace {

// The places of lookups in flight. Never destroyed: an abandoned lookup may
// still return while the process exits.
struct LookupPlaces {
  std::mutex mu;
  size_t used = 0;
};
LookupPlaces& lookupPlaces() {
  // Allocated and never deleted, so no destructor runs at exit while a detached thread may still
  // lock the mutex.
  static auto* places = new LookupPlaces;
  return *places;
}

void releaseLookupPlaces(size_t n) {
  std::lock_guard lock(lookupPlaces().mu);
  lookupPlaces().used -= n;
}

}  // namespace

size_t lookupsInFlight() {
  std::lock_guard lock(lookupPlaces().mu);
  return lookupPlaces().used;
}

Result<std::vector<Result<std::vector<IPAddr>>>> lookupAll(const std::vector<std::string>& hosts,
                                                           const LookupIP& lookup,
                                                           std::chrono::milliseconds deadline) {
  using Answer = Result<std::vector<IPAddr>>;
  {
    std::lock_guard lock(lookupPlaces().mu);
    // Places for all hosts are reserved in one step or not at all: with 5 running and 4 wanted, 9
    // > 8 fails before any thread starts.
    if (lookupPlaces().used + hosts.size() > kMaxLookups)
      return Error{"too many name lookups in progress (" + std::to_string(lookupPlaces().used) + " running, " +
                   std::to_string(hosts.size()) + " wanted, at most " + std::to_string(kMaxLookups) + ")"};
    lookupPlaces().used += hosts.size();
  }
  // Shared with the lookup threads, which may outlive this call.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<Answer>> answers;
    size_t done = 0;
  };
  // Shared ownership keeps answers alive for threads that finish after this call has returned.
  auto pending = std::make_shared<Pending>();
  pending->answers.resize(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    auto record = [pending, i](Answer a) {
      std::lock_guard lock(pending->mu);
      pending->answers[i].emplace(std::move(a));
      pending->done++;
      pending->cv.notify_all();
    };
    try {
      std::thread([record, lookup, host = hosts[i]] {
        Answer a = lookup(host);
        record(std::move(a));
        // The place is released only after the resolver returns, even if the caller stopped
        // waiting long ago.
        releaseLookupPlaces(1);
      }).detach();
    } catch (const std::system_error& e) {
      record(Error{"lookup " + hosts[i] + ": " + e.what()});
      releaseLookupPlaces(1);
    }
  }
  std::unique_lock lock(pending->mu);
  // Returns when every host has answered or the deadline passes, whichever comes first; the lock
  // is kept while the results are copied.
  pending->cv.wait_for(lock, deadline, [&] { return pending->done == hosts.size(); });
  std::vector<Answer> out;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (pending->answers[i]) {
      out.push_back(*pending->answers[i]);
    } else {
      out.push_back(Error{"lookup " + hosts[i] + ": no answer within " + formatDuration(deadline)});
    }
  }
  return out;
}

Result<std::vector<IPAddr>> systemLookupIP(std::string_view host) {
  std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Restricting results to one socket type keeps the resolver from listing each address once per
  // protocol.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc);
    return Error{"lookup " + name + ": " + why};
  }
  std::vector<IPAddr> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    IPAddr a;
    if (ai->ai_family == AF_INET) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      // IPv6 addresses go through their text and IPAddr::parse, the same form resolveHost gives
      // custom lookups; any that fail either step are skipped.
      auto* sa6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      char text[INET6_ADDRSTRLEN];
      if (!::inet_ntop(AF_INET6, &sa6->sin6_addr, text, sizeof text)) continue;
      auto parsed = IPAddr::parse(text);
      if (!parsed) continue;
      a = *parsed;
    } else {
      continue;
    }
    // A linear scan removes repeats while keeping the resolver's order.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return Error{"lookup " + name + ": no such host"};
  return out;
}

Result<std::vector<IPAddr>> resolveHost(std::string_view host, const LookupIP& lookup) {
  // A literal never reaches lookup, which nodesFromConfigs relies on: its lookup only knows names.
  if (auto literal = IPAddr::parse(host)) return std::vector<IPAddr>{*literal};
  auto found = lookup(host);
  if (!found) return found.error();
  std::vector<IPAddr> out;
  for (const auto& a : *found) {
    // Addresses from a custom lookup may still be written in mapped form.
    auto plain = IPAddr::parse(a.text());
    out.push_back(plain ? *plain : a);
  }
  return out;
}

PortRange parsePortRange(std::string_view text) {
  // '-' wins whenever present, so "20000:30000" splits at ':' only because it has no '-'. Blanks
  // around each number are trimmed by parsePort.
  char sep = text.find('-') != std::string_view::npos ? '-' : ':';
  size_t at = text.find(sep);
  auto first = parsePort(text.substr(0, at));
  if (at == std::string_view::npos) {
    if (!first || *first == 0) return {};
    return {*first, *first, true};
  }
  auto last = parsePort(text.substr(at + 1));
  // A failure returns the default range, whose ok is false. "0", "-5", "30000-20000" and "1-" all
  // fail this way.
  if (!first || !last || *first == 0 || *last < *first) return {};
  return {*first, *last, true};
}

Result<std::vector<NodeAddr>> nodesFromConfigs(const std::vector<std::string>& configs,
                                               const LookupIP& lookup, std::chrono::milliseconds deadline) {
  // Every usable server first, so that its names are looked up once and together.
  struct Server {
    std::string host;
    std::vector<PortRange> ranges;
  };
  std::vector<Server> servers;
  for (const auto& config : configs) {
    auto doc = engine::options::parseDocument(config);
    // One unreadable configuration fails the whole call rather than being skipped.
    if (!doc) return wrap("invalid JSON", doc.error());
    auto outbounds = outboundsOf(*doc);
    if (!outbounds) return wrap("invalid JSON", outbounds.error());
    for (const Value* o : *outbounds) {
      // The kind as the engine dispatches on it: the last "type", null included.
      const Value* type = engine::options::member(*o, "type");
      if (!type || type->kind != Value::Kind::string ||
          (type->text != "vless" && type->text != "hysteria2"))
        continue;
      const std::string* server = stringOf(*o, "server");
      auto port = numberOf(*o, "server_port");
      if (!server || server->empty() || !port) continue;
      double p = *port;
      // A fraction is cut to its integer part; what is left must be a port.
      if (!(p >= 1 && p < 65536)) continue;
      servers.push_back({*server, portRangesOf(*o, uint16_t(p))});
    }
  }

  std::map<std::string, size_t> nameIndex;
  std::vector<std::string> names;
  for (const auto& s : servers) {
    // Each distinct non-literal host gets one index, in first-seen order, shared by names and
    // answers.
    if (!IPAddr::parse(s.host) && nameIndex.emplace(s.host, names.size()).second) names.push_back(s.host);
  }
  // Checked here so an oversized request gets its own message; lookupAll still checks the
  // process-wide count.
  if (names.size() > kMaxLookups)
    return Error{"too many node names (" + std::to_string(names.size()) + " > " + std::to_string(kMaxLookups) + ")"};
  std::vector<Result<std::vector<IPAddr>>> answers;
  if (!names.empty()) {
    auto looked = lookupAll(names, lookup, deadline);
    if (!looked) return wrap("resolve nodes", looked.error());
    answers = std::move(*looked);
  }

  // Called only for names in nameIndex, because resolveHost answers literals itself, so at() finds
  // every key.
  LookupIP answered = [&](std::string_view host) { return answers[nameIndex.at(std::string(host))]; };
  // Orders by address, then first port, then last port. The set drops exact repeats, but
  // overlapping ranges both stay.
  auto before = [](const NodeAddr& a, const NodeAddr& b) {
    if (a.IP != b.IP) return a.IP < b.IP;
    if (a.Port != b.Port) return a.Port < b.Port;
    return a.PortTo < b.PortTo;
  };
  std::set<NodeAddr, decltype(before)> nodes(before);
  for (const auto& s : servers) {
    auto addrs = resolveHost(s.host, answered);
    // A name that failed or ran past the deadline fails the whole policy.
    if (!addrs) return Error{"resolve node " + quote(s.host) + ": " + addrs.error().text};
    for (const auto& addr : *addrs) {
      for (const auto& r : s.ranges) {
        nodes.insert(NodeAddr{addr, r.first, r.last});
        // Checked after every insert; repeated pairs do not grow the set, so only the 4097th
        // distinct pair fails.
        if (nodes.size() > kMaxNodes)
          return Error{"too many node addresses (more than " + std::to_string(kMaxNodes) + ")"};
      }
    }
  }
  return std::vector<NodeAddr>(nodes.begin(), nodes.end());
}

std::vector<IPPrefix> tunPrefixes(const std::vector<std::string>& configs) {
  std::vector<IPPrefix> out;
  std::set<std::pair<IPAddr, int>> seen;
  for (const auto& config : configs) {
    auto doc = parseJson(config);
    // Unlike nodesFromConfigs, an unreadable document is skipped silently.
    if (!doc || !doc->is_object()) continue;
    const Json* inbounds = findMember(*doc, "inbounds");
    if (!inbounds || !inbounds->is_array()) continue;
    // A document whose inbounds do not have the expected shape is skipped whole.
    std::vector<IPPrefix> found;
    bool wellFormed = true;
    for (const auto& in : *inbounds) {
      if (in.is_null()) continue;
      const Json* type = in.is_object() ? findMember(in, "type") : nullptr;
      const Json* address = in.is_object() ? findMember(in, "address") : nullptr;
      if (!in.is_object() || (type && !type->is_string() && !type->is_null()) ||
          (address && !address->is_array() && !address->is_null())) {
        wellFormed = false;
        break;
      }
      bool isTun = type && type->is_string() && type->get_ref<const std::string&>() == "tun";
      if (!address || address->is_null()) continue;
      for (const auto& a : *address) {
        if (!a.is_string()) {
          wellFormed = false;
          break;
        }
        if (!isTun) continue;
        if (auto p = IPPrefix::parse(a.get_ref<const std::string&>())) found.push_back(p->masked());
      }
      if (!wellFormed) break;
    }
    if (!wellFormed) continue;
    for (const auto& p : found)
      if (seen.emplace(p.addr, p.bits).second) out.push_back(p);
  }
  return out;
}

std::string portSpec(const NodeAddr& node) {
  // {443,443} gives "443" and {20000,30000} gives "20000-30000"; a reversed pair shows only Port.
  if (node.Port >= node.PortTo) return std::to_string(node.Port);
  return std::to_string(node.Port) + "-" + std::to_string(node.PortTo);
}

std::string nftRuleset(const ksPolicy& policy) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  // "add" creates the table when it is absent, so the following "delete" cannot fail. The new
  // definition then replaces the table within the same script.
  line("add table inet corvane_ks");
  line("delete table inet corvane_ks");
  line("table inet corvane_ks {");
  line("  chain output {");
  // Policy drop makes every packet that no rule below accepts be dropped; rules are matched in the
  // order written.
  line("    type filter hook output priority -150; policy drop;");
  line("    oif lo accept");
  if (!policy.Tun.empty()) line("    oifname " + quote(policy.Tun) + " accept");
  // A zero mark is left out, because "meta mark 0x0" would match every unmarked packet.
  if (policy.Mark != 0) {
    char mark[16];
    std::snprintf(mark, sizeof mark, "%x", policy.Mark);
    line("    meta mark 0x" + std::string(mark) + " accept");
  }
  for (const auto& n : policy.Nodes) {
    line("    " + std::string(n.IP.v6 ? "ip6" : "ip") + " daddr " + n.IP.text() +
         " meta l4proto { tcp, udp } th dport " + portSpec(n) + " accept");
  }
  // DHCPv4, DHCPv6 and IPv6 neighbour discovery stay allowed so the host can keep its addresses
  // while locked down.
  line("    udp sport 68 udp dport 67 accept");
  line("    udp sport 546 udp dport 547 accept");
  line("    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
       "nd-neighbor-advert } accept");
  // DNS and DNS-over-TLS to local addresses are dropped before the broader LAN accept can match
  // them.
  line("    ip daddr { " + std::string(lanV4) + " } meta l4proto { tcp, udp } th dport { 53, 853 } drop");
  line("    ip daddr { " + std::string(lanV4) + " } accept");
  line("    ip6 daddr { " + std::string(lanV6) + " } meta l4proto { tcp, udp } th dport { 53, 853 } drop");
  line("    ip6 daddr { " + std::string(lanV6) + " } accept");
  line("  }");
  line("}");
  return out;
}

}  // namespace corvane
