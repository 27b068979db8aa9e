/*
 * Tests Router's decisions by building a Router from parsed rules and running decide() as a
 * coroutine on an io_context, one case at a time. The Router gets two callbacks, one turning a
 * rule's outbound tag into an outbound and one giving the final outbound, plus an optional DNS
 * client. Each case checks some of the verdict's outbound tag, its reject and drop flags, how
 * often the sniff step ran, the merged overrides, and the destination decide left in the
 * ConnectionInfo. udpTimeoutFor and the escalation of rejects into drops are checked separately.
 */
#include "engine/router/router.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/options/options.h"

namespace corvane::engine {
namespace {

// An Outbound that carries only a tag: both dial methods return an error, so these tests can
// compare which outbound the router chose but never move traffic through it.
class NamedOutbound : public Outbound {
 public:
  explicit NamedOutbound(std::string tag) : tag_(std::move(tag)) {}
  std::string_view type() const override { return "test"; }
  const std::string& tag() const override { return tag_; }
  asio::awaitable<Result<std::unique_ptr<Conn>>> dialTcp(Destination) override {
    co_return Error{"not dialled in this test"};
  }
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> dialUdp(Destination) override {
    co_return Error{"not dialled in this test"};
  }

 private:
  std::string tag_;
};

// asio::ip::make_address throws on text that is not an address, so every case must spell a valid
// IPv4 or IPv6 literal.
stack::Endpoint endpoint(const std::string& ip, uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

// Rule order matters here: the port 22 rule comes before the sniff action, so a connection to port
// 22 is decided without sniffing. The last rule is inverted, so it blocks everything that is not
// both TCP and bound for a private address.
const char* const kDocument = R"({
  "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"]}],
  "outbounds": [{"type": "direct", "tag": "proxy"}, {"type": "direct", "tag": "direct"},
                {"type": "block", "tag": "block"}],
  "route": {
    "rules": [
      {"port": 22, "outbound": "direct"},
      {"action": "sniff", "sniffer": ["tls", "quic"]},
      {"domain_suffix": ["example.ru"], "outbound": "direct"},
      {"protocol": "quic", "action": "reject"},
      {"ip_cidr": ["198.51.100.0/24"], "port_range": ["1000:2000"], "action": "reject", "method": "drop"},
      {"type": "logical", "mode": "and", "invert": true,
       "rules": [{"network": "tcp"}, {"ip_is_private": true}], "outbound": "block"}
    ],
    "final": "proxy"
  }
})";

