/*
 * Runs SystemStack against a real TUN device in a private network namespace, with the test thread
 * acting as client through ordinary kernel sockets. The stack runs on io_, driven by the loop_
 * thread, and hands flows to EchoHandler. EchoHandler greets and echoes TCP, and for UDP gives out
 * EchoPacketConn, whose replies appear to come from the destination. Handler counters are atomic
 * or guarded by mu because the test thread reads them while the loop changes them, and stack state
 * is read through onLoop. Each test calls start before sending, and TearDown closes the stack on
 * its loop before stopping it.
 */
#include "engine/stack/system_stack.h"

#include <fcntl.h>
#include <linux/udp.h>
#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "engine/stack/checksum.h"
#include "engine/stack/tests/netns_fixture.h"

namespace corvane::engine::stack {
namespace {

using namespace testing;
using namespace std::chrono_literals;
// as_tuple makes each awaited operation yield its error code with its result instead of throwing,
// so the code below tests ec itself.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// Echoes every datagram back as if its destination had answered.
class EchoPacketConn : public PacketConn {
 public:
  // The timer expires at time_point::max, so a wait on it ends only when it is cancelled. That
  // makes it the wake-up signal from writePacket and close to a waiting readPacket.
  EchoPacketConn(asio::any_io_executor ex, std::atomic<int>& closed)
      : signal_(ex, Clock::time_point::max()), closedCount_(closed) {}

  // A cancelled wait returns an ignored error and the loop re-checks the queue, and a closed
  // connection wins over queued data. A datagram longer than buf is cut to buf's size. Its
  // Destination is returned as the sender, so the reply appears to come from where it was sent.
  asio::awaitable<Result<Packet>> readPacket(std::span<std::byte> buf) override {
    while (queue_.empty() && !closed_) co_await signal_.async_wait(kAwait);
    if (closed_) co_return Error{"closed"};
    auto [data, from] = std::move(queue_.front());
    queue_.pop_front();
    size_t n = std::min(buf.size(), data.size());
    std::memcpy(buf.data(), data.data(), n);
    co_return Packet{n, from};
  }
  asio::awaitable<Status> writePacket(std::span<const std::byte> data,
                                      const Destination& to) override {
    queue_.emplace_back(std::vector<std::byte>(data.begin(), data.end()), to);
    signal_.cancel_one();
    co_return Status{};
  }
  // Repeated calls count only once. cancel wakes every waiting reader, so each one returns the
  // closed error.
  void close() override {
    if (closed_) return;
    closed_ = true;
    signal_.cancel();
    ++closedCount_;
  }

 private:
  std::deque<std::pair<std::vector<std::byte>, Destination>> queue_;
  asio::steady_timer signal_;
  bool closed_ = false;
  // Refers to the handler's counter, which must outlive this connection.
  std::atomic<int>& closedCount_;
};

// Answers each TCP connection with the destination it saw, then echoes.
class EchoHandler : public TunHandler {
 public:
  asio::awaitable<void> serveTcp(asio::ip::tcp::socket socket, Endpoint source,
                                 Endpoint destination) override {
    {
      std::lock_guard lock(mu);
      tcpSources.push_back(source);
    }
    std::string greeting = destination.address.to_string() + " " +
                           std::to_string(destination.port) + "\n";
    co_await asio::async_write(socket, asio::buffer(greeting), kAwait);
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kAwait);
      if (ec) co_return;
      co_await asio::async_write(socket, asio::buffer(buf, n), kAwait);
    }
  }
  // Every call is counted, refused ones included. A refused port yields a route with unreachable
  // set and no conn. Otherwise the conn is built on the coroutine's executor, so its timer runs on
  // the stack's loop.
  asio::awaitable<Result<UdpRoute>> openUdp(Endpoint source, Endpoint destination,
                                            std::span<const uint8_t> first) override {
    ++udpOpened;
    UdpRoute route;
    if (destination.port == refusedPort) {
      route.unreachable = true;
      co_return route;
    }
    route.conn = std::make_unique<EchoPacketConn>(co_await asio::this_coro::executor, udpClosed);
    route.idleTimeout = udpIdle;
    co_return route;
  }

