// Dialling through an instance's outbounds, inside namespaces the tests make:
// loopback echo, socket marks, interface binding, TCP Fast Open, MPTCP and UDP
// fragmentation, host names looked up with marked queries, and cancellation
// of dials towards a peer that drops every SYN.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "engine/engine.h"
#include "engine/instance/blocking_call.h"
#include "engine/instance/instance.h"
#include "engine/dns/dns_message.h"
#include "engine/outbound/direct/dialer.h"
#include "engine/outbound/direct/direct_outbound.h"
#include "engine/tests/echo_server.h"
#include "engine/tests/netns_fixture.h"
#include "engine/tests/test_options.h"

namespace corvane::engine {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

// nft rules compare against this mark through std::to_string, which yields its decimal form.
constexpr uint32_t kMark = 0x5163;

// Returns the instance even when start() failed (the EXPECT records that failure); it returns null
// only when creation failed.
std::unique_ptr<Instance> started(std::shared_ptr<const Options> opts) {
  auto inst = Instance::create(std::move(opts), Context::background());
  EXPECT_TRUE(inst.ok()) << inst.error().text;
  if (!inst.ok()) return nullptr;
  auto s = (*inst)->start();
  EXPECT_TRUE(s.ok()) << s.error().text;
  return std::move(*inst);
}

// Writes text and reads the same bytes back.
Result<std::string> echo(Stream& s, const std::string& text) {
  // Bounds the whole echo, both the write and every read, to 5s.
  auto ctx = Context::withTimeout(Context::background(), 5s);
  auto data = std::as_bytes(std::span(text));
  if (auto w = s.write(data, *ctx); !w) return w.error();
  std::string got;
  // Reads until the full text is back, because one read may return fewer bytes; a zero-byte read
  // ends it with "eof".
  while (got.size() < text.size()) {
    std::byte buf[256];
    auto n = s.read(buf, *ctx);
    if (!n) return n.error();
    if (*n == 0) return Error{"eof"};
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  return got;
}

DialOptions withMark(uint32_t mark) {
  DialOptions d;
  d.routing_mark = mark;
  return d;
}

DialOptions boundTo(std::string dev) {
  DialOptions d;
  d.bind_interface = std::move(dev);
  return d;
}

// Members initialise in declaration order: the namespace is made, then entered, and only then is
// the echo server created inside it, with dest taking the server's port.
class LoopbackDial : public ::testing::Test {
 protected:
  NetNs ns{"cvrt"};
  EnterNetNs inside{ns};
  EchoServer server;
  Destination dest{"127.0.0.1", server.port()};
};

TEST_F(LoopbackDial, EchoThroughEachOutboundKind) {
  DialOptions reuse;
  reuse.reuse_addr = true;
  DialOptions viaReuse;
  viaReuse.detour = "reuse";
  // "via" reaches its destination through the "reuse" outbound, named as its detour.
  auto inst = started(options({direct("direct"), block("block"),
                               selector("proxy", {"block", "direct"}, "direct"),
                               selector("first", {"direct", "block"}), direct("reuse", reuse),
                               direct("via", viaReuse)}));
  ASSERT_TRUE(inst);
  auto ctx = Context::background();
  // "proxy" uses its default of direct; "first", which has no default, succeeds through the first
  // member it lists.
  for (const char* tag : {"direct", "proxy", "first", "via"}) {
    auto s = inst->dialTcp(tag, dest, *ctx);
    ASSERT_TRUE(s.ok()) << tag << ": " << s.error().text;
    auto got = echo(**s, std::string("hello through ") + tag);
    ASSERT_TRUE(got.ok()) << tag << ": " << got.error().text;
    EXPECT_EQ(*got, std::string("hello through ") + tag);
  }
  auto refused = inst->dialTcp("block", dest, *ctx);
  ASSERT_FALSE(refused.ok());
  // A block outbound refuses every dial with the destination in the message and "blocked" as the
  // cause.
  EXPECT_EQ(refused.error().text, "dial tcp 127.0.0.1:" + std::to_string(server.port()) + ": blocked");

  // Nothing listens on port 1, so the kernel refuses the connection.
  auto closedPort = inst->dialTcp("direct", {"127.0.0.1", 1}, *ctx);
  ASSERT_FALSE(closedPort.ok());
  EXPECT_EQ(closedPort.error().text, "dial tcp 127.0.0.1:1: connection refused");
}

TEST_F(LoopbackDial, MarksComeFromTheOutboundElseTheRoute) {
  // Unmarked connections to the echo port are refused.
  ASSERT_EQ(ns.run("nft add table inet cvrt"), 0);
  ASSERT_EQ(ns.run("nft 'add chain inet cvrt out { type filter hook output priority 0; }'"), 0);
  // Resets every TCP connection to the echo port whose mark differs from kMark.
  ASSERT_EQ(ns.run("nft add rule inet cvrt out tcp dport " + std::to_string(server.port()) +
                   " meta mark != " + std::to_string(kMark) + " reject with tcp reset"),
            0);
  struct Case {
    const char* name;
    uint32_t routingMark;
    uint32_t defaultMark;
    bool passes;
  };
  // A case passes only when the mark in effect equals kMark; a nonzero outbound routing_mark takes
  // precedence over route.default_mark.
  for (const Case& c : {Case{"no mark", 0, 0, false}, Case{"outbound mark", kMark, 0, true},
                        Case{"route default", 0, kMark, true},
                        Case{"outbound wins over route", kMark, 1, true},
                        Case{"wrong route default", 0, 1, false}}) {
    // Copies the options built for this case so that route.default_mark can be set before the
    // instance is created.
    auto opts = std::make_shared<Options>(*options({direct("direct", withMark(c.routingMark))}));
    opts->route.default_mark = c.defaultMark;
    auto inst = started(opts);
    ASSERT_TRUE(inst);
    auto ctx = Context::withTimeout(Context::background(), 5s);
    auto s = inst->dialTcp("direct", dest, *ctx);
    EXPECT_EQ(s.ok(), c.passes) << c.name << (s.ok() ? "" : ": " + s.error().text);
    if (s.ok()) {
      EXPECT_TRUE(echo(**s, "marked").ok()) << c.name;
    }
  }
}

TEST_F(LoopbackDial, BindsToTheNamedInterface) {
  // The outbound's bind_interface, else route.default_interface.
  struct Case {
    const char* name;
    std::string bindInterface;
    std::string defaultInterface;
    std::string error;  // empty: the echo works
  };
  std::string prefix = "dial tcp 127.0.0.1:" + std::to_string(server.port()) + ": ";
  // An empty error means the case expects the dial and the echo to work; otherwise it gives the
  // expected cause after the dial prefix.
  for (const Case& c : {Case{"outbound", "lo", "", ""},
                        Case{"outbound missing", "cvrtnone", "", "bind to interface cvrtnone: no such device"},
                        Case{"route default", "", "cvrtnone", "bind to interface cvrtnone: no such device"},
                        Case{"outbound wins over route", "lo", "cvrtnone", ""}}) {
    auto opts = std::make_shared<Options>(*options({direct("direct", boundTo(c.bindInterface))}));
    opts->route.default_interface = c.defaultInterface;
    auto inst = started(opts);
    ASSERT_TRUE(inst);
    auto s = inst->dialTcp("direct", dest, *Context::background());
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().text;
      EXPECT_TRUE(echo(**s, "bound").ok()) << c.name;
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().text, prefix + c.error) << c.name;
    }
  }
}

