// The urltest group: which member it picks from measured delays, the
// tolerance rule, members that fail their probe, the measuring schedule and
// its end on close(), and probes over TLS to a loopback HTTPS server. The
// selector's change of choice closes connections by the same rule.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/instance/instance.h"
#include "engine/outbound/direct/direct_outbound.h"
#include "engine/outbound/selector/selector_outbound.h"
#include "engine/outbound/urltest/urltest_outbound.h"
#include "engine/tests/echo_server.h"
#include "engine/tests/openssl_server.h"
#include "engine/tests/test_options.h"
#include "engine/tests/vless_fixture.h"

namespace corvane::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that moves only when a member answers.
struct FakeClock {
  // The clock starts at steady_clock's epoch, and only Answer::readSome moves it forward.
  Clock::time_point now{};
};

// answer sends a complete 204 head; refuseDial fails the dial; garbage sends a line that is not
// HTTP; closeEarly sends a status line without the blank line that ends the head; hang waits on a
// one-hour timer.
enum class Behaviour { answer, refuseDial, garbage, closeEarly, hang };

// A member whose probe answer takes `delay` on the fake clock. Its
// connections finish without suspending, so concurrent probes do not
// interleave on the clock; a hanging one waits until it is cancelled.
class TestMember : public Outbound {
 public:
  TestMember(std::string tag, FakeClock& clock) : tag_(std::move(tag)), clock_(clock) {}

  std::string_view type() const override { return "test"; }
  const std::string& tag() const override { return tag_; }

  // Every dial is counted and its destination recorded, so probes and user dials both show up in
  // dials and lastDest.
  asio::awaitable<Result<std::unique_ptr<Conn>>> dialTcp(Destination dest) override {
    ++dials;
    lastDest = dest;
    if (behaviour == Behaviour::refuseDial) co_return Error{"connection refused"};
    if (behaviour == Behaviour::hang) {
      hanging = true;
      // A cancelled wait throws out of the coroutine through use_awaitable, so "woke up" is
      // returned only if the whole hour passes.
      asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
      co_await forever.async_wait(asio::use_awaitable);
      co_return Error{"woke up"};
    }
    std::string reply = behaviour == Behaviour::garbage      ? "SSH-2.0-x\r\n\r\n"
                        : behaviour == Behaviour::closeEarly ? "HTTP/1.1 204"
                                                             : "HTTP/1.1 204 No Content\r\n\r\n";
    co_return std::unique_ptr<Conn>(std::make_unique<Answer>(*this, std::move(reply)));
  }
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> dialUdp(Destination) override {
    co_return Error{"no udp"};
  }

  Behaviour behaviour = Behaviour::answer;
  std::chrono::milliseconds delay{0};
  int dials = 0;
  std::shared_ptr<bool> lastClosed;  // whether the last connection was closed
  bool hanging = false;
  std::string request;
  Destination lastDest;

 private:
  class Answer : public Conn {
   public:
    // The closed flag is handed to the member when the connection is made, so lastClosed always
    // points at the newest connection's flag and stays readable after that connection is
    // destroyed.
    Answer(TestMember& m, std::string reply)
        : m_(m), reply_(std::move(reply)), closed_(std::make_shared<bool>(false)) {
      m_.lastClosed = closed_;
    }
    // The first read delivers the reply and moves the fake clock by the member's delay, so a
    // member with 40ms measures exactly 40ms; every later read returns 0, meaning end of stream.
    asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) override {
      if (sent_) co_return size_t{0};
      sent_ = true;
      m_.clock_.now += m_.delay;
      size_t n = std::min(buf.size(), reply_.size());
      std::memcpy(buf.data(), reply_.data(), n);
      co_return n;
    }
    asio::awaitable<Status> writeAll(std::span<const std::byte> data) override {
      // Only the most recent write is kept; for a probe that write is the HEAD request the probe
      // tests compare.
      m_.request.assign(reinterpret_cast<const char*>(data.data()), data.size());
      co_return Status{};
    }
    asio::awaitable<Status> shutdownWrite() override { co_return Status{}; }
    void close() override { *closed_ = true; }

   private:
    TestMember& m_;
    std::string reply_;
    std::shared_ptr<bool> closed_;
    bool sent_ = false;
  };

  std::string tag_;
  FakeClock& clock_;
};

