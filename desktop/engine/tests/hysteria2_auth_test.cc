// The authentication exchange, the send-rate rule and the hopping port set.
#include <gtest/gtest.h>

#include <set>

#include "engine/outbound/hysteria2/hysteria2_auth.h"
#include "engine/outbound/hysteria2/hysteria2_ports.h"

namespace corvane::engine::hysteria2 {
namespace {

// authHeaders gives three pairs in a fixed order: the password, the rate as a decimal string, then
// padding. The padding is random, with a length in [256, 2048) and only letters and digits, so two
// calls almost always differ.
TEST(Hysteria2Auth, RequestCarriesPasswordRateAndRandomPadding) {
  auto a = authHeaders("secret", 25000000);
  auto b = authHeaders("secret", 0);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], (std::pair<std::string, std::string>{"hysteria-auth", "secret"}));
  EXPECT_EQ(a[1], (std::pair<std::string, std::string>{"hysteria-cc-rx", "25000000"}));
  EXPECT_EQ(b[1].second, "0");
  EXPECT_EQ(a[2].first, "hysteria-padding");
  for (const auto& h : {a, b}) {
    const std::string& pad = h[2].second;
    EXPECT_GE(pad.size(), 256u);
    EXPECT_LT(pad.size(), 2048u);
    EXPECT_TRUE(std::all_of(pad.begin(), pad.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
  }
  EXPECT_NE(a[2].second, b[2].second);
}

TEST(Hysteria2Auth, ResponsesDecideUdpAndTheSendRate) {
  struct Case {
    const char* name;
    int status;
    HeaderList headers;
    uint64_t clientUp;
    bool udp;
    uint64_t rate;
  };
  // Header names match regardless of case, as the second case shows. The rate is the smaller side:
  // 12500000 against the server's 1000000 gives 1000000. A server rate of 0, or one that cannot be
  // read, leaves the client's rate; auto gives 0. A client rate of 0 gives 0 whatever the server
  // says. UDP is on only where hysteria-udp is true.
  const std::vector<Case> cases = {
      {"udp on, server unlimited", 233, {{"hysteria-udp", "true"}, {"hysteria-cc-rx", "0"}}, 12500000, true, 12500000},
      {"server slower than client", 233, {{"Hysteria-CC-RX", "1000000"}}, 12500000, false, 1000000},
      {"client slower than server", 233, {{"hysteria-cc-rx", "99000000"}}, 12500000, false, 12500000},
      {"server says auto", 233, {{"hysteria-cc-rx", "auto"}, {"hysteria-udp", "false"}}, 12500000, false, 0},
      {"no client rate", 233, {{"hysteria-cc-rx", "5000"}}, 0, false, 0},
      {"unreadable server rate", 233, {{"hysteria-cc-rx", "fast"}}, 300, false, 300},
  };
  for (const Case& c : cases) {
    auto r = evaluateAuth(c.status, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->udp, c.udp) << c.name;
    EXPECT_EQ(sendRate(c.clientUp, *r), c.rate) << c.name;
  }
  // Only status 233 counts as success; 200, 404 and 0 all fail with a message naming the status,
  // whatever the headers say.
  for (int status : {200, 404, 0}) {
    auto r = evaluateAuth(status, {{"hysteria-udp", "true"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text,
              "hysteria2: server refused the password (HTTP status " + std::to_string(status) + ")");
  }
  // 100 Mbps is 100,000,000 bits, which over 8 is 12,500,000 bytes per second.
  EXPECT_EQ(mbpsToBytes(100), 12500000u);
}

TEST(Hysteria2Ports, DrawsFromTheRangesOrTheOnePort) {
  std::mt19937_64 rng(1);
  auto single = PortSet::create({}, 443);
  ASSERT_TRUE(single);
  EXPECT_FALSE(single->hops());
  EXPECT_EQ(single->pick(rng), 443);

  // Ranges are inclusive and port 0 is dropped from them, so {0, 1} yields only 1; with seed 1,
  // 500 draws reach all five ports.
  auto ranges = PortSet::create({{20000, 20002}, {0, 1}, {30000, 30000}}, 443);
  ASSERT_TRUE(ranges);
  EXPECT_TRUE(ranges->hops());
  std::set<uint16_t> seen;
  for (int i = 0; i < 500; i++) seen.insert(ranges->pick(rng));
  EXPECT_EQ(seen, (std::set<uint16_t>{1, 20000, 20001, 20002, 30000}));

  // Creation fails when no port other than 0 remains; the full range with port 0 succeeds but
  // never draws 0.
  EXPECT_FALSE(PortSet::create({}, 0));
  EXPECT_FALSE(PortSet::create({{0, 0}}, 443));
  auto full = PortSet::create({{0, 65535}}, 0);
  ASSERT_TRUE(full);
  for (int i = 0; i < 1000; i++) EXPECT_NE(full->pick(rng), 0);
}

}  // namespace
}  // namespace corvane::engine::hysteria2