  std::mutex mu;
  std::vector<Endpoint> tcpSources;
  // Atomic because openUdp and close run on the loop while tests read these counters from their
  // own thread.
  std::atomic<int> udpOpened{0};
  std::atomic<int> udpClosed{0};
  std::optional<Clock::duration> udpIdle;  // the timeout the handler asks for
  uint16_t refusedPort = 0;                // sessions to it are refused
};

// Every case runs on a plain device and on one with virtio-net headers and
// offloads, whose packets come as super-packets with checksums to finish.
class SystemStackTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    enterPrivateNetns();
    // GetParam() picks the device kind: true means virtio-net headers with offloads.
    tunFd_ = createTun(GetParam());
    ASSERT_GE(tunFd_, 0) << "TUN device";
  }

  void start(SystemStackConfig config = {}) {
    config.addresses = {{asio::ip::make_address("172.19.0.1"), 30},
                        {asio::ip::make_address("fdfe:dcba:9876::1"), 126}};
    auto s = SystemStack::start(io_.get_executor(), tunFd_, config, handler_);
    ASSERT_TRUE(s) << s.error().text;
    stack_ = *s;
    loop_ = std::thread([this] { io_.run(); });
  }

  // close is posted so it runs on the loop thread, and the promise blocks until it has run. Only
  // then is the loop stopped and joined. The TUN descriptor is closed last.
  void TearDown() override {
    if (stack_) {
      std::promise<void> closed;
      asio::post(io_, [&] {
        stack_->close();
        closed.set_value();
      });
      closed.get_future().wait();
      io_.stop();
      loop_.join();
      stack_.reset();
    }
    if (tunFd_ >= 0) ::close(tunFd_);
  }

  // Runs f on the loop and returns its result.
  template <class F>
  auto onLoop(F f) {
    // Must not be called from the loop thread, because it blocks on the future until the loop runs
    // f.
    std::promise<decltype(f())> p;
    asio::post(io_, [&] { p.set_value(f()); });
    return p.get_future().get();
  }

  int tunFd_ = -1;
  asio::io_context io_;
  std::thread loop_;
  std::shared_ptr<EchoHandler> handler_ = std::make_shared<EchoHandler>();
  std::shared_ptr<SystemStack> stack_;
};

TEST_P(SystemStackTest, TcpConnectionsReachHandlerWithOriginalDestination) {
  start();
  struct Case {
    std::string ip;
    uint16_t port;
    std::string source;
  };
  std::vector<Case> cases{{"198.51.100.7", 8080, "172.19.0.1"},
                          {"198.51.100.7", 8081, "172.19.0.1"},
                          {"2001:db8::7", 443, "fdfe:dcba:9876::1"}};
  std::vector<int> fds;
  // All connections open at once, so each must keep its own translation.
  for (const auto& c : cases) {
    int fd = connectTcp(c.ip, c.port);
    ASSERT_GE(fd, 0) << c.ip;
    fds.push_back(fd);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].ip);
    std::string greeting = cases[i].ip + " " + std::to_string(cases[i].port) + "\n";
    EXPECT_EQ(readExactly(fds[i], greeting.size()), greeting);
    // Each connection sends 100000 bytes of a different letter, so crossed streams would show.
    std::string data(100000, static_cast<char>('a' + i));
    EXPECT_EQ(echoRoundTrip(fds[i], data), data);
  }
  for (int fd : fds) ::close(fd);
  std::lock_guard lock(handler_->mu);
  ASSERT_EQ(handler_->tcpSources.size(), cases.size());
  // Every source must be one of the two device addresses set in start.
  for (const auto& source : handler_->tcpSources) {
    EXPECT_TRUE(source.address.to_string() == "172.19.0.1" ||
                source.address.to_string() == "fdfe:dcba:9876::1")
        << source.address.to_string();
  }
}