// Runs the rules the way the stack's connections do, with a sniff step that
// reports what the case says the client sent.
TEST(Router, RulesPickOutboundsInOrder) {
  auto options = parseOptions(kDocument);
  ASSERT_TRUE(options) << options.error().text;
  std::map<std::string, std::unique_ptr<NamedOutbound>, std::less<>> outbounds;
  for (const char* tag : {"proxy", "direct", "block"}) outbounds[tag] = std::make_unique<NamedOutbound>(tag);
  RouterSettings settings;
  settings.inbound = "tun-in";
  settings.rules = (*options)->route.rules;
  // The tag callback dereferences find() without checking, so every outbound a rule names must be
  // in the map. Unmatched connections get "proxy", and nullptr means there is no DNS client,
  // unlike the resolve test below.
  Router router(
      settings, [&](std::string_view tag) { return outbounds.find(tag)->second.get(); },
      [&] { return outbounds["proxy"].get(); }, nullptr);

  struct Case {
    std::string name;
    Network network;
    stack::Endpoint destination;
    std::string sniffedProtocol, sniffedDomain;
    std::string verdict;  // outbound tag, "reject" or "drop"
    // This is 0 only when a rule before the sniff action decides. Every later case passes the
    // sniff action first, so it runs once.
    int sniffs;           // how often the sniff step ran
  };
  std::vector<Case> cases{
      {"port rule before sniffing", Network::tcp, endpoint("10.1.2.3", 22), "tls", "x.example.ru", "direct", 0},
      {"sniffed suffix", Network::tcp, endpoint("10.1.2.3", 443), "tls", "www.example.ru", "direct", 1},
      {"suffix needs a dot boundary", Network::tcp, endpoint("10.1.2.3", 443), "tls", "notexample.ru", "proxy", 1},
      {"quic refused", Network::udp, endpoint("10.1.2.3", 443), "quic", "", "reject", 1},
      {"public udp is not tcp-and-private", Network::udp, endpoint("203.0.113.5", 53), "", "", "block", 1},
      {"private tcp passes the inverted rule", Network::tcp, endpoint("192.168.1.1", 80), "", "", "proxy", 1},
      {"public tcp blocked", Network::tcp, endpoint("203.0.113.5", 80), "", "", "block", 1},
      {"cidr and port range", Network::tcp, endpoint("198.51.100.9", 1500), "", "", "drop", 1},
      {"port outside the range", Network::tcp, endpoint("198.51.100.9", 2001), "", "", "block", 1},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last two fields, protocol and domain, start empty. Only the sniff step fills them.
    ConnectionInfo info{"tun-in", c.network, endpoint("172.19.0.1", 40000), c.destination, "", ""};
    int sniffs = 0;
    // The step writes the sniffed results into the same info that decide was given, so rules after
    // the sniff action see them. The action pointer must be non-null because the rule is a sniff
    // action.
    Router::SniffStep step = [&](const SniffAction* action) -> asio::awaitable<void> {
      ++sniffs;
      EXPECT_NE(action, nullptr);
      info.protocol = c.sniffedProtocol;
      info.domain = c.sniffedDomain;
      co_return;
    };
    // use_future lets the test block for the coroutine's result. future.get() rethrows anything
    // the coroutine threw.
    auto future = asio::co_spawn(io, router.decide(info, step), asio::use_future);
    // After a previous run() ran out of work, the io_context is stopped. Without restart(), run()
    // would return at once and future.get() would wait forever.
    io.restart();
    io.run();
    Router::Verdict v = future.get();
    // outbound is dereferenced only when the verdict is not a reject. drop refines reject into a
    // silent drop.
    std::string got = v.reject ? (v.drop ? "drop" : "reject") : v.outbound->tag();
    EXPECT_EQ(got, c.verdict);
    EXPECT_EQ(sniffs, c.sniffs);
  }
}

}  // namespace
}  // namespace corvane::engine

namespace corvane::engine {
namespace {

// A sniffed protocol decides before the port: {"dns", 443} gets the DNS 10 s, not the 30 s port
// 443 would give. Ports with no rule, such as 51820, get no timeout.
TEST(Router, UdpTimeoutsByProtocolThenPort) {
  using std::chrono::seconds;
  struct Case {
    std::string protocol;
    uint16_t port;
    std::optional<std::chrono::steady_clock::duration> want;
  };
  for (const Case& c : std::vector<Case>{{"dns", 5353, seconds(10)},
                                         {"quic", 8443, seconds(30)},
                                         {"", 53, seconds(10)},
                                         {"", 3478, seconds(10)},
                                         {"", 443, seconds(30)},
                                         {"", 51820, std::nullopt},
                                         {"dns", 443, seconds(10)}}) {
    EXPECT_EQ(udpTimeoutFor(c.protocol, c.port), c.want) << c.protocol << " " << c.port;
  }
}

}  // namespace
}  // namespace corvane::engine

namespace corvane::engine {
namespace {

// Port 1 is a plain reject and port 2 a reject with no_drop. Only two rejects ever hit port 1, so
// the final drop shows that the sixty no_drop rejects count toward the fifty-in-thirty-seconds
// tally even though they never turn into drops themselves.
TEST(Router, RejectTurnsIntoDropAfterFiftyInThirtySeconds) {
  auto options = parseOptions(R"({
    "outbounds": [{"type": "direct", "tag": "proxy"}],
    "route": {"rules": [{"port": 1, "action": "reject"},
                        {"port": 2, "action": "reject", "no_drop": true}]}
  })");
  ASSERT_TRUE(options) << options.error().text;
  RouterSettings settings;
  settings.rules = (*options)->route.rules;
  NamedOutbound proxy("proxy");
  // Both callbacks return proxy. Only the reject and drop flags matter here.
  Router router(settings, [&](std::string_view) { return &proxy; }, [&] { return &proxy; }, nullptr);
  asio::io_context io;
  auto verdictFor = [&](uint16_t port) {
    ConnectionInfo info{"", Network::tcp, endpoint("172.19.0.1", 40000), endpoint("203.0.113.5", port), "", ""};
    // The rules contain no sniff action, so this step only satisfies decide's signature.
    Router::SniffStep none = [](const SniffAction*) -> asio::awaitable<void> { co_return; };
    auto f = asio::co_spawn(io, router.decide(info, none), asio::use_future);
    io.restart();
    io.run();
    return f.get();
  };
  EXPECT_FALSE(verdictFor(1).drop) << "the first reject resets";
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(verdictFor(2).drop) << "no_drop never escalates";
  EXPECT_TRUE(verdictFor(1).drop) << "past fifty rejects in thirty seconds";
}

}  // namespace
}  // namespace corvane::engine