struct Group {
  // The members exist before UrlTest is created so the lookup lambda can find them; the group
  // reads time from the fake clock and gets a default probe URL when the settings have none.
  explicit Group(std::vector<std::string> tags, UrlTestSettings settings = {}) {
    for (const auto& t : tags) members.emplace(t, std::make_unique<TestMember>(t, clock));
    settings.members = tags;
    if (settings.url.empty()) settings.url = "http://probe.test/generate_204";
    auto made = UrlTest::create(
        "auto", std::move(settings), io.get_executor(),
        [this](std::string_view tag) -> Outbound* {
          auto it = members.find(std::string(tag));
          return it == members.end() ? nullptr : it->second.get();
        },
        [this] { return clock.now; });
    // A bad setting throws here, so the test fails at construction instead of running with no
    // group.
    if (!made) throw std::runtime_error(made.error().text);
    group = std::move(*made);
  }
  TestMember& operator[](const std::string& tag) { return *members.at(tag); }
  // One complete measuring round is run on io before this returns.
  void testAll() { corvane::testing::runAwaitable(io, [this]() -> asio::awaitable<bool> {
                     co_await group->testAll();
                     co_return true;
                   }()); }
  // Dials through the group and leaves the measuring it starts queued.
  void dial() {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          Destination dest{"example.test", 443};
          auto conn = co_await group->dialTcp(std::move(dest));
          if (conn) (*conn)->close();
        },
        asio::detached);
    // restart() clears a stopped state left by an earlier run; poll_one then runs just the first
    // ready handler, the dial, whose connection completes without suspending.
    io.restart();
    io.poll_one();
  }

  asio::io_context io;
  FakeClock clock;
  std::map<std::string, std::unique_ptr<TestMember>> members;
  std::unique_ptr<UrlTest> group;
};

