// The chrome-shaped ClientHello against the rules it follows, and against a
// hello captured from Debian's chromium.
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engine/tests/loopback.h"
#include "engine/tests/vless_fixture.h"
#include "engine/tls13/client_hello.h"
#include "engine/tls13/tests/hello_parse.h"
#include "engine/tls13/tests/hex.h"

namespace corvane::engine::tls13 {
namespace {

using namespace test;

struct Built {
  Bytes message;
  ParsedHello hello;
};

Built build(Fingerprint fingerprint, std::string name = "tls13.test") {
  static const KeyShare share = KeyShare::generate(kX25519).value();
  HelloPlan plan = makePlan(fingerprint, std::move(name), {});
  HelloInput input;
  input.random.fill(0x11);
  input.shares = {&share};
  Built b{encodeClientHello(plan, input), {}};
  auto parsed = parseHello(b.message);
  if (!parsed) throw std::runtime_error("unparsable hello");
  b.hello = *parsed;
  return b;
}

// Every rule the chrome hello follows, on many hellos, as each draws new
// GREASE values and a new order.
TEST(ClientHello, ChromeFollowsItsRules) {
  const std::vector<uint16_t> suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                        0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  const std::set<uint16_t> extensions = {0x0000, 0x0005, 0x000a, 0x000b, 0x000d, 0x0010, 0x0012, 0x0017,
                                         0x001b, 0x0023, 0x002b, 0x002d, 0x0033, 0x44cd, 0xfe0d, 0xff01};
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 30; ++i) {
    Built b = build(Fingerprint::chrome);
    const ParsedHello& h = b.hello;
    SCOPED_TRACE(toHex(b.message));
    EXPECT_EQ(h.sessionId.size(), 32u);
    EXPECT_EQ(h.compression, Bytes{0});
    ASSERT_EQ(h.suites.size(), suites.size() + 1);
    EXPECT_TRUE(isGrease(h.suites[0]));
    EXPECT_EQ(std::vector<uint16_t>(h.suites.begin() + 1, h.suites.end()), suites);

    // Without the 1,216-byte ML-KEM share the hello may fall below 512
    // bytes; then padding fills it to 512, after the closing GREASE.
    auto types = h.types();
    bool padded = h.extension(kPadding) != nullptr;
    if (padded) {
      EXPECT_EQ(b.message.size(), 512u);
      EXPECT_EQ(types.back(), kPadding);
      types.pop_back();
    } else {
      EXPECT_GE(b.message.size(), 512u);
    }
    ASSERT_GE(types.size(), 3u);
    EXPECT_TRUE(isGrease(types.front()));
    EXPECT_TRUE(isGrease(types.back()));
    EXPECT_NE(types.front(), types.back());
    EXPECT_EQ(h.extensions.front().second, Bytes{});
    EXPECT_EQ(*h.extension(types.back()), Bytes{0});
    EXPECT_EQ(withoutGrease(types), extensions);
    EXPECT_EQ(types.size(), extensions.size() + 2) << "an extension repeats";
    orders.insert(types);

    auto groups = u16List(*h.extension(kSupportedGroups), 2);
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_TRUE(isGrease(groups[0]));
    EXPECT_EQ(std::vector<uint16_t>(groups.begin() + 1, groups.end()),
              (std::vector<uint16_t>{kX25519, kSecp256r1, kSecp384r1}));
    auto shares = keyShares(*h.extension(kKeyShare));
    ASSERT_EQ(shares.size(), 2u);
    EXPECT_EQ(shares[0], std::make_pair(groups[0], size_t{1}));
    EXPECT_EQ(shares[1], std::make_pair(kX25519, size_t{32}));

    auto versions = u16List(*h.extension(kSupportedVersions), 1);
    ASSERT_EQ(versions.size(), 3u);
    EXPECT_TRUE(isGrease(versions[0]));
    EXPECT_EQ(versions[1], 0x0304);
    EXPECT_EQ(versions[2], 0x0303);
    auto schemes = u16List(*h.extension(kSignatureAlgorithms), 2);
    ASSERT_EQ(schemes.size(), 9u);
    EXPECT_TRUE(isGrease(schemes[0]));
    EXPECT_EQ(std::vector<uint16_t>(schemes.begin() + 1, schemes.end()),
              (std::vector<uint16_t>{0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}));

    EXPECT_EQ(textList(*h.extension(kAlpn)), (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(textList(*h.extension(kApplicationSettings)), std::vector<std::string>{"h2"});
    EXPECT_EQ(toHex(*h.extension(kServerName)), "000d00000a746c7331332e74657374");
    EXPECT_EQ(toHex(*h.extension(kStatusRequest)), "0100000000");
    EXPECT_EQ(toHex(*h.extension(kEcPointFormats)), "0100");
    EXPECT_EQ(toHex(*h.extension(kCompressCertificate)), "020002");
    EXPECT_EQ(toHex(*h.extension(kPskKeyExchangeModes)), "0101");
    EXPECT_EQ(toHex(*h.extension(kRenegotiationInfo)), "00");
    for (uint16_t empty : {kExtendedMasterSecret, kSessionTicket, kSignedCertificateTimestamp})
      EXPECT_TRUE(h.extension(empty)->empty()) << empty;
    // GREASE ECH: outer, HKDF-SHA256 with AES-128-GCM, a config id, a 32-byte
    // enc and a payload of 144, 176, 208 or 240 bytes.
    const Bytes& ech = *h.extension(kEncryptedClientHello);
    ASSERT_GE(ech.size(), 42u);
    size_t payload = ech.size() - 42;
    EXPECT_TRUE(payload == 144 || payload == 176 || payload == 208 || payload == 240) << payload;
    EXPECT_EQ(toHex(Bytes(ech.begin(), ech.begin() + 5)), "0000010001");
    EXPECT_EQ(toHex(Bytes(ech.begin() + 6, ech.begin() + 8)), "0020");
    EXPECT_EQ(ech[40] << 8 | ech[41], static_cast<int>(payload));
  }
  EXPECT_GT(orders.size(), 20u) << "extensions are not permuted per connection";
}

TEST(ClientHello, RandomizedStaysAcceptable) {
  std::set<std::vector<uint16_t>> suiteOrders;
  for (int i = 0; i < 30; ++i) {
    Built b = build(Fingerprint::randomized);
    const ParsedHello& h = b.hello;
    std::set<uint16_t> tls13(h.suites.begin() + 1, h.suites.begin() + 4);
    EXPECT_EQ(tls13, (std::set<uint16_t>{0x1301, 0x1302, 0x1303}));
    suiteOrders.insert(h.suites);
    ASSERT_NE(h.extension(kKeyShare), nullptr);
    EXPECT_EQ(keyShares(*h.extension(kKeyShare)).back(), std::make_pair(kX25519, size_t{32}));
    EXPECT_EQ(u16List(*h.extension(kSupportedVersions), 1)[1], 0x0304);
    EXPECT_EQ(withoutGrease(h.types()).size() + 2, h.types().size());
  }
  EXPECT_GT(suiteOrders.size(), 5u);
}

TEST(ClientHello, NamesMapToTheNearestFingerprint) {
  EXPECT_EQ(fingerprintFor(""), Fingerprint::chrome);
  EXPECT_EQ(fingerprintFor("chrome_120"), Fingerprint::chrome);
  EXPECT_EQ(fingerprintFor("firefox"), Fingerprint::chrome);
  EXPECT_EQ(fingerprintFor("random"), Fingerprint::randomized);
  EXPECT_EQ(fingerprintFor("randomized"), Fingerprint::randomized);
}

// A hello between 256 and 511 bytes is padded to exactly 512.
TEST(ClientHello, PaddingFillsShortHellosTo512) {
  static const KeyShare share = KeyShare::generate(kX25519).value();
  int padded = 0;
  for (size_t drop = 0; drop < 4; ++drop) {
    HelloPlan plan = makePlan(Fingerprint::chrome, std::string(10 + drop * 40, 'a') + ".test", {});
    std::erase_if(plan.extensions, [](uint16_t e) { return e == kEncryptedClientHello || e == kApplicationSettings; });
    HelloInput input;
    input.shares = {&share};
    Bytes message = encodeClientHello(plan, input);
    auto h = parseHello(message);
    ASSERT_TRUE(h);
    if (h->extension(kPadding)) {
      EXPECT_EQ(message.size(), 512u);
      EXPECT_EQ(h->types().back(), kPadding);
      ++padded;
    } else {
      EXPECT_TRUE(message.size() < 256 || message.size() >= 512) << message.size();
    }
  }
  EXPECT_GT(padded, 0);
}

// Reads one TLS record (the ClientHello) from a connection on fd; its
// handshake message.
Bytes readHelloRecord(int fd) {
  Bytes got;
  uint8_t buf[4096];
  while (got.size() < 5 || got.size() < 5 + (static_cast<size_t>(got[3]) << 8 | got[4])) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  if (got.size() < 5) return {};
  return Bytes(got.begin() + 5, got.begin() + 5 + std::min(got.size() - 5, static_cast<size_t>(got[3]) << 8 | got[4]));
}

// Debian's chromium, headless in a namespace of its own with nothing but
// loopback, opens https://tls13.test on a listener that keeps its hello. Ours
// must offer the same sets, apart from what we leave out on purpose: the
// ML-KEM group (OpenSSL 3.0 has none), the ML-DSA signature schemes (OpenSSL
// 3.0 cannot check them) and the trust-anchor extension 0xca34; and the
// padding our shorter hello takes.
TEST(ClientHello, MatchesChromiumAsSets) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no chromium";
  corvane::testing::NetNs ns("t13c");
  std::string profile = "/tmp/tls13-chromium-XXXXXX";
  ASSERT_NE(::mkdtemp(profile.data()), nullptr);
  Bytes captured;
  {
    corvane::testing::EnterNetNs inside(ns);
    uint16_t port = 0;
    int listener = corvane::testing::bindLoopback(&port);
    corvane::testing::Child chromium(
        {"ip", "netns", "exec", ns.name(), "chromium", "--headless", "--no-sandbox", "--disable-gpu",
         "--user-data-dir=" + profile, "--host-resolver-rules=MAP tls13.test 127.0.0.1",
         "https://tls13.test:" + std::to_string(port) + "/"});
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 30000) == 1) {
      int c = ::accept(listener, nullptr, nullptr);
      captured = readHelloRecord(c);
      ::close(c);
    }
    ::close(listener);
  }
  // Chromium's helpers outlive its main process for a moment; all of them
  // live in the namespace, so its process list names them.
  corvane::testing::shell("ip netns pids " + ns.name() + " | xargs -r kill -9");
  std::error_code ec;
  for (int i = 0; i < 50 && std::filesystem::remove_all(profile, ec) == static_cast<std::uintmax_t>(-1); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto theirs = parseHello(captured);
  ASSERT_TRUE(theirs) << "no hello from chromium: " << toHex(captured);
  Built ours = build(Fingerprint::chrome);

  EXPECT_EQ(withoutGrease(ours.hello.suites), withoutGrease(theirs->suites));
  auto theirTypes = withoutGrease(theirs->types());
  theirTypes.erase(0xca34);
  auto ourTypes = withoutGrease(ours.hello.types());
  ourTypes.erase(kPadding);  // only because our hello is shorter
  EXPECT_EQ(ourTypes, theirTypes);
  auto theirGroups = withoutGrease(u16List(*theirs->extension(kSupportedGroups), 2));
  theirGroups.erase(0x11ec);
  EXPECT_EQ(withoutGrease(u16List(*ours.hello.extension(kSupportedGroups), 2)), theirGroups);
  auto theirSchemes = withoutGrease(u16List(*theirs->extension(kSignatureAlgorithms), 2));
  for (uint16_t mldsa : {0x0904, 0x0905, 0x0906}) theirSchemes.erase(mldsa);
  EXPECT_EQ(withoutGrease(u16List(*ours.hello.extension(kSignatureAlgorithms), 2)), theirSchemes);
  EXPECT_EQ(textList(*ours.hello.extension(kAlpn)), textList(*theirs->extension(kAlpn)));
  EXPECT_EQ(textList(*ours.hello.extension(kApplicationSettings)), textList(*theirs->extension(kApplicationSettings)));
  size_t theirEch = theirs->extension(kEncryptedClientHello)->size() - 42;
  EXPECT_TRUE(theirEch == 144 || theirEch == 176 || theirEch == 208 || theirEch == 240) << theirEch;
  // The same GREASE places: first and last extension, first suite, group and scheme.
  EXPECT_TRUE(isGrease(theirs->types().front()) && isGrease(theirs->types().back()));
  EXPECT_TRUE(isGrease(u16List(*theirs->extension(kSignatureAlgorithms), 2)[0]));
}

}  // namespace
}  // namespace corvane::engine::tls13