namespace corvane::engine {
namespace {

// Answers A queries for far.example with 198.51.100.7, AAAA with no records,
// and fails for any other name.
class NameTransport : public dns::DnsTransport {
 public:
  // calls counts every exchange, failed ones included. The answer reuses the query's bytes, so its
  // ID and question section match.
  asio::awaitable<Result<dns::Bytes>> exchange(std::span<const uint8_t> query) override {
    ++calls;
    auto q = dns::parseQuery(query);
    if (!q || q->name != "far.example") co_return Error{"unreachable"};
    dns::Bytes a(query.begin(), query.end());
    // In the DNS header, 0x81 0x80 marks a response with recursion desired and available and no
    // error code.
    a[2] = 0x81, a[3] = 0x80;
    if (q->type == dns::kTypeA) {
      // This sets the low byte of the answer count to 1. An AAAA query keeps its count of zero, so
      // it gets an empty answer.
      a[7] = 1;
      // The answer starts with a compression pointer to offset 12, where the question's name is.
      // Then come type A, class IN, a TTL of 60 s, a 4-byte length and the address 198.51.100.7.
      a.insert(a.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 51, 100, 7});
    }
    co_return a;
  }
  int calls = 0;
};

TEST(Router, ResolveLetsLaterIpRulesSeeTheSniffedName) {
  auto options = parseOptions(R"({
    "dns": {"servers": [{"type": "udp", "tag": "dns", "server": "192.0.2.1"}]},
    "outbounds": [{"type": "direct", "tag": "proxy"}, {"type": "direct", "tag": "direct"}],
    "route": {"rules": [{"action": "sniff"},
                        {"action": "resolve", "server": "dns"},
                        {"ip_cidr": ["198.51.100.0/24"], "outbound": "direct"}]}
  })");
  ASSERT_TRUE(options) << options.error().text;
  auto transport = std::make_unique<NameTransport>();
  NameTransport* names = transport.get();
  std::map<std::string, std::unique_ptr<dns::DnsTransport>> transports;
  transports["dns"] = std::move(transport);
  // The DNS options' server tag "dns" must match the key in transports and the resolve rule's
  // "server", or no query reaches NameTransport.
  auto client = std::make_shared<dns::DnsClient>(*(*options)->dns, std::move(transports), nullptr);
  NamedOutbound proxy("proxy"), direct("direct");
  RouterSettings settings;
  settings.inbound = "tun-in";
  settings.rules = (*options)->route.rules;
  Router router(
      settings, [&](std::string_view tag) { return tag == "direct" ? &direct : &proxy; },
      [&] { return &proxy; }, client);

  struct Case {
    std::string name, sniffedDomain, verdict, destination;
    // Two queries per resolved name: the tests expect one A and one AAAA lookup, and a failed name
    // still costs both.
    int lookups;  // queries the DNS server saw
  };
  std::vector<Case> cases{
      {"the name's address meets the ip rule", "far.example", "direct", "198.51.100.7", 2},
      {"a failed lookup keeps the address", "gone.example", "proxy", "203.0.113.5", 2},
      {"nothing sniffed, nothing resolved", "", "proxy", "203.0.113.5", 0},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is shared across cases, so it is reset before each.
    names->calls = 0;
    ConnectionInfo info{"tun-in", Network::tcp, endpoint("172.19.0.1", 40000),
                        endpoint("203.0.113.5", 443), "", ""};
    Router::SniffStep step = [&](const SniffAction*) -> asio::awaitable<void> {
      info.domain = c.sniffedDomain;
      co_return;
    };
    auto future = asio::co_spawn(io, router.decide(info, step), asio::use_future);
    io.restart();
    io.run();
    Router::Verdict v = future.get();
    ASSERT_NE(v.outbound, nullptr);
    EXPECT_EQ(v.outbound->tag(), c.verdict);
    EXPECT_EQ(info.destination.address.to_string(), c.destination);
    EXPECT_EQ(names->calls, c.lookups);
  }
}

}  // namespace
}  // namespace corvane::engine