TEST_F(LoopbackDial, ConnectsFromTheSourceAddress) {
  DialOptions from2;
  from2.inet4_bind_address = ip("127.0.0.2");
  DialOptions foreign;
  // The bind fails with "cannot assign requested address" because no interface holds this address.
  foreign.inet4_bind_address = ip("192.0.2.9");  // on no interface of the namespace
  auto inst = started(options({direct("from2", from2), direct("foreign", foreign)}));
  ASSERT_TRUE(inst);
  auto ctx = Context::background();
  auto s = inst->dialTcp("from2", dest, *ctx);
  ASSERT_TRUE(s.ok()) << s.error().text;
  ASSERT_TRUE(echo(**s, "sourced").ok());
  // peers() lists the source address of each connection the server accepted, which shows that the
  // bind address was used.
  EXPECT_EQ(server.peers(), std::vector<std::string>{"127.0.0.2"});
  auto bad = inst->dialTcp("foreign", dest, *ctx);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "dial tcp 127.0.0.1:" + std::to_string(server.port()) +
                                  ": bind 192.0.2.9: cannot assign requested address");
}

// A fresh namespace has no default route, so auto detection finds no interface and the dial fails.
TEST_F(LoopbackDial, AutoDetectNeedsADefaultRoute) {
  auto opts = std::make_shared<Options>(*options({direct("direct")}));
  opts->route.auto_detect_interface = true;
  opts->route.default_interface = "cvrtnone";  // ignored under auto detection
  auto inst = started(opts);
  ASSERT_TRUE(inst);
  auto ctx = Context::background();
  auto none = inst->dialTcp("direct", dest, *ctx);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "dial tcp 127.0.0.1:" + std::to_string(server.port()) +
                                   ": auto detect interface: no default route");
  // A default route through loopback makes lo the interface to bind to.
  ASSERT_EQ(ns.run("ip route add default dev lo"), 0);
  // The second dial succeeds on the same instance, so the interface is detected again on each
  // dial, not once at start.
  auto s = inst->dialTcp("direct", dest, *ctx);
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_TRUE(echo(**s, "detected").ok());
}

