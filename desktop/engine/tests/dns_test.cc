#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/dns/dns_client.h"
#include "engine/dns/dns_message.h"
#include "engine/engine.h"
#include "engine/options/options.h"
#include "engine/tests/dns_query.h"

namespace corvane::engine::dns {
namespace {

using namespace std::chrono_literals;

using corvane::testing::dnsQuery;

// An answer to q with one A record (name as a compression pointer) of the given TTL.
Bytes answerTo(const Bytes& q, uint32_t ttl, uint8_t lastOctet) {
  Bytes a = q;
  a[2] = 0x81, a[3] = 0x80, a[7] = 1;
  a.insert(a.end(), {0xc0, 0x0c, 0, 1, 0, 1, static_cast<uint8_t>(ttl >> 24), static_cast<uint8_t>(ttl >> 16),
                     static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl), 0, 4, 192, 0, 2, lastOctet});
  return a;
}

uint32_t ttlOf(const Bytes& response) { return minimumTtl(response).value_or(UINT32_MAX); }

TEST(DnsMessage, ParsesQueriesAndRewritesAnswers) {
  auto q = parseQuery(dnsQuery(0x1234, "WWW.Example.com", kTypeAAAA));
  ASSERT_TRUE(q) << q.error().text;
  EXPECT_EQ(q->id, 0x1234);
  EXPECT_EQ(q->name, "www.example.com");
  EXPECT_EQ(q->type, kTypeAAAA);

  Bytes response = answerTo(dnsQuery(1, "a.example", kTypeA), 300, 7);
  EXPECT_FALSE(parseQuery(response)) << "a response is not a query";
  Bytes cut = dnsQuery(1, "a.example", kTypeA);
  cut.resize(cut.size() - 2);
  EXPECT_FALSE(parseQuery(cut));
  EXPECT_FALSE(parseQuery(Bytes(5, 0)));

  EXPECT_EQ(ttlOf(response), 300u);
  rewriteTtls(response, 120);
  EXPECT_EQ(ttlOf(response), 180u);
  rewriteTtls(response, 1000);
  EXPECT_EQ(ttlOf(response), 0u) << "an elapsed time past the TTL leaves zero, not a wrap";
  setTtls(response, 42);
  EXPECT_EQ(ttlOf(response), 42u);
  response.pop_back();
  EXPECT_EQ(minimumTtl(response), std::nullopt) << "a record past the end is not read";

  Bytes refused = emptyResponse(dnsQuery(9, "b.example", kTypeA), *parseQuery(dnsQuery(9, "b.example", kTypeA)), kRcodeRefused);
  EXPECT_EQ(rcodeOf(refused), kRcodeRefused);
  EXPECT_EQ(refused[0] << 8 | refused[1], 9);
  EXPECT_TRUE(refused[2] & 0x80);
  EXPECT_EQ(minimumTtl(refused), std::nullopt);
}

// Answers from a table and counts what it was asked.
class FakeTransport : public DnsTransport {
 public:
  explicit FakeTransport(uint8_t octet) : octet_(octet) {}
  asio::awaitable<Result<Bytes>> exchange(std::span<const uint8_t> q) override {
    ++calls;
    if (fail) co_return Error{"unreachable"};
    co_return answerTo(Bytes(q.begin(), q.end()), 60, octet_);
  }
  int calls = 0;
  bool fail = false;

 private:
  uint8_t octet_;
};

TEST(DnsClient, RulesStrategyAndCache) {
  auto options = parseOptions(R"({
    "dns": {
      "servers": [{"type": "udp", "tag": "remote", "server": "192.0.2.53"},
                  {"type": "udp", "tag": "near", "server": "192.0.2.54"}],
      "rules": [{"domain_suffix": ["example.ru"], "server": "near"},
                {"domain": ["ads.example"], "action": "reject"},
                {"domain": ["quiet.example"], "action": "reject", "method": "drop"},
                {"query_type": ["AAAA"], "domain": ["v4.example"], "server": "remote", "strategy": "ipv4_only"}],
      "final": "remote"
    },
    "outbounds": [{"type": "direct", "tag": "direct"}]
  })");
  ASSERT_TRUE(options) << options.error().text;
  auto remote = std::make_unique<FakeTransport>(1), near = std::make_unique<FakeTransport>(2);
  FakeTransport *r = remote.get(), *n = near.get();
  std::map<std::string, std::unique_ptr<DnsTransport>> transports;
  transports["remote"] = std::move(remote);
  transports["near"] = std::move(near);
  Clock::time_point now{};
  DnsClient client(*(*options)->dns, std::move(transports), nullptr, [&] { return now; });