TEST(UrlTestChoice, FastestMemberWithToleranceAcrossRounds) {
  struct Case {
    const char* name;
    std::map<std::string, int> first, second;  // delays in ms per round
    int tolerance;
    std::string afterFirst, afterSecond;
  };
  const std::vector<Case> cases = {
      {"fastest wins the first round", {{"a", 120}, {"b", 40}, {"c", 80}},
       {{"a", 120}, {"b", 40}, {"c", 80}}, 50, "b", "b"},
      // The first choice is free: the tolerance guards only a switch.
      {"first round ignores the tolerance", {{"a", 60}, {"b", 40}, {"c", 80}},
       {{"a", 60}, {"b", 40}, {"c", 80}}, 50, "b", "b"},
      {"a lead of exactly the tolerance keeps the choice", {{"a", 100}, {"b", 40}, {"c", 300}},
       {{"a", 100}, {"b", 90}, {"c", 40}}, 50, "b", "b"},
      {"a lead beyond the tolerance switches", {{"a", 100}, {"b", 40}, {"c", 300}},
       {{"a", 100}, {"b", 91}, {"c", 40}}, 50, "b", "c"},
      {"zero tolerance follows every improvement", {{"a", 10}, {"b", 11}},
       {{"a", 12}, {"b", 11}}, 0, "a", "b"},
      {"equal delays keep member order", {{"a", 30}, {"b", 30}}, {{"a", 30}, {"b", 30}}, 50,
       "a", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> tags;
    // std::map walks its keys in sorted order, so the member order is always a, b, c.
    for (const auto& [t, d] : c.first) tags.push_back(t);
    UrlTestSettings s;
    s.tolerance = std::chrono::milliseconds(c.tolerance);
    Group g(tags, s);
    // Before any measuring, the first member in order is the choice.
    EXPECT_EQ(g.group->selected(), "a");
    for (const auto& [t, d] : c.first) g[t].delay = std::chrono::milliseconds(d);
    g.testAll();
    EXPECT_EQ(g.group->selected(), c.afterFirst);
    for (const auto& [t, d] : c.first)
      EXPECT_EQ(g.group->delay(t), std::chrono::nanoseconds(std::chrono::milliseconds(d))) << t;
    for (const auto& [t, d] : c.second) g[t].delay = std::chrono::milliseconds(d);
    g.testAll();
    EXPECT_EQ(g.group->selected(), c.afterSecond);
  }
}

TEST(UrlTestChoice, FailingMembersAreNotChosen) {
  struct Case {
    const char* name;
    Behaviour a, b;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"dial refused", Behaviour::refuseDial, Behaviour::answer, "b"},
      {"not HTTP", Behaviour::garbage, Behaviour::answer, "b"},
      {"closed before the head ends", Behaviour::closeEarly, Behaviour::answer, "b"},
      {"no answer before the probe deadline", Behaviour::hang, Behaviour::answer, "b"},
      {"all fail: the first member stays", Behaviour::refuseDial, Behaviour::garbage, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UrlTestSettings s;
    // The hang case depends on this 20ms deadline to end the probe.
    s.probeTimeout = 20ms;
    Group g({"a", "b"}, s);
    g["a"].behaviour = c.a;
    // a is the faster member, so b being chosen shows that a's failure alone kept it out.
    g["a"].delay = 10ms;  // would win if it answered
    g["b"].behaviour = c.b;
    g["b"].delay = 200ms;
    g.testAll();
    EXPECT_EQ(g.group->selected(), c.expected);
    // A failed probe leaves no delay recorded for the member.
    EXPECT_FALSE(g.group->delay("a").has_value());
  }
}

TEST(UrlTestChoice, CurrentMemberThatStartsFailingIsLeftDespiteTolerance) {
  Group g({"a", "b"});
  g["a"].delay = 10ms;
  g["b"].delay = 30ms;
  g.testAll();
  ASSERT_EQ(g.group->selected(), "a");
  // a's earlier 10ms result and the tolerance must not keep a once its probe fails.
  g["a"].behaviour = Behaviour::refuseDial;
  g.testAll();
  EXPECT_EQ(g.group->selected(), "b");
}

// Which connections a group's change of choice closes, for either kind of group.
struct ChoiceChange {
  const char* name;
  bool interrupt, fromInbound, closed;
};
// The third Destination field marks a connection as inbound; the engine's own connections close on
// any change, while inbound ones close only when interrupt is set.
const ChoiceChange kChoiceChanges[] = {
    {"the engine's own connections always close", false, false, true},
    {"inbound connections stay by default", false, true, false},
    {"inbound connections close when asked", true, true, true},
};

TEST(UrlTestChoice, AChangeClosesTheConnectionsLeftOnTheOldMember) {
  for (const auto& c : kChoiceChanges) {
    SCOPED_TRACE(c.name);
    UrlTestSettings s;
    s.interruptExistConnections = c.interrupt;
    Group g({"a", "b"}, s);
    g["a"].delay = 10ms;
    g["b"].delay = 100ms;
    g.testAll();
    ASSERT_EQ(g.group->selected(), "a");
    auto conn = corvane::testing::runAwaitable(
        g.io, g.group->dialTcp(Destination{"example.test", 443, c.fromInbound}));
    ASSERT_TRUE(conn) << conn.error().text;
    // The flag is copied now because later dials replace lastClosed with a newer connection's
    // flag.
    std::shared_ptr<bool> closed = g["a"].lastClosed;
    // Swapping which member is faster makes the next round switch to b.
    g["b"].delay = 1ms;
    g["a"].delay = 200ms;
    g.testAll();
    ASSERT_EQ(g.group->selected(), "b");
    EXPECT_EQ(*closed, c.closed);
    // Connections through the new choice stay.
    conn = corvane::testing::runAwaitable(
        g.io, g.group->dialTcp(Destination{"example.test", 443, c.fromInbound}));
    ASSERT_TRUE(conn);
    closed = g["b"].lastClosed;
    // A further round that keeps b as the choice must not close the connection made through b.
    g["b"].delay = 2ms;
    g.testAll();
    ASSERT_EQ(g.group->selected(), "b");
    EXPECT_FALSE(*closed);
  }
}

TEST(SelectorChoice, AChangeClosesTheConnectionsLeftOnTheOldMember) {
  for (const auto& c : kChoiceChanges) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeClock clock;
    TestMember a("a", clock), b("b", clock);
    // This lookup maps any tag other than "a" to b, so select("c") failing shows that membership
    // is checked against the member list and not the lookup.
    Selector group("manual", {"a", "b"}, "a", c.interrupt,
                   [&](std::string_view tag) -> Outbound* { return tag == "a" ? &a : &b; });
    auto dial = [&] {
      return corvane::testing::runAwaitable(
          io, group.dialTcp(Destination{"example.test", 443, c.fromInbound}));
    };
    auto onA = dial();
    ASSERT_TRUE(onA) << onA.error().text;
    std::shared_ptr<bool> closedA = a.lastClosed;
    EXPECT_FALSE(group.select("c")) << "not a member";
    EXPECT_TRUE(group.select("a"));
    EXPECT_FALSE(*closedA) << "selecting the current choice changes nothing";
    ASSERT_TRUE(group.select("b"));
    auto onB = dial();
    ASSERT_TRUE(onB);
    // The dial after select("b") is b's first dial, so the group routes through the new choice at
    // once.
    EXPECT_EQ(b.dials, 1);
    EXPECT_EQ(*closedA, c.closed);
    EXPECT_FALSE(*b.lastClosed) << "connections through the new choice stay";
  }
}