TEST_F(LoopbackDial, StreamWaitsEndWithTheContextAndTheStreamGoesOn) {
  auto inst = started(options({direct("direct")}));
  ASSERT_TRUE(inst);
  auto s = inst->dialTcp("direct", dest, *Context::background());
  ASSERT_TRUE(s.ok());
  // Nothing was sent, so the read can only end through its context.
  std::byte buf[16];
  auto ctx = Context::withTimeout(Context::background(), 50ms);
  auto r = (*s)->read(buf, *ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "context deadline exceeded");
  // The read that timed out leaves the stream open and usable.
  auto again = echo(**s, "still there");
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(*again, "still there");

  // close() from another thread aborts a pending read.
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    (*s)->close();
  });
  auto aborted = (*s)->read(buf, *Context::background());
  closer.join();
  EXPECT_FALSE(aborted.ok());
  // Once closed, the stream rejects writes with this text.
  auto after = (*s)->write(std::as_bytes(std::span("x", 1)), *Context::background());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text, "use of closed network connection");
}

TEST_F(LoopbackDial, AStreamOutlivingItsInstanceFails) {
  auto inst = started(options({direct("direct")}));
  ASSERT_TRUE(inst);
  auto s = inst->dialTcp("direct", dest, *Context::background());
  ASSERT_TRUE(s.ok());
  std::byte buf[16];
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    // Closing the instance aborts a read still pending on one of its streams.
    EXPECT_TRUE(inst->close().ok());
  });
  auto r = (*s)->read(buf, *Context::background());
  closer.join();
  EXPECT_FALSE(r.ok());
  auto later = (*s)->read(buf, *Context::background());
  ASSERT_FALSE(later.ok());
  // Every later call on the stream reports the instance as closed.
  EXPECT_EQ(later.error().text, "instance closed");
}

TEST_F(LoopbackDial, HostNamesResolveInTheChosenFamily) {
  DialOptions v6only;
  v6only.domain_strategy = DomainStrategy::ipv6_only;
  auto inst = started(options({direct("direct"), direct("v6", v6only)}));
  ASSERT_TRUE(inst);
  auto ctx = Context::background();
  auto s = inst->dialTcp("direct", {"localhost", server.port()}, *ctx);
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_TRUE(echo(**s, "by name").ok());
  // With no IPv6 address but loopback, the resolver gives no IPv6 answer.
  auto v6 = inst->dialTcp("v6", {"localhost", server.port()}, *ctx);
  ASSERT_FALSE(v6.ok());
  EXPECT_EQ(v6.error().text, "dial tcp localhost:" + std::to_string(server.port()) +
                                 ": lookup localhost: no suitable address");
}

// Sends one datagram, reads one reply of at most 64 bytes, and returns the payload followed by the
// sender's host.
asio::awaitable<Result<std::string>> udpRoundTrip(Outbound* out, Destination to) {
  auto conn = co_await out->dialUdp(to);
  if (!conn) co_return conn.error();
  std::string text = "datagram";
  if (auto w = co_await (*conn)->writePacket(std::as_bytes(std::span(text)), to); !w) co_return w.error();
  std::byte buf[64];
  auto p = co_await (*conn)->readPacket(buf);
  if (!p) co_return p.error();
  (*conn)->close();
  co_return std::string(reinterpret_cast<const char*>(buf), p->size) + " from " + p->from.host;
}