  asio::io_context io;
  auto ask = [&](const Bytes& q) {
    auto f = asio::co_spawn(io, client.answer(q, ConnectionInfo{}), asio::use_future);
    io.restart();
    io.run();
    return f.get();
  };
  Bytes ru = ask(dnsQuery(7, "mail.example.ru", kTypeA));
  EXPECT_EQ(ru.back(), 2) << "the suffix rule picks the near server";
  EXPECT_EQ(ru[0] << 8 | ru[1], 7);
  EXPECT_EQ(ask(dnsQuery(8, "www.example.org", kTypeA)).back(), 1) << "unmatched goes to final";
  EXPECT_EQ(rcodeOf(ask(dnsQuery(9, "ads.example", kTypeA))), kRcodeRefused);
  EXPECT_TRUE(ask(dnsQuery(10, "quiet.example", kTypeA)).empty());
  Bytes v6 = ask(dnsQuery(11, "v4.example", kTypeAAAA));
  EXPECT_EQ(rcodeOf(v6), 0);
  EXPECT_EQ(minimumTtl(v6), std::nullopt) << "the excluded family gets an empty answer";
  EXPECT_EQ(r->calls, 1);

  now += 20s;
  Bytes again = ask(dnsQuery(12, "www.example.org", kTypeA));
  EXPECT_EQ(r->calls, 1) << "served from the cache";
  EXPECT_EQ(again[0] << 8 | again[1], 12) << "with the new query's ID";
  EXPECT_EQ(ttlOf(again), 40u) << "and the TTL aged by the time in the cache";
  now += 40s;
  ask(dnsQuery(13, "www.example.org", kTypeA));
  EXPECT_EQ(r->calls, 2) << "an expired answer is asked for again";

  r->fail = true;
  EXPECT_EQ(rcodeOf(ask(dnsQuery(14, "down.example", kTypeA))), kRcodeServerFailure);
  EXPECT_TRUE(ask(Bytes{1, 2, 3}).empty()) << "garbage gets no answer";
  EXPECT_EQ(n->calls, 1);
}

// A loopback server on one port: over UDP it answers with the TC bit and no
// records, over TCP with the whole answer.
class TruncatingServer {
 public:
  TruncatingServer() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::bind(tcp_, reinterpret_cast<sockaddr*>(&at), len);
    ::listen(tcp_, 4);
    ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    ok_ = ::bind(udp_, reinterpret_cast<sockaddr*>(&at), len) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~TruncatingServer() {
    ::shutdown(tcp_, SHUT_RDWR);
    ::shutdown(udp_, SHUT_RDWR);
    thread_.join();
    ::close(tcp_);
    ::close(udp_);
  }
  uint16_t port() const { return port_; }
  bool ok() const { return ok_; }

 private:
  void serve() {
    uint8_t buf[512];
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 12) return;
    Bytes truncated(buf, buf + n);
    truncated[2] = 0x83;  // response, TC, RD
    ::sendto(udp_, truncated.data(), truncated.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    int c = ::accept(tcp_, nullptr, nullptr);
    if (c < 0) return;
    uint8_t framed[514];
    ssize_t got = 0;
    while (got < 2 || got < 2 + (framed[0] << 8 | framed[1])) {
      ssize_t r = ::read(c, framed + got, sizeof framed - got);
      if (r <= 0) break;
      got += r;
    }
    Bytes whole = answerTo(Bytes(framed + 2, framed + got), 30, 77);
    Bytes out{static_cast<uint8_t>(whole.size() >> 8), static_cast<uint8_t>(whole.size())};
    out.insert(out.end(), whole.begin(), whole.end());
    (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int tcp_ = -1, udp_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::thread thread_;
};

TEST(DnsTransport, TruncatedUdpAnswerIsAskedAgainOverTcp) {
  TruncatingServer server;
  ASSERT_TRUE(server.ok());
  asio::io_context io;
  auto dialer = std::make_shared<Dialer>(io.get_executor(), DialOptions{}, DialDefaults{}, nullptr);
  auto transport = makeTransport(dialer, {"127.0.0.1", server.port()}, DnsNetwork::udp, 5s);
  Bytes q = dnsQuery(0x4242, "big.example", kTypeA);
  std::optional<Result<Bytes>> response;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { response.emplace(co_await transport->exchange(q)); },
      asio::detached);
  io.run();
  ASSERT_TRUE(response && *response) << (response ? response->error().text : "no answer");
  EXPECT_EQ((*response)->back(), 77) << "the whole answer came over TCP";
  EXPECT_EQ(ttlOf(**response), 30u);
}

TEST(DnsTransport, FirstNameserver) {
  EXPECT_EQ(firstNameserver("# comment\nsearch lan\nnameserver 127.0.0.53\nnameserver ::1\n"), "127.0.0.53");
  EXPECT_EQ(firstNameserver("search lan\n"), std::nullopt);
}

}  // namespace
}  // namespace corvane::engine::dns