TEST(UrlTestProbe, SendsAHeadRequestForTheUrlToItsHost) {
  struct Case {
    std::string url, host, request;
    uint16_t port;
  };
  // The cases cover a scheme in capitals, a missing path, which becomes "/" with the query kept
  // and the fragment dropped, a non-default port shown in Host, and an IPv6 literal dialled
  // without brackets but bracketed in Host.
  const std::vector<Case> cases = {
      {"http://probe.test/generate_204", "probe.test",
       "HEAD /generate_204 HTTP/1.1\r\nHost: probe.test\r\n", 80},
      {"HTTP://probe.test:8080?x=1#frag", "probe.test",
       "HEAD /?x=1 HTTP/1.1\r\nHost: probe.test:8080\r\n", 8080},
      {"http://[::1]:81/a/b", "::1", "HEAD /a/b HTTP/1.1\r\nHost: [::1]:81\r\n", 81},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    UrlTestSettings s;
    s.url = c.url;
    Group g({"a"}, s);
    g.testAll();
    EXPECT_EQ(g["a"].lastDest.host, c.host);
    EXPECT_EQ(g["a"].lastDest.port, c.port);
    // Only the request line and the Host line are compared; any headers after them are not
    // checked.
    EXPECT_EQ(g["a"].request.substr(0, c.request.size()), c.request);
  }
}

TEST(UrlTestProbe, RefusesUrlsItCannotProbe) {
  // Each URL must be refused at create time: an unsupported scheme, no host, an empty host,
  // userinfo, port 0, port 65536, an unclosed bracket and a port that is not numeric.
  for (std::string url : {"ftp://probe.test/", "http://", "http://:80/", "https://u@probe.test/",
                          "http://probe.test:0/", "http://probe.test:65536/", "http://[::1/",
                          "http://probe.test:8x/"}) {
    SCOPED_TRACE(url);
    UrlTestSettings s;
    s.members = {"a"};
    s.url = url;
    asio::io_context io;
    auto made = UrlTest::create("auto", s, io.get_executor(), [](std::string_view) -> Outbound* {
      return nullptr;
    });
    ASSERT_FALSE(made.ok());
    // rfind at position 0 checks that the message starts with the group's tag prefix.
    EXPECT_EQ(made.error().text.rfind("outbound auto: ", 0), 0u) << made.error().text;
  }
}

TEST(UrlTestSchedule, FirstMemberCarriesTrafficUntilMeasuredAndIdleStopsMeasuring) {
  UrlTestSettings s;
  s.interval = 1ms;
  s.idleTimeout = 100ms;
  Group g({"a", "b"}, s);
  g["a"].delay = 30ms;
  g["b"].delay = 5ms;
  g.dial();  // the user's dial runs before any probe
  EXPECT_EQ(g["a"].dials, 1);
  EXPECT_EQ(g["b"].dials, 0);
  // The user's dial is what started the measuring.
  EXPECT_TRUE(g.group->testing());
  g.io.run();  // rounds until the fake clock passes the idle timeout
  EXPECT_FALSE(g.group->testing());
  // Each round moves the clock by 35ms: rounds end at 35, 70 and 105ms.
  EXPECT_EQ(g["b"].dials, 3);
  // b at 5ms beats a at 30ms.
  EXPECT_EQ(g.group->selected(), "b");
  g.dial();  // a use after the pause measures again
  // The count of 4 is the three probes plus this user dial through b; the new round's first probe
  // has not run yet because dial() polls only one handler.
  EXPECT_EQ(g["b"].dials, 4);
  EXPECT_TRUE(g.group->testing());
  g.io.run();
  EXPECT_FALSE(g.group->testing());
}