TEST_F(LoopbackDial, UdpSessionsReachTheServerAndNameTheSender) {
  corvane::testing::UdpEchoOnce echo;

  // Built through createInstance with the built-in outbounds so that the static_cast to
  // InstanceImpl can reach outbound() and loop().
  auto made = createInstance(options({direct("direct", withMark(kMark))}), Context::background(),
                             builtinOutbounds());
  ASSERT_TRUE(made.ok());
  auto& inst = static_cast<InstanceImpl&>(**made);
  ASSERT_TRUE(inst.start().ok());
  Outbound* out = inst.outbound("direct");
  ASSERT_NE(out, nullptr);
  auto ctx = Context::withTimeout(Context::background(), 5s);
  // runBlocking runs the coroutine on the instance's loop; under kCancelAndWait an ended context
  // cancels it and waits for it to finish.
  auto got = runBlocking<std::string>(
      inst.loop(), *ctx, [out, port = echo.port()] { return udpRoundTrip(out, {"127.0.0.1", port}); },
      OnContextDone::kCancelAndWait);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(*got, "datagram from 127.0.0.1");
}

// Spawns the awaitable on io and runs io until it has no work left; restart() is needed because an
// earlier run() left io stopped.
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

// Returns -1 when getsockopt fails, because value is left as it was set.
int intOption(int fd, int level, int option) {
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(fd, level, option, &value, &len);
  return value;
}

// A listener that accepts data in the SYN once the client holds its cookie;
// the kernel completes the handshakes, nothing needs to accept them.
class FastOpenListener {
 public:
  // Binding to port 0 lets the kernel pick a loopback port, which getsockname then reads back;
  // TCP_FASTOPEN allows up to 16 pending Fast Open requests.
  FastOpenListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int queue = 16;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_FASTOPEN, &queue, sizeof queue);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
  }
  ~FastOpenListener() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Whether the connection's SYN carried data the server acknowledged.
bool synCarriedData(int fd) {
  // Waits up to 100 × 10ms for the connection to become established, then reports whether the
  // kernel flags its SYN as having carried data.
  tcp_info info{};
  for (int i = 0; i < 100; ++i) {
    socklen_t len = sizeof info;
    ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
    if (info.tcpi_state == TCP_ESTABLISHED) break;
    std::this_thread::sleep_for(10ms);
  }
  return (info.tcpi_options & TCPI_OPT_SYN_DATA) != 0;
}

TEST_F(LoopbackDial, FastOpenSendsTheFirstWriteInTheSyn) {
  // Value 3 enables Fast Open for both client and server sockets in this namespace.
  ASSERT_EQ(ns.run("sysctl -qw net.ipv4.tcp_fastopen=3"), 0);
  FastOpenListener listener;
  asio::io_context io;
  for (bool fastOpen : {false, true}) {
    SCOPED_TRACE(fastOpen ? "tcp_fast_open" : "plain");
    DialOptions d;
    d.tcp_fast_open = fastOpen;
    Dialer dialer(io.get_executor(), d, {}, nullptr);
    // The first connection fetches the cookie; the second can use it.
    bool carried = false;
    // Only the second round's result counts, since the first round only obtains the cookie.
    for (int round = 0; round < 2; ++round) {
      auto socket = runOn(io, dialer.connectSocket({"127.0.0.1", listener.port()}));
      ASSERT_TRUE(socket.ok()) << socket.error().text;
      std::error_code ec;
      asio::write(*socket, asio::buffer(std::string("first write")), ec);
      ASSERT_FALSE(ec) << ec.message();
      carried = synCarriedData(socket->native_handle());
    }
    // Data rides in the SYN only when tcp_fast_open is set, even after the cookie has been
    // obtained.
    EXPECT_EQ(carried, fastOpen);
  }
}