// Takes every descriptor the process has left but `spare`, until it goes.
class DescriptorsTaken {
 public:
  // Opens /dev/null until open fails, which happens at the descriptor limit, then closes up to
  // spare of them so that many stay free.
  explicit DescriptorsTaken(size_t spare) {
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
    for (size_t i = 0; i < spare && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  std::vector<int> taken_;
};

// Whether a new connection is refused with a reset at once: the kernel's
// listener completes the handshake, so the reset comes to an open connection.
bool refusedAtOnce(const std::string& ip, uint16_t port) {
  // The connect is non-blocking and its result is ignored. A socket that cannot be made counts as
  // not refused.
  SockAddr to = sockAddr(ip, port);
  int fd = ::socket(to.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::connect(fd, to.get(), to.length);
  char byte;
  // A reset is reported as readable, whether it came before or after the
  // connect finished.
  bool reset = waitReadable(fd, 5s) && ::recv(fd, &byte, 1, 0) < 0 && errno == ECONNRESET;
  ::close(fd);
  return reset;
}

// Past its bound of connections, and with the process out of descriptors,
// the stack refuses a new connection with a reset at once (instead of leaving
// it accepted by the kernel and unanswered); the ones it carries go on.
TEST_P(SystemStackTest, ConnectionsPastTheLimitAreResetAndTheCarriedOnesGoOn) {
  SystemStackConfig config;
  config.maxTcpConnections = 2;
  start(config);
  const std::string greeting = "198.51.100.7 80\n";
  auto open = [&] {
    int fd = connectTcp("198.51.100.7", 80);
    EXPECT_GE(fd, 0);
    return fd;
  };
  auto carries = [&](int fd) { return echoRoundTrip(fd, "still here") == "still here"; };
  // a and b fill the bound of two.
  int a = open(), b = open();
  ASSERT_EQ(readExactly(a, greeting.size()), greeting);
  ASSERT_EQ(readExactly(b, greeting.size()), greeting);
  EXPECT_TRUE(refusedAtOnce("198.51.100.7", 80)) << "past the bound";
  EXPECT_TRUE(carries(a));
  EXPECT_TRUE(carries(b));

  ::close(b);
  // Polls the stack until b's close brings its count down to 1, or until five seconds pass. A
  // refusal after that comes from the missing descriptor, not the bound.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (onLoop([&] { return stack_->tcpConnections(); }) > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  {
    // One descriptor left, for the client's own socket.
    DescriptorsTaken taken(1);
    EXPECT_TRUE(refusedAtOnce("198.51.100.7", 80)) << "out of descriptors";
    EXPECT_TRUE(carries(a));
  }
  // With descriptors back, the freed slot takes a new connection while a stays open, two
  // connections in all.
  int again = open();
  EXPECT_EQ(readExactly(again, greeting.size()), greeting) << "descriptors back";
  ::close(again);
  ::close(a);
}

TEST_P(SystemStackTest, UdpSessionRepliesComeFromDestinationAndExpire) {
  SystemStackConfig config;
  // With a 200 ms timeout swept every 20 ms, an idle session ends soon after the last reply. The
  // 5-second deadline below only bounds a failure.
  config.udpTimeout = 200ms;
  config.sweepInterval = 20ms;
  start(config);
  for (std::string ip : {"198.51.100.7", "2001:db8::53"}) {
    SCOPED_TRACE(ip);
    int opened = handler_->udpOpened, closed = handler_->udpClosed;
    SockAddr to = sockAddr(ip, 53);
    int fd = ::socket(to.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (std::string msg : {"first", "second"}) {
      // Both messages leave from the same socket, so they share one address pair and one session.
      ASSERT_EQ(::sendto(fd, msg.data(), msg.size(), 0, to.get(), to.length), (ssize_t)msg.size());
      ASSERT_TRUE(waitReadable(fd, 5s));
      char buf[64];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      EXPECT_EQ(std::string(buf, n > 0 ? n : 0), msg);
      ASSERT_EQ(fromLen, to.length);
      // The sender address is compared byte for byte with the destination sockaddr, port included.
      EXPECT_EQ(std::memcmp(&from, &to.storage, fromLen), 0) << "reply must come from the destination";
    }
    EXPECT_EQ(handler_->udpOpened, opened + 1) << "one session per address pair";
    auto deadline = Clock::now() + 5s;
    while (handler_->udpClosed == closed && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(handler_->udpClosed, closed + 1) << "an idle session ends after udp_timeout";
    EXPECT_EQ(onLoop([&] { return stack_->udpSessions(); }), 0u);
    ::close(fd);
  }
}

TEST_P(SystemStackTest, HandlerTimeoutOverridesTheStacks) {
  SystemStackConfig config;
  config.udpTimeout = std::chrono::hours(1);
  config.sweepInterval = 20ms;
  // The handler's 150 ms must end the session, although the stack's own timeout is one hour.
  handler_->udpIdle = 150ms;
  start(config);
  SockAddr to = sockAddr("198.51.100.7", 123);
  int fd = ::socket(to.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::sendto(fd, "t", 1, 0, to.get(), to.length), 1);
  ASSERT_TRUE(waitReadable(fd, 5s));
  auto deadline = Clock::now() + 5s;
  while (handler_->udpClosed == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(handler_->udpClosed, 1) << "the session ends after the handler's timeout, not the hour";
  ::close(fd);
}

TEST_P(SystemStackTest, ASessionPastTheLimitEndsTheLeastRecentlyActive) {
  SystemStackConfig config;
  config.maxUdpSessions = 3;
  start(config);
  SockAddr to = sockAddr("198.51.100.7", 53);
  // One exchange on a socket of its own: a session each.
  auto exchange = [&](int fd) {
    // Each exchange waits for its reply, so sessions are touched in the order of the calls.
    ASSERT_EQ(::sendto(fd, "q", 1, 0, to.get(), to.length), 1);
    ASSERT_TRUE(waitReadable(fd, 5s));
    char buf[8];
    ASSERT_EQ(::recv(fd, buf, sizeof buf, 0), 1);
  };
  int fds[4];
  for (int& fd : fds) fd = ::socket(to.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Trace with a bound of three: fds 0, 1 and 2 open sessions, then reusing fd 0 orders them from
  // least recent as 1, 2, 0. fd 3 ends session 1, leaving 2, 0, 3. Using fds 0 and 2 reorders them
  // to 3, 0, 2 without opening anything. fd 1 then opens a fifth session and ends fd 3's.
  for (int i = 0; i < 3; ++i) exchange(fds[i]);
  exchange(fds[0]);  // the first is active again: the second is now the least
  EXPECT_EQ(handler_->udpClosed, 0);
  exchange(fds[3]);
  EXPECT_EQ(handler_->udpClosed, 1) << "the fourth session ends one";
  EXPECT_EQ(onLoop([&] { return stack_->udpSessions(); }), 3u);
  exchange(fds[0]);
  exchange(fds[2]);
  EXPECT_EQ(handler_->udpOpened, 4) << "the first and third kept their sessions";
  exchange(fds[1]);
  EXPECT_EQ(handler_->udpOpened, 5) << "the second's had ended: it opens anew";
  EXPECT_EQ(onLoop([&] { return stack_->udpSessions(); }), 3u);
  for (int fd : fds) ::close(fd);
}

TEST_P(SystemStackTest, RefusedSessionTellsTheClientAtOnce) {
  // Port 9 is refused by the handler, so the stack answers with an ICMP port unreachable.
  handler_->refusedPort = 9;
  start();
  for (std::string ip : {"198.51.100.7", "2001:db8::9"}) {
    SCOPED_TRACE(ip);
    SockAddr to = sockAddr(ip, 9);
    int fd = ::socket(to.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A connected UDP socket has the kernel report that ICMP error as ECONNREFUSED on the next
    // receive.
    ASSERT_EQ(::connect(fd, to.get(), to.length), 0);
    ASSERT_EQ(::send(fd, "x", 1, 0), 1);
    ASSERT_TRUE(waitReadable(fd, 5s)) << "no ICMP error came back";
    char buf[8];
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(fd);
  }
}

TEST_P(SystemStackTest, EchoRequestsAnsweredLocally) {
  start();
  struct Case {
    std::string ip;
    int protocol;
    uint8_t request, reply;
  };
  // No handler takes part here, because the stack answers these echo requests itself.
  for (const Case& c : {Case{"198.51.100.99", IPPROTO_ICMP, ICMP_ECHO, ICMP_ECHOREPLY},
                        Case{"2001:db8::99", IPPROTO_ICMPV6, ICMP6_ECHO_REQUEST, ICMP6_ECHO_REPLY}}) {
    SCOPED_TRACE(c.ip);
    SockAddr to = sockAddr(c.ip, 0);
    int fd = ::socket(to.family, SOCK_RAW | SOCK_CLOEXEC, c.protocol);
    ASSERT_GE(fd, 0);
    // The message holds type, code 0, a zero checksum, identifier 0x1234, sequence 1 and four data
    // bytes. Only the ICMPv4 checksum is filled in here, because the kernel computes the checksum
    // for raw ICMPv6 sockets.
    uint8_t msg[12] = {c.request, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
    if (c.protocol == IPPROTO_ICMP) {
      ChecksumSum sum;
      sum.add(msg);
      uint16_t v = sum.finish();
      msg[2] = static_cast<uint8_t>(v >> 8);
      msg[3] = static_cast<uint8_t>(v);
    }
    ASSERT_EQ(::sendto(fd, msg, sizeof msg, 0, to.get(), to.length), (ssize_t)sizeof msg);
    bool answered = false;
    auto deadline = Clock::now() + 5s;
    // A raw socket may deliver other ICMP traffic, so packets are read until one has the reply
    // type and identifier 0x1234.
    while (!answered && Clock::now() < deadline && waitReadable(fd, 1s)) {
      uint8_t buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Raw ICMPv4 sockets deliver the IP header too.
      size_t at = c.protocol == IPPROTO_ICMP ? (buf[0] & 0x0f) * 4 : 0;
      answered = n >= static_cast<ssize_t>(at + 8) && buf[at] == c.reply && buf[at + 4] == 0x12 &&
                 buf[at + 5] == 0x34;
    }
    EXPECT_TRUE(answered);
    ::close(fd);
  }
}

TEST_P(SystemStackTest, UdpSuperPacketsArriveAsTheirDatagrams) {
  start();
  for (std::string ip : {"198.51.100.7", "2001:db8::53"}) {
    SCOPED_TRACE(ip);
    SockAddr to = sockAddr(ip, 4433);
    int fd = ::socket(to.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, to.get(), to.length), 0);
    // One send of three datagrams, the last one short: with offloads the
    // device hands it over as one super-packet.
    int segment = 1000;
    // With UDP_SEGMENT set to 1000, the 2300-byte send leaves as datagrams of 1000, 1000 and 300
    // bytes.
    ASSERT_EQ(::setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
    std::string data = std::string(1000, 'a') + std::string(1000, 'b') + std::string(300, 'c');
    ASSERT_EQ(::send(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    std::vector<std::string> got;
    while (got.size() < 3 && waitReadable(fd, 5s)) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) break;
      got.emplace_back(buf, static_cast<size_t>(n));
    }
    // Each echoed datagram must come back as its own datagram, in order.
    EXPECT_EQ(got, (std::vector<std::string>{std::string(1000, 'a'), std::string(1000, 'b'),
                                             std::string(300, 'c')}));
    ::close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Device, SystemStackTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Offloads" : "Plain");
                         });

TEST(PeerAddress, NeighbourInsideThePrefix) {
  struct Case {
    std::string address;
    int length;
    std::string peer;  // empty: no room
  };
  // A /31 holds only .0 and .1, so the peer of .1 is .0. A /32 or /128 holds the address alone, so
  // the call must fail with a text containing "no room".
  for (const Case& c : std::vector<Case>{{"172.19.0.1", 30, "172.19.0.2"},
                                         {"172.19.0.2", 30, "172.19.0.1"},
                                         {"172.19.0.1", 31, "172.19.0.0"},
                                         {"172.19.0.1", 32, ""},
                                         {"fdfe:dcba:9876::1", 126, "fdfe:dcba:9876::2"},
                                         {"fdfe:dcba:9876::3", 126, "fdfe:dcba:9876::2"},
                                         {"fdfe:dcba:9876::1", 128, ""}}) {
    SCOPED_TRACE(c.address + "/" + std::to_string(c.length));
    auto peer = peerAddressIn({asio::ip::make_address(c.address), c.length});
    if (c.peer.empty()) {
      ASSERT_FALSE(peer);
      EXPECT_NE(peer.error().text.find("no room"), std::string::npos);
    } else {
      ASSERT_TRUE(peer) << peer.error().text;
      EXPECT_EQ(peer->to_string(), c.peer);
    }
  }
}

}  // namespace
}  // namespace corvane::engine::stack