TEST(UrlTestSchedule, CloseEndsTheMeasuringTask) {
  for (bool duringProbe : {true, false}) {
    SCOPED_TRACE(duringProbe ? "during a probe" : "between rounds");
    UrlTestSettings s;
    // The one-hour interval and timeout mean nothing ends by itself within run_for's 30s, so the
    // loop can only empty because of close().
    s.interval = 1h;
    s.probeTimeout = 1h;
    Group g({"a"}, s);
    g.dial();
    if (duringProbe) g["a"].behaviour = Behaviour::hang;
    // Run until the probe hangs or the first round is over.
    while (duringProbe ? !g["a"].hanging : !g.group->delay("a").has_value()) g.io.run_one();
    g.group->close();
    // With nothing left on the loop, run() returns; a leftover task would keep it busy.
    g.io.run_for(30s);
    // stopped() is true only when run_for returned because no work was left, not when the 30s ran
    // out.
    EXPECT_TRUE(g.io.stopped());
    EXPECT_FALSE(g.group->testing());
    int dials = g["a"].dials;
    g["a"].behaviour = Behaviour::answer;
    g.dial();  // traffic still flows, measuring stays off
    EXPECT_EQ(g["a"].dials, dials + 1);
    EXPECT_FALSE(g.group->testing());
  }
}

// Answers each HTTPS request head with 204, with the test CA's certificate.
class HttpsServer : public corvane::testing::OpenSslServer {
 public:
  explicit HttpsServer(const corvane::testing::TestCa& ca)
      : OpenSslServer(ca, [](SSL* ssl) {
          std::string head;
          char buf[512];
          int n;
          // Reading stops at the blank line ending the request head, or when SSL_read returns
          // nothing more.
          while (head.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
            head.append(buf, static_cast<size_t>(n));
          const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
          SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
          SSL_shutdown(ssl);
        }) {}
};

TEST(UrlTestProbe, MeasuresOverTlsOnlyWithATrustedCertificate) {
  corvane::testing::TestCa ca;  // trusted through SSL_CERT_FILE while it is set
  HttpsServer server(ca);
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    // Unsetting the variable on the second pass leaves the test CA untrusted, so the trusted pass
    // has to run first.
    if (!trusted) ::unsetenv("SSL_CERT_FILE");
    asio::io_context io;
    Direct direct("direct", Dialer(io.get_executor(), DialOptions{}, DialDefaults{}, nullptr));
    UrlTestSettings s;
    s.members = {"direct"};
    s.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/generate_204";
    auto made = UrlTest::create("auto", s, io.get_executor(),
                                [&](std::string_view) -> Outbound* { return &direct; });
    ASSERT_TRUE(made.ok()) << made.error().text;
    auto& group = **made;
    corvane::testing::runAwaitable(io, [&]() -> asio::awaitable<bool> {
      co_await group.testAll();
      co_return true;
    }());
    // A delay is recorded only when the TLS handshake verified the server's certificate.
    EXPECT_EQ(group.delay("direct").has_value(), trusted);
  }
}

// An instance builds the group from its options, carries traffic through it
// and closes while the measuring it started is still waiting.
TEST(UrlTestInstance, CarriesTrafficAndClosesWithMeasuringPending) {
  corvane::testing::EchoServer echo;
  UrlTestOutbound u;
  u.outbounds = {"direct"};
  // The probe URL points at the same echo server, so both probes and traffic stay on loopback.
  u.url = "http://127.0.0.1:" + std::to_string(echo.port()) + "/";
  auto inst = Instance::create(
      corvane::testing::options({corvane::testing::direct("direct"),
                                 OutboundOptions{"urltest", "auto", u}}),
      Context::background());
  ASSERT_TRUE(inst.ok()) << inst.error().text;
  ASSERT_TRUE((*inst)->start().ok());
  auto ctx = Context::background();
  // Dialling the group's tag sends the stream through the urltest to its only member, direct.
  auto stream = (*inst)->dialTcp("auto", Destination{"127.0.0.1", echo.port()}, *ctx);
  ASSERT_TRUE(stream.ok()) << stream.error().text;
  const std::string hello = "hello";
  ASSERT_TRUE((*stream)->write(std::as_bytes(std::span(hello)), *ctx).ok());
  std::string got;
  std::array<std::byte, 16> buf;
  // The loop keeps reading because the echo may come back in several pieces.
  while (got.size() < hello.size()) {
    auto n = (*stream)->read(buf, *ctx);
    ASSERT_TRUE(n.ok() && *n > 0);
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, hello);
  (*stream)->close();
  // close() must return even though measuring started by the dial is still pending.
  EXPECT_TRUE((*inst)->close().ok());
}

}  // namespace
}  // namespace corvane::engine