TEST_F(LoopbackDial, MultipathAndFragmentationReachTheSockets) {
  asio::io_context io;
  DialOptions mptcp;
  mptcp.tcp_multi_path = true;
  Dialer multipath(io.get_executor(), mptcp, {}, nullptr);
  auto socket = runOn(io, multipath.connectSocket(dest));
  ASSERT_TRUE(socket.ok()) << socket.error().text;
  // SO_PROTOCOL reports MPTCP when the dialer asked for a multipath socket.
  EXPECT_EQ(intOption(socket->native_handle(), SOL_SOCKET, SO_PROTOCOL), IPPROTO_MPTCP);
  std::error_code ec;
  std::string text = "over mptcp";
  asio::write(*socket, asio::buffer(text), ec);
  std::string got(text.size(), '\0');
  asio::read(*socket, asio::buffer(got), ec);
  EXPECT_EQ(got, text) << "a plain TCP server is reached all the same";

  struct Case {
    std::optional<bool> fragment;
    int v4, v6;  // IP_MTU_DISCOVER and IPV6_MTU_DISCOVER; -1 = the system's choice
  };
  // true forbids the DF bit (DONT), false sets it (DO), and an unset value leaves the socket at
  // the kernel default.
  for (const Case& c : {Case{true, IP_PMTUDISC_DONT, IPV6_PMTUDISC_DONT},
                        Case{false, IP_PMTUDISC_DO, IPV6_PMTUDISC_DO}, Case{std::nullopt, -1, -1}}) {
    DialOptions d;
    d.udp_fragment = c.fragment;
    Dialer dialer(io.get_executor(), d, {}, nullptr);
    auto v4 = dialer.openUdpSocket(asio::ip::udp::v4());
    auto v6 = dialer.openUdpSocket(asio::ip::udp::v6());
    ASSERT_TRUE(v4.ok() && v6.ok());
    int got4 = intOption(v4->native_handle(), IPPROTO_IP, IP_MTU_DISCOVER);
    int got6 = intOption(v6->native_handle(), IPPROTO_IPV6, IPV6_MTU_DISCOVER);
    if (c.fragment) {
      EXPECT_EQ(got4, c.v4);
      EXPECT_EQ(got6, c.v6);
    } else {
      // When the option is unset, the IPv4 socket is compared with a freshly opened plain socket
      // instead of a fixed value.
      asio::ip::udp::socket plain(io, asio::ip::udp::v4());
      EXPECT_EQ(got4, intOption(plain.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER));
    }
  }
}

// A second namespace behind a veth pair drops every SYN to 192.0.2.2.
class SilentPeerDial : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ns.run("ip link add cvrta type veth peer name cvrtb netns " + peer.name()), 0);
    ASSERT_EQ(ns.run("ip addr add 192.0.2.1/24 dev cvrta"), 0);
    ASSERT_EQ(ns.run("ip link set cvrta up"), 0);
    ASSERT_EQ(peer.run("ip addr add 192.0.2.2/24 dev cvrtb"), 0);
    ASSERT_EQ(peer.run("ip link set cvrtb up"), 0);
    ASSERT_EQ(peer.run("nft add table inet cvrt"), 0);
    ASSERT_EQ(peer.run("nft 'add chain inet cvrt in { type filter hook input priority 0; }'"), 0);
    ASSERT_EQ(peer.run("nft add rule inet cvrt in tcp flags syn drop"), 0);
  }

  NetNs ns{"cvrt"};
  NetNs peer{"cvrt"};
  EnterNetNs inside{ns};
  Destination dest{"192.0.2.2", 80};
};

TEST_F(SilentPeerDial, ContextEndsTheDial) {
  // The selector has only direct, so this checks that a deadline also ends a dial made through a
  // selector.
  auto inst = started(options({direct("direct"), selector("proxy", {"direct"})}));
  ASSERT_TRUE(inst);
  auto deadline = Context::withTimeout(Context::background(), 100ms);
  auto timedOut = inst->dialTcp("proxy", dest, *deadline);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().text, "context deadline exceeded");

  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto cancelled = inst->dialTcp("direct", dest, *ctx);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().text, "context canceled");
  // The kernel alone would go on retrying the SYN for minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Returns the remote address of whichever connection connectAddresses settles on.
asio::awaitable<Result<std::string>> remoteOf(Dialer& dialer, std::vector<asio::ip::address> addrs,
                                              uint16_t port, std::chrono::nanoseconds fallbackDelay) {
  auto s = co_await dialer.connectAddresses(std::move(addrs), port, "dial", fallbackDelay);
  if (!s) co_return s.error();
  std::error_code ec;
  co_return s->remote_endpoint(ec).address().to_string();
}