namespace corvane::engine {
namespace {

// route-options are read and merged in rule order: a later action's set
// fields win, unset ones keep the earlier values, and a rule after the one
// that decided, or one that does not match, adds nothing.
TEST(Router, RouteOptionsMergeInRuleOrderUpToTheDecidingRule) {
  // Trace for port 53: rule 1 sets the address, the 1m timeout and udp_connect. Rule 2 sets port
  // 5353 and raises the timeout to 2m. Rule 3 is for port 7. Rule 4 decides "direct" and adds
  // record fragmenting and the 20ms delay, but the expected udp_connect stays true despite its
  // false. Rule 5 comes after the decision and adds nothing. Port 443 skips rules 2 and 4 and gets
  // rule 5's fields before "final".
  auto options = parseOptions(R"({
    "outbounds": [{"type": "direct", "tag": "proxy"}, {"type": "direct", "tag": "direct"}],
    "route": {"rules": [
      {"port": [53, 443], "action": "route-options", "override_address": "127.0.0.1",
       "udp_timeout": "1m", "udp_connect": true},
      {"port": 53, "action": "route-options", "override_port": 5353, "udp_timeout": "2m"},
      {"port": 7, "action": "route-options", "override_address": "ignored.example"},
      {"port": 53, "outbound": "direct", "tls_record_fragment": true, "udp_connect": false,
       "tls_fragment_fallback_delay": "20ms"},
      {"action": "route-options", "fallback_delay": "50ms", "tls_fragment": true},
      {"port": 22, "action": "reject"}
    ], "final": "proxy"}
  })");
  ASSERT_TRUE(options) << options.error().text;
  NamedOutbound proxy("proxy"), direct("direct");
  RouterSettings settings;
  settings.rules = (*options)->route.rules;
  Router router(
      settings, [&](std::string_view tag) { return tag == "direct" ? &direct : &proxy; },
      [&] { return &proxy; }, nullptr);

  using namespace std::chrono_literals;
  // In these expectations an empty address, port 0, 0ns and false all stand for a field no
  // matching rule set.
  auto merged = [](std::string address, uint16_t port, std::chrono::nanoseconds udpTimeout,
                   bool udpConnect, std::chrono::nanoseconds fallbackDelay, bool segments,
                   bool records, std::chrono::nanoseconds fragmentDelay) {
    RouteOverrides o;
    o.override_address = std::move(address);
    o.override_port = port;
    o.udp_timeout = udpTimeout;
    o.udp_connect = udpConnect;
    o.fallback_delay = fallbackDelay;
    o.tls_fragment = segments;
    o.tls_record_fragment = records;
    o.tls_fragment_fallback_delay = fragmentDelay;
    return o;
  };
  struct Case {
    std::string name;
    uint16_t port;
    std::string outbound;
    RouteOverrides want;
  };
  std::vector<Case> cases{
      {"two route-options and the route's own fields", 53, "direct",
       merged("127.0.0.1", 5353, 2min, true, 0ns, false, true, 20ms)},
      {"earlier and later options reach the final outbound", 443, "proxy",
       merged("127.0.0.1", 0, 1min, true, 50ms, true, false, 0ns)},
      {"only the rule that matches", 8080, "proxy", merged("", 0, 0ns, false, 50ms, true, false, 0ns)},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // UDP, so that the UDP timeout and udp_connect fields apply to the connection being routed.
    ConnectionInfo info{"", Network::udp, endpoint("172.19.0.1", 40000), endpoint("203.0.113.5", c.port), "", ""};
    Router::SniffStep none = [](const SniffAction*) -> asio::awaitable<void> { co_return; };
    auto future = asio::co_spawn(io, router.decide(info, none), asio::use_future);
    io.restart();
    io.run();
    Router::Verdict v = future.get();
    ASSERT_NE(v.outbound, nullptr);
    EXPECT_EQ(v.outbound->tag(), c.outbound);
    EXPECT_EQ(v.overrides, c.want);
  }
}

}  // namespace
}  // namespace corvane::engine
