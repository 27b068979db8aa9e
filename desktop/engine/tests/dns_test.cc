/*
 * Tests for the DNS layer: parsing and rewriting messages, the client's rules, strategies, cache
 * and reject throttling, the UDP transport's retry over TCP, the client subnet option, lookups of
 * server names and the refusal of resolution cycles. The client tests give DnsClient fake
 * transports that record each query and answer with an address whose last octet names the
 * transport, so a test can read which server was chosen from the answer's final byte. Each
 * coroutine runs on a local io_context until it ends; between questions on the same context,
 * restart() lets run() work again after it has returned.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "engine/dns/resolution_cycles.h"
#include "engine/engine.h"
#include "engine/options/options.h"
#include "engine/tests/dns_query.h"

namespace corvane::engine::dns {
namespace {

using namespace std::chrono_literals;

using corvane::testing::dnsQuery;

// An answer to q with one A record (name as a compression pointer) of the given TTL.
Bytes answerTo(const Bytes& q, uint32_t ttl, uint8_t lastOctet) {
  // When parsing fails, the whole input is copied as the question part; on success, bytes after
  // the question's end are not copied.
  auto question = parseQuery(q);  // the query's own records (an OPT) are left out
  Bytes a(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(question ? question->end : q.size()));
  // 0x81 0x80 sets QR and RD in the first flag byte and RA in the second, with rcode 0. ANCOUNT
  // becomes 1, and ARCOUNT is cleared to match the dropped records.
  a[2] = 0x81, a[3] = 0x80, a[7] = 1, a[10] = 0, a[11] = 0;
  // The name 0xc0 0x0c is a pointer to offset 12, where the question's name starts. Then come type
  // A, class IN, the TTL in big-endian order (300 becomes 0, 0, 1, 0x2c), RDLENGTH 4 and the
  // address 192.0.2.lastOctet.
  a.insert(a.end(), {0xc0, 0x0c, 0, 1, 0, 1, static_cast<uint8_t>(ttl >> 24), static_cast<uint8_t>(ttl >> 16),
                     static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl), 0, 4, 192, 0, 2, lastOctet});
  return a;
}

// A response that yields no TTL reads as UINT32_MAX, so it fails any comparison with the small
// TTLs these tests expect.
uint32_t ttlOf(const Bytes& response) { return minimumTtl(response).value_or(UINT32_MAX); }

TEST(DnsMessage, ParsesQueriesAndRewritesAnswers) {
  // The mixed-case name comes back in lower case.
  auto q = parseQuery(dnsQuery(0x1234, "WWW.Example.com", kTypeAAAA));
  ASSERT_TRUE(q) << q.error().text;
  EXPECT_EQ(q->id, 0x1234);
  EXPECT_EQ(q->name, "www.example.com");
  EXPECT_EQ(q->type, kTypeAAAA);

  // The QR bit that answerTo sets is enough to refuse the response as a query.
  Bytes response = answerTo(dnsQuery(1, "a.example", kTypeA), 300, 7);
  EXPECT_FALSE(parseQuery(response)) << "a response is not a query";
  // Removing the last two bytes cuts off the question's class.
  Bytes cut = dnsQuery(1, "a.example", kTypeA);
  cut.resize(cut.size() - 2);
  EXPECT_FALSE(parseQuery(cut));
  EXPECT_FALSE(parseQuery(Bytes(5, 0)));

  // rewriteTtls subtracts an elapsed time, so 300 - 120 leaves 180. setTtls writes an absolute
  // value instead.
  EXPECT_EQ(ttlOf(response), 300u);
  rewriteTtls(response, 120);
  EXPECT_EQ(ttlOf(response), 180u);
  rewriteTtls(response, 1000);
  EXPECT_EQ(ttlOf(response), 0u) << "an elapsed time past the TTL leaves zero, not a wrap";
  setTtls(response, 42);
  EXPECT_EQ(ttlOf(response), 42u);
  // Dropping the final address byte makes RDLENGTH 4 run past the end, so no TTL is reported.
  response.pop_back();
  EXPECT_EQ(minimumTtl(response), std::nullopt) << "a record past the end is not read";

  Bytes refused = emptyResponse(dnsQuery(9, "b.example", kTypeA), *parseQuery(dnsQuery(9, "b.example", kTypeA)), kRcodeRefused);
  EXPECT_EQ(rcodeOf(refused), kRcodeRefused);
  // The refusal keeps the query's ID, 9, and sets the QR bit.
  EXPECT_EQ(refused[0] << 8 | refused[1], 9);
  EXPECT_TRUE(refused[2] & 0x80);
  EXPECT_EQ(minimumTtl(refused), std::nullopt);
}

// Answers from a table and counts what it was asked.
class FakeTransport : public DnsTransport {
 public:
  // The octet becomes the last byte of every answered address, which tells the tests which
  // transport was asked.
  explicit FakeTransport(uint8_t octet) : octet_(octet) {}
  // Calls and queries are recorded before the failure check, so failed exchanges are counted too.
  asio::awaitable<Result<Bytes>> exchange(std::span<const uint8_t> q) override {
    ++calls;
    queries.emplace_back(q.begin(), q.end());
    if (fail) co_return Error{"unreachable"};
    co_return answerTo(Bytes(q.begin(), q.end()), 60, octet_);
  }
  int calls = 0;
  bool fail = false;
  std::vector<Bytes> queries;  // as they came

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
  // Remote answers with addresses ending in 1, near with addresses ending in 2.
  auto remote = std::make_unique<FakeTransport>(1), near = std::make_unique<FakeTransport>(2);
  FakeTransport *r = remote.get(), *n = near.get();
  std::map<std::string, std::unique_ptr<DnsTransport>> transports;
  transports["remote"] = std::move(remote);
  transports["near"] = std::move(near);
  // The clock lambda captures now by reference, so each later `now +=` moves the client's clock
  // and ages its cache.
  Clock::time_point now{};
  DnsClient client(*(*options)->dns, std::move(transports), nullptr, [&] { return now; });

  asio::io_context io;
  // The future is read only after run() returns. By then the spawned answer() has finished and its
  // result or exception is stored.
  auto ask = [&](const Bytes& q) {
    auto f = asio::co_spawn(io, client.answer(q, ConnectionInfo{}), asio::use_future);
    io.restart();
    io.run();
    return f.get();
  };
  Bytes ru = ask(dnsQuery(7, "mail.example.ru", kTypeA));
  // The address is the last four bytes of the answer, so back() is the octet of the transport that
  // answered.
  EXPECT_EQ(ru.back(), 2) << "the suffix rule picks the near server";
  EXPECT_EQ(ru[0] << 8 | ru[1], 7);
  EXPECT_EQ(ask(dnsQuery(8, "www.example.org", kTypeA)).back(), 1) << "unmatched goes to final";
  // A reject with no method answers REFUSED.
  EXPECT_EQ(rcodeOf(ask(dnsQuery(9, "ads.example", kTypeA))), kRcodeRefused);
  // The drop method yields no bytes, which means no reply is sent.
  EXPECT_TRUE(ask(dnsQuery(10, "quiet.example", kTypeA)).empty());
  Bytes v6 = ask(dnsQuery(11, "v4.example", kTypeAAAA));
  EXPECT_EQ(rcodeOf(v6), 0);
  EXPECT_EQ(minimumTtl(v6), std::nullopt) << "the excluded family gets an empty answer";
  EXPECT_EQ(r->calls, 1);

  // After 20 s, the cached TTL of 60 has aged to 40. After another 40 s it reaches zero, so the
  // next question goes to the server.
  now += 20s;
  Bytes again = ask(dnsQuery(12, "www.example.org", kTypeA));
  EXPECT_EQ(r->calls, 1) << "served from the cache";
  EXPECT_EQ(again[0] << 8 | again[1], 12) << "with the new query's ID";
  EXPECT_EQ(ttlOf(again), 40u) << "and the TTL aged by the time in the cache";
  now += 40s;
  ask(dnsQuery(13, "www.example.org", kTypeA));
  EXPECT_EQ(r->calls, 2) << "an expired answer is asked for again";

  r->fail = true;
  // A failing transport turns into SERVFAIL, not a missing reply.
  EXPECT_EQ(rcodeOf(ask(dnsQuery(14, "down.example", kTypeA))), kRcodeServerFailure);
  EXPECT_TRUE(ask(Bytes{1, 2, 3}).empty()) << "garbage gets no answer";
  // Near was asked only for the example.ru name. Garbage bytes and every later question did not
  // reach it.
  EXPECT_EQ(n->calls, 1);
}

TEST(DnsClient, DefaultRejectsTurnIntoDropsUnlessNoDrop) {
  auto options = parseOptions(R"({
    "dns": {
      "servers": [{"type": "udp", "tag": "remote", "server": "192.0.2.53"}],
      "rules": [{"domain": ["ads.example"], "action": "reject"},
                {"domain": ["kept.example"], "action": "reject", "no_drop": true}]
    },
    "outbounds": [{"type": "direct", "tag": "direct"}]
  })");
  ASSERT_TRUE(options) << options.error().text;
  std::map<std::string, std::unique_ptr<DnsTransport>> transports;
  transports["remote"] = std::make_unique<FakeTransport>(1);
  Clock::time_point now{};
  DnsClient client(*(*options)->dns, std::move(transports), nullptr, [&] { return now; });
  asio::io_context io;
  auto ask = [&](const std::string& name) {
    Bytes query = dnsQuery(1, name, kTypeA);  // answer() reads it after this line
    auto f = asio::co_spawn(io, client.answer(query, ConnectionInfo{}), asio::use_future);
    io.restart();
    io.run();
    return f.get();
  };
  // The first 50 refusals inside the window are answered.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(rcodeOf(ask("ads.example")), kRcodeRefused) << i;
  EXPECT_TRUE(ask("ads.example").empty()) << "the 51st reject within 30 s is dropped";
  EXPECT_EQ(rcodeOf(ask("kept.example")), kRcodeRefused) << "no_drop answers all the same";
  // Counting starts at time zero, so 31 s puts the clock beyond the 30 s window.
  now += 31s;
  EXPECT_EQ(rcodeOf(ask("ads.example")), kRcodeRefused) << "the window has passed";
}

// A loopback server on one port: over UDP it answers with the TC bit and no
// records, over TCP with the whole answer.
class TruncatingServer {
 public:
  // The TCP socket binds to port 0 first. getsockname then fills `at` with the chosen port, and
  // the UDP socket binds to that same port. ok_ reports only the UDP bind.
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
  // Shutting both sockets down wakes a serve() blocked in recvfrom or accept, so join() returns.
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
  // Only one exchange is served: a single datagram, then a single TCP connection. After that the
  // thread ends.
  void serve() {
    uint8_t buf[512];
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 12) return;
    Bytes truncated(buf, buf + n);
    // 0x83 sets QR, TC and RD. The counts are copied from the query, so the reply holds the
    // question and no answer.
    truncated[2] = 0x83;  // response, TC, RD
    ::sendto(udp_, truncated.data(), truncated.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    int c = ::accept(tcp_, nullptr, nullptr);
    if (c < 0) return;
    // The buffer fits the two-byte length prefix plus a 512-byte message.
    uint8_t framed[514];
    ssize_t got = 0;
    // Reads continue until the prefix and the length it announces have both arrived, or the peer
    // closes, or the buffer is full.
    while (got < 2 || got < 2 + (framed[0] << 8 | framed[1])) {
      ssize_t r = ::read(c, framed + got, sizeof framed - got);
      if (r <= 0) break;
      got += r;
    }
    // TTL 30 and octet 77 mark the TCP answer, so it cannot be confused with the truncated UDP
    // reply.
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
  // The transport uses the UDP network with a 5 s timeout, aimed at the truncating server's port
  // on loopback.
  auto transport = makeTransport(dialer, {"127.0.0.1", server.port()}, DnsNetwork::udp, 5s);
  Bytes q = dnsQuery(0x4242, "big.example", kTypeA);
  std::optional<Result<Bytes>> response;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { response.emplace(co_await transport->exchange(q)); },
      asio::detached);
  // run() returns once the single coroutine has finished, because nothing else holds the context.
  io.run();
  ASSERT_TRUE(response && *response) << (response ? response->error().text : "no answer");
  EXPECT_EQ((*response)->back(), 77) << "the whole answer came over TCP";
  EXPECT_EQ(ttlOf(**response), 30u);
}

TEST(DnsTransport, FirstNameserver) {
  // Comment and search lines are skipped. The first nameserver line wins even when a second one
  // follows.
  EXPECT_EQ(firstNameserver("# comment\nsearch lan\nnameserver 127.0.0.53\nnameserver ::1\n"), "127.0.0.53");
  EXPECT_EQ(firstNameserver("search lan\n"), std::nullopt);
}

bool contains(const Bytes& message, const Bytes& part) {
  // std::search looks for the part as a contiguous run of bytes anywhere in the message.
  return std::search(message.begin(), message.end(), part.begin(), part.end()) != message.end();
}

TEST(DnsMessage, ClientSubnetOptionIsAddedOrReplaced) {
  Bytes plain = dnsQuery(1, "a.example", kTypeA);
  // The same query with an OPT record (payload 4096, DO bit) that holds a
  // cookie and a client subnet option for 10.0.0.0/8.
  Bytes withOpt = plain;
  // ARCOUNT becomes 1 for the OPT record appended next.
  withOpt[11] = 1;
  // RDLENGTH 21 is the 12 bytes of the option with code 10 (4 header bytes plus 8 data bytes) plus
  // the 9 bytes of the subnet option.
  withOpt.insert(withOpt.end(), {0, 0, 41, 0x10, 0, 0, 0, 0x80, 0, 0, 21,
                                 0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8,
                                 0, 8, 0, 5, 0, 1, 8, 0, 10});
  const uint8_t v4[4] = {198, 51, 100, 77};
  // Elements not listed are zero, so the address is 2001:db8:1234:56ff:ff00:: and a /56 keeps its
  // first seven bytes.
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0xff, 0xff};
  struct Case {
    const char* name;
    Bytes query;
    std::span<const uint8_t> address;
    uint8_t length;
    Bytes option;   // the client subnet option expected
    Bytes kept;     // bytes of the old OPT record that must stay
  };
  // The address carries ceil(prefix/8) bytes, and the option length is 4 plus those bytes. A /23
  // keeps 198, 51, 100 (length 7), a /32 keeps four bytes (8), a /56 keeps seven (11), and /0
  // keeps none (4). A new OPT record is created with payload 0x04d0, which is 1232. In the replace
  // case, the kept bytes show payload 4096 and the DO bit staying, while RDLENGTH grows to 0x17,
  // which is 12 + 11.
  const std::vector<Case> cases = {
      {"added, host bits cleared", plain, v4, 23, {0, 8, 0, 7, 0, 1, 23, 0, 198, 51, 100}, {0, 0, 41, 4, 0xd0}},
      {"a whole address", plain, v4, 32, {0, 8, 0, 8, 0, 1, 32, 0, 198, 51, 100, 77}, {}},
      {"IPv6 /56", plain, v6, 56, {0, 8, 0, 11, 0, 2, 56, 0, 0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56}, {}},
      {"no prefix", plain, v4, 0, {0, 8, 0, 4, 0, 1, 0, 0}, {}},
      {"replaces the old option, keeps the rest", withOpt, v4, 24,
       {0, 8, 0, 7, 0, 1, 24, 0, 198, 51, 100}, {0x10, 0, 0, 0, 0x80, 0, 0, 0x17, 0, 10, 0, 8, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = withClientSubnet(c.query, c.address, c.length);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ((*out)[11], 1) << "one additional record";
    EXPECT_TRUE(contains(*out, c.option));
    EXPECT_TRUE(contains(*out, c.kept));
    EXPECT_FALSE(contains(*out, {0, 8, 0, 5, 0, 1, 8, 0, 10})) << "no second subnet option";
    auto q = parseQuery(*out);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->name, "a.example");
  }
  // 33 is longer than an IPv4 address.
  EXPECT_FALSE(withClientSubnet(plain, v4, 33));
  Bytes cut = withOpt;
  // Removing three bytes leaves the old subnet option shorter than the length it declares.
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(withClientSubnet(cut, v4, 24)) << "an option past the end";
}

// The engine's own lookups of server names: a resolver names its server,
// else the DNS rules with their outbound field, else final; queries carry
// the client subnet of the rule, the legacy server or the dns section.
TEST(DnsClient, NamesServersByResolverRulesAndFinal) {
  auto options = parseOptions(R"({
    "dns": {
      "servers": [{"type": "udp", "tag": "network", "server": "192.0.2.53"},
                  {"type": "udp", "tag": "trusted", "server": "192.0.2.54"},
                  {"tag": "legacy", "address": "192.0.2.55", "client_subnet": "203.0.113.0/24"}],
      "rules": [{"outbound": ["proxy"], "server": "trusted", "client_subnet": "2001:db8::/32"},
                {"outbound": "any", "domain": ["banned.example"], "action": "reject"}],
      "final": "network",
      "client_subnet": "198.51.100.7"
    },
    "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "direct", "tag": "proxy"}]
  })");
  ASSERT_TRUE(options) << options.error().text;
  std::map<std::string, std::unique_ptr<DnsTransport>> transports;
  std::map<std::string, FakeTransport*> fake;
  // Transports answer with octets network 1, trusted 2 and legacy 3, in the order of the loop.
  uint8_t octet = 1;
  for (const char* tag : {"network", "trusted", "legacy"}) {
    auto t = std::make_unique<FakeTransport>(octet++);
    fake[tag] = t.get();
    transports[tag] = std::move(t);
  }
  // No clock is passed here, since this test does not age any answers.
  DnsClient client(*(*options)->dns, std::move(transports), nullptr);
  asio::io_context io;
  auto lookup = [&](const std::string& host, const std::string& outbound,
                    std::optional<DomainResolver> resolver) {
    std::optional<Result<std::vector<asio::ip::address>>> found;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          found.emplace(co_await client.lookupServerName(host, outbound, resolver));
        },
        asio::detached);
    io.restart();
    io.run();
    return std::move(*found);
  };
  DomainResolver legacyServer;
  legacyServer.server = "legacy";
  // Yields -1 when the lookup failed, found nothing, or returned an IPv6 address first.
  auto lastOctet = [](const Result<std::vector<asio::ip::address>>& r) -> int {
    return r && !r->empty() && r->front().is_v4() ? r->front().to_v4().to_bytes()[3] : -1;
  };
  EXPECT_EQ(lastOctet(lookup("node.example", "proxy", std::nullopt)), 2) << "the outbound rule";
  EXPECT_EQ(lastOctet(lookup("node.example", "other", std::nullopt)), 1) << "final";
  EXPECT_EQ(lastOctet(lookup("node.example", "proxy", legacyServer)), 3)
      << "a resolver goes before the rules";
  auto banned = lookup("banned.example", "other", std::nullopt);
  ASSERT_FALSE(banned);
  // The reject rule has outbound "any", so it applies to a lookup for the "other" outbound too,
  // and the lookup fails instead of answering.
  EXPECT_NE(banned.error().text.find("refused by a DNS rule"), std::string::npos);

  // 2001:db8::/32 gives family 2, prefix 32 and four address bytes, so the option length is 8.
  EXPECT_TRUE(contains(fake["trusted"]->queries.front(),
                       {0, 8, 0, 8, 0, 2, 32, 0, 0x20, 0x01, 0x0d, 0xb8}))
      << "the rule's subnet";
  EXPECT_TRUE(contains(fake["network"]->queries.front(), {0, 8, 0, 8, 0, 1, 32, 0, 198, 51, 100, 7}))
      << "the dns section's subnet, a bare address as /32";
  // A /24 carries three address bytes, so the option length is 7.
  EXPECT_TRUE(contains(fake["legacy"]->queries.front(), {0, 8, 0, 7, 0, 1, 24, 0, 203, 0, 113}))
      << "the legacy server's own subnet";

  // A query from the device is no lookup of a server name: outbound rules pass it by.
  Bytes q = dnsQuery(5, "node.example", kTypeA);
  auto f = asio::co_spawn(io, client.answer(q, ConnectionInfo{}), asio::use_future);
  io.restart();
  io.run();
  // The answer comes from network, the final server, and not from trusted.
  EXPECT_EQ(f.get().back(), 1);
}

// A server name's A and AAAA questions each meet the DNS rule of their own
// type, with that rule's server, strategy or refusal.
TEST(DnsClient, EachFamilyOfAServerNameMeetsItsOwnRule) {
  // Answers A questions and logs "<server> <type>" for every question.
  class LoggingTransport : public DnsTransport {
   public:
    // log_ is a reference. The vector passed in must outlive the transport, which holds here
    // because `asked` is declared before `transports` in each case.
    LoggingTransport(std::string tag, std::vector<std::string>& log) : tag_(std::move(tag)), log_(log) {}
    asio::awaitable<Result<Bytes>> exchange(std::span<const uint8_t> q) override {
      Bytes query(q.begin(), q.end());
      auto parsed = parseQuery(query);
      log_.push_back(tag_ + (parsed && parsed->type == kTypeAAAA ? " AAAA" : " A"));
      // An A record is sent even for an AAAA question. The sixth case's error shows such an answer
      // gives no addresses.
      co_return answerTo(query, 60, 1);
    }

   private:
    std::string tag_;
    std::vector<std::string>& log_;
  };
  struct Case {
    const char* rules;
    std::vector<std::string> asked;  // in order
    std::string error;               // "" = addresses found
  };
  // Without a strategy, A is asked before AAAA, and prefer_ipv6 reverses that order. 28 is AAAA
  // given by number. Under ipv4_only and under an AAAA reject, the AAAA question is never sent.
  // When both types are refused, no server is asked at all.
  const std::vector<Case> cases = {
      {R"([{"query_type":["AAAA"],"server":"v6"}])", {"v4 A", "v6 AAAA"}, ""},
      {R"([{"query_type":["A"],"server":"v6"}])", {"v6 A", "v4 AAAA"}, ""},
      {R"([{"query_type":[28],"server":"v6","strategy":"prefer_ipv6"}])", {"v6 AAAA", "v4 A"}, ""},
      {R"([{"query_type":["AAAA"],"server":"v6","strategy":"ipv4_only"}])", {"v4 A"}, ""},
      {R"([{"query_type":["AAAA"],"action":"reject"}])", {"v4 A"}, ""},
      {R"([{"query_type":["A"],"action":"reject"}])", {"v4 AAAA"},
       "dns: node.example via v4: no addresses"},
      {R"([{"query_type":["A","AAAA"],"action":"reject"}])", {},
       "dns: node.example: refused by a DNS rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    auto options = parseOptions(std::string(R"({"dns":{"servers":[
        {"type":"udp","tag":"v4","server":"192.0.2.53"},{"type":"udp","tag":"v6","server":"192.0.2.54"}],
        "final":"v4","rules":)") + c.rules + R"(},"outbounds":[{"type":"direct","tag":"direct"}]})");
    ASSERT_TRUE(options) << options.error().text;
    std::vector<std::string> asked;
    std::map<std::string, std::unique_ptr<DnsTransport>> transports;
    for (const char* tag : {"v4", "v6"}) transports[tag] = std::make_unique<LoggingTransport>(tag, asked);
    DnsClient client(*(*options)->dns, std::move(transports), nullptr);
    asio::io_context io;
    std::optional<Result<std::vector<asio::ip::address>>> addresses;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          addresses.emplace(co_await client.lookupServerName("node.example", "proxy", std::nullopt));
        },
        asio::detached);
    // A fresh io_context for each case needs no restart().
    io.run();
    ASSERT_TRUE(addresses);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(*addresses ? "" : addresses->error().text, c.error);
  }
}

// A document whose server names would be looked up through themselves does
// not start; the message names the chain.
TEST(DnsResolution, CyclesAreRefusedWithTheirChain) {
  // The name remote is a DoH server that dials through proxy, and local dials directly. With final
  // set to remote, looking up the proxy's own server name can loop back through proxy.
  const std::string legacy =
      R"("servers":[{"tag":"remote","address":"https://1.1.1.1/dns-query","detour":"proxy"},
                    {"tag":"local","address":"local","detour":"direct"}],"final":"remote")";
  struct Case {
    const char* name;
    std::string dial;   // extra dial fields of the hysteria2 outbound "proxy"
    std::string dns;    // the dns section's fields
    std::string more;   // more top-level fields
    std::string error;  // "" = accepted
  };
  // hy2.example.org does not match the suffix ru, so that rule cannot cause a cycle. A rule set
  // rule is treated as one that may match, so its server counts as a possible path.
  const std::vector<Case> cases = {
      {"the legacy pattern: outbound any through local", "",
       legacy + R"(,"rules":[{"outbound":"any","server":"local"}])", "", ""},
      {"final through the outbound itself", "", legacy, "",
       "dns: resolution cycle: outbound proxy -> DNS server remote -> outbound proxy"},
      {"a rule set may route it anywhere", "",
       legacy + R"(,"rules":[{"rule_set":["s"],"server":"remote"},{"outbound":"any","server":"local"}])",
       R"(,"route":{"rule_set":[{"tag":"s","rules":[{"domain":["x.example"]}]}]})",
       "dns: resolution cycle: outbound proxy -> DNS server remote -> outbound proxy"},
      {"the AAAA question through the outbound itself", "",
       legacy + R"(,"rules":[{"query_type":["AAAA"],"server":"remote"},{"outbound":"any","server":"local"}])",
       "", "dns: resolution cycle: outbound proxy -> DNS server remote -> outbound proxy"},
      {"a domain rule that does not hold", "",
       legacy + R"(,"rules":[{"domain_suffix":["ru"],"server":"remote"},{"outbound":"any","server":"local"}])",
       "", ""},
      {"a resolver through the outbound", R"(,"domain_resolver":"remote")", legacy, "",
       "dns: resolution cycle: outbound proxy -> DNS server remote -> outbound proxy"},
      {"servers naming each other", R"(,"domain_resolver":"a")",
       R"("servers":[{"type":"https","tag":"a","server":"a.example","domain_resolver":"b"},
                     {"type":"tls","tag":"b","server":"b.example","domain_resolver":"a"}])",
       "", "dns: resolution cycle: DNS server a -> DNS server b -> DNS server a"},
      {"a named server through a direct detour that asks it", R"(,"domain_resolver":"a")",
       R"("servers":[{"type":"https","tag":"a","server":"a.example","detour":"direct"},
                     {"type":"udp","tag":"b","server":"192.0.2.53"}],"final":"a")",
       "", "dns: resolution cycle: DNS server a -> DNS server a"},
      {"the route's default resolver names the other servers", "",
       R"("servers":[{"type":"https","tag":"a","server":"a.example"},
                     {"type":"udp","tag":"b","server":"192.0.2.53"}])",
       R"(,"route":{"default_domain_resolver":"b"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hysteria2 outbound "proxy" has a server name that needs DNS. Its dial fields, the dns
    // section and extra top-level fields are spliced in from each case.
    auto options = parseOptions(
        R"({"dns":{)" + c.dns + R"(},"outbounds":[
          {"type":"hysteria2","tag":"proxy","server":"hy2.example.org","server_port":443,
           "password":"p","tls":{"enabled":true})" + c.dial + R"(},
          {"type":"direct","tag":"direct","routing_mark":7}])" + c.more + "}");
    ASSERT_TRUE(options) << options.error().text;
    std::vector<std::string> tags;
    // The check receives every outbound's tag in document order.
    for (const auto& o : (*options)->outbounds) tags.push_back(o.tag);
    auto s = checkResolutionCycles(**options, tags, nullptr);
    // An accepted document gives an empty string. A refused one must give exactly the chain in the
    // case.
    EXPECT_EQ(s ? "" : s.error().text, c.error);
  }
}
}  // namespace
}  // namespace corvane::engine::dns