TEST_F(SilentPeerDial, ASilentFamilyGivesWayToTheOtherAfterTheFallbackDelay) {
  // nodad makes the IPv6 addresses usable at once instead of waiting out duplicate address
  // detection.
  ASSERT_EQ(ns.run("ip addr add 2001:db8::1/64 dev cvrta nodad"), 0);
  ASSERT_EQ(peer.run("ip addr add 2001:db8::2/64 dev cvrtb nodad"), 0);
  EchoServer server;
  auto silent = asio::ip::make_address("2001:db8::2");
  auto local = asio::ip::make_address("127.0.0.1");

  DialOptions d;
  d.fallback_delay = 50ms;
  auto loop = std::make_shared<EventLoop>();
  Dialer dialer(loop->executor(), d, {}, nullptr);
  // Declared after the dialer, so it is destroyed first and shuts the loop down while the dialer
  // still exists.
  struct Stop {
    EventLoop& loop;
    ~Stop() { loop.shutdown(); }  // before the dialer goes: its turns run on the loop
  } stop{*loop};
  loop->start();
  // fallbackDelay: the connection's own (route-options); 0 = the dial field's.
  auto connect = [&](std::vector<asio::ip::address> addrs, Context& ctx,
                     std::chrono::nanoseconds fallbackDelay = {}) {
    // kReturnAtOnce returns as soon as the context ends, without waiting for the coroutine to
    // finish.
    return runBlocking<std::string>(
        loop, ctx,
        [&dialer, addrs, port = server.port(), fallbackDelay] {
          return remoteOf(dialer, addrs, port, fallbackDelay);
        },
        OnContextDone::kReturnAtOnce);
  };

  auto brief = Context::withTimeout(Context::background(), 100ms);
  // With only the silent address, nothing can win before the 100ms deadline.
  auto alone = connect({silent}, *brief);
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().text, "context deadline exceeded") << "the IPv6 peer is not silent";

  auto ctx = Context::withTimeout(Context::background(), 5s);
  // The silent IPv6 address is tried first; after the 50ms fallback delay the loopback address is
  // tried as well and wins.
  auto raced = connect({silent, local}, *ctx);
  ASSERT_TRUE(raced.ok()) << raced.error().text;
  EXPECT_EQ(*raced, "127.0.0.1");
  // With loopback listed first, it connects without any fallback wait.
  auto direct = connect({local, silent}, *ctx);
  ASSERT_TRUE(direct.ok()) << direct.error().text;
  EXPECT_EQ(*direct, "127.0.0.1");

  auto held = Context::withTimeout(Context::background(), 300ms);
  // A per-connection delay of 1h replaces the dialer's 50ms, so loopback is never tried before the
  // 300ms deadline.
  auto waiting = connect({silent, local}, *held, 1h);
  ASSERT_FALSE(waiting.ok());
  EXPECT_EQ(waiting.error().text, "context deadline exceeded")
      << "the dial field's delay ran in place of the connection's own";
}

TEST_F(SilentPeerDial, ConnectTimeoutEndsTheDial) {
  DialOptions d;
  // connect_timeout fails the dial with "i/o timeout", a cause distinct from the context errors.
  d.connect_timeout = 100ms;
  auto inst = started(options({direct("direct", d)}));
  ASSERT_TRUE(inst);
  auto r = inst->dialTcp("direct", dest, *Context::background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "dial tcp 192.0.2.2:80: i/o timeout");
}

TEST_F(SilentPeerDial, InstanceContextAndCloseEndPendingDials) {
  auto instCtx = Context::withCancel(Context::background());
  // The instance is created with a cancellable context of its own, which the test cancels while
  // the dial waits.
  auto made = Instance::create(options({direct("direct")}), instCtx);
  ASSERT_TRUE(made.ok());
  auto& inst = **made;
  ASSERT_TRUE(inst.start().ok());

  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    instCtx->cancel();
  });
  auto r = inst.dialTcp("direct", dest, *Context::background());
  canceller.join();
  ASSERT_FALSE(r.ok());
  // Cancelling the instance's context gives the dial error with "operation was canceled", unlike
  // the "context canceled" that a caller's context gives.
  EXPECT_EQ(r.error().text, "dial tcp 192.0.2.2:80: operation was canceled");

  // A fresh instance closed under a pending dial.
  auto other = started(options({direct("direct")}));
  ASSERT_TRUE(other);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(other->close().ok());
  });
  auto r2 = other->dialTcp("direct", dest, *Context::background());
  closer.join();
  // Only the failure is checked here, not its text.
  ASSERT_FALSE(r2.ok());
}

// Answers A queries for kTestName with 127.0.0.1 (every other query with no
// records) on UDP 192.0.2.2:53 of the peer namespace, counting the queries.
class DnsResponder {
 public:
  static constexpr const char* kTestName = "echo.cvm.test";

  explicit DnsResponder(const NetNs& peer) {
    {
      EnterNetNs there(peer);  // the socket stays in the namespace it was made in
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ::inet_pton(AF_INET, "192.0.2.2", &addr.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
      throw std::runtime_error("dns responder bind");
    // An eventfd lets the destructor wake the poll in serve() and stop it.
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~DnsResponder() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
    ::close(fd_);
  }

  int queries() const { return queries_; }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      // A poll error or a readable stop descriptor ends the thread.
      if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
      uint8_t buf[512];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      // Every datagram received counts as a query, even one that does not parse.
      if (n <= 0) continue;
      ++queries_;
      std::span<const uint8_t> query(buf, static_cast<size_t>(n));
      auto q = dns::parseQuery(query);
      if (!q) continue;
      // The reply echoes the query's question with no records; only the test name's A query gets
      // an answer appended.
      dns::Bytes response = dns::emptyResponse(query, *q, 0);
      if (q->name == kTestName && q->type == dns::kTypeA) {
        response[7] = 1;  // one answer: a pointer to the question's name, A, IN, TTL 60, 127.0.0.1
        response.insert(response.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
      }
      ::sendto(fd_, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  int fd_ = -1;
  int stop_ = -1;
  // Atomic because the serve thread increments it while the test thread reads it.
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// Same round trip as echo(), but over the outbound's coroutine interface, run on the loop instead
// of through a blocking Stream.
asio::awaitable<Result<std::string>> echoOver(Outbound& out, Destination to) {
  auto conn = co_await out.dialTcp(to);
  if (!conn) co_return conn.error();
  std::string text = "by marked name";
  if (auto w = co_await (*conn)->writeAll(std::as_bytes(std::span(text))); !w) co_return w.error();
  std::string got;
  while (got.size() < text.size()) {
    std::byte buf[64];
    auto n = co_await (*conn)->readSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return Error{"eof"};
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  (*conn)->close();
  co_return got;
}

// The client namespace drops DNS queries without the engine's mark, as the
// kill switch does; the only nameserver sits behind a veth pair.
class MarkedLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ns.run("ip link add cvma type veth peer name cvmb netns " + peer.name()), 0);
    ASSERT_EQ(ns.run("ip addr add 192.0.2.1/24 dev cvma"), 0);
    ASSERT_EQ(ns.run("ip link set cvma up"), 0);
    ASSERT_EQ(peer.run("ip addr add 192.0.2.2/24 dev cvmb"), 0);
    ASSERT_EQ(peer.run("ip link set cvmb up"), 0);
    ASSERT_EQ(ns.run("nft add table inet cvm"), 0);
    ASSERT_EQ(ns.run("nft 'add chain inet cvm out { type filter hook output priority 0; }'"), 0);
    // Drops every TCP or UDP packet to port 53 that lacks kMark, so only marked lookups reach the
    // nameserver.
    ASSERT_EQ(ns.run("nft add rule inet cvm out meta l4proto { tcp, udp } th dport 53 meta mark != " +
                     std::to_string(kMark) + " drop"),
              0);
    // A per-process resolv.conf in /tmp, given to each Direct through DialDefaults.resolvConfPath,
    // names the peer as the only nameserver.
    std::ofstream(resolvConf) << "# written by the test\nnameserver 192.0.2.2\n";
    // The responder is created only after the veth pair exists, because it binds to the peer's
    // 192.0.2.2.
    responder.emplace(peer);
    loop->start();
  }
  void TearDown() override {
    loop->shutdown();
    std::filesystem::remove(resolvConf);
  }

  // Builds a Direct outbound on the fixture's loop without an instance, so the default mark and
  // resolv.conf path come from DialDefaults.
  std::shared_ptr<Direct> direct(DialOptions dial, uint32_t defaultMark) {
    DialDefaults defaults;
    defaults.defaultMark = defaultMark;
    defaults.resolvConfPath = resolvConf;
    return std::make_shared<Direct>("direct", Dialer(loop->executor(), dial, defaults, nullptr));
  }

  Result<std::string> echoThrough(DialOptions dial, uint32_t defaultMark,
                                  std::chrono::milliseconds limit = 5s) {
    auto ctx = Context::withTimeout(Context::background(), limit);
    return runBlocking<std::string>(
        loop, *ctx,
        [out = direct(dial, defaultMark), port = server.port()] {
          return echoOver(*out, {DnsResponder::kTestName, port});
        },
        OnContextDone::kCancelAndWait);
  }

  NetNs ns{"cvm"};
  NetNs peer{"cvm"};
  EnterNetNs inside{ns};
  EchoServer server;
  std::string resolvConf = "/tmp/cvm-resolv-" + std::to_string(::getpid()) + ".conf";
  std::optional<DnsResponder> responder;
  std::shared_ptr<EventLoop> loop = std::make_shared<EventLoop>();
};

TEST_F(MarkedLookup, NamesResolveThroughQueriesCarryingTheMark) {
  struct Case {
    const char* name;
    uint32_t routingMark;
    uint32_t defaultMark;
    DomainStrategy strategy;
  };
  for (const Case& c : {Case{"outbound mark", kMark, 0, DomainStrategy::as_is},
                        Case{"route default mark", 0, kMark, DomainStrategy::as_is},
                        Case{"outbound mark, IPv6 first", kMark, 1, DomainStrategy::prefer_ipv6}}) {
    DialOptions dial = withMark(c.routingMark);
    dial.domain_strategy = c.strategy;
    auto got = echoThrough(dial, c.defaultMark);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text;
    EXPECT_EQ(*got, "by marked name") << c.name;
  }
  // At least one lookup reached the responder, which shows that the name was resolved through it.
  EXPECT_GT(responder->queries(), 0);

  // A datagram to the name is sent to the address the marked lookup found.
  corvane::testing::UdpEchoOnce echo;
  auto ctx = Context::withTimeout(Context::background(), 5s);
  auto got = runBlocking<std::string>(
      loop, *ctx,
      [out = direct(withMark(kMark), 0), port = echo.port()] {
        // The UDP destination is a name, so it is resolved through the same marked lookup before
        // the datagram is sent.
        return udpRoundTrip(out.get(), {DnsResponder::kTestName, port});
      },
      OnContextDone::kCancelAndWait);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(*got, "datagram from 127.0.0.1");
}

TEST_F(MarkedLookup, QueriesWithAnotherMarkAreDropped) {
  auto got = echoThrough(withMark(1), 0);
  ASSERT_FALSE(got.ok());
  std::string name = DnsResponder::kTestName;
  // The nft drop in the output hook makes the query's write fail with "operation not permitted",
  // which appears inside the lookup and dial prefixes.
  EXPECT_EQ(got.error().text, "dial tcp " + name + ":" + std::to_string(server.port()) + ": lookup " +
                                  name + ": write udp 192.0.2.2:53: operation not permitted");
  // No query got past the filter to the responder.
  EXPECT_EQ(responder->queries(), 0);
}

TEST_F(MarkedLookup, ASilentNameserverEndsWithTheDial) {
  // No host has this address: queries to it go unanswered.
  std::ofstream(resolvConf) << "nameserver 192.0.2.3\n";
  DialOptions limited = withMark(kMark);
  // connect_timeout also bounds the lookup, so the unanswered query ends with "i/o timeout".
  limited.connect_timeout = 100ms;
  auto timedOut = echoThrough(limited, 0);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().text, "dial tcp " + std::string(DnsResponder::kTestName) + ":" +
                                       std::to_string(server.port()) + ": i/o timeout");
  // With no connect_timeout, only the 100ms context ends the unanswered lookup.
  auto cancelled = echoThrough(withMark(kMark), 0, 100ms);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().text, "context deadline exceeded");
}

}  // namespace
}  // namespace corvane::engine
