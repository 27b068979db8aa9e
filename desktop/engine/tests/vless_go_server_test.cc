// VLESS with the vision flow against the Go test server (Go's own TLS 1.3
// stack, patched only where tls13/tests/reality_server/README.md says), over
// plain TLS and over REALITY: a few megabytes echoed both ways with an inner
// TLS 1.3 connection, so that both directions leave the outer TLS, and
// without one, so that padding ends inside it; datagrams through XUDP. A
// REALITY client that the server cannot authenticate is relayed to a real TLS
// server, and the dial fails as a decoy's before any VLESS byte leaves.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/outbound/vless/vless_outbound.h"
#include "engine/tests/echo_server.h"
#include "engine/tests/openssl_server.h"
#include "engine/tests/vless_fixture.h"
#include "engine/tls/tls_client.h"

namespace corvane::engine {
namespace {

using namespace corvane::testing;

// Reads the whole file, or returns an empty string if it cannot be opened, so the startup poll can
// retry before the server has written anything.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The Go server, started with args; its port comes from its first line.
class GoVlessServer {
 public:
  // A static counter gives each server its own log file, so a later server's "listening" line or
  // decoy messages are never confused with an earlier one's. The port is read from the log: it is
  // polled up to 250 times every 20 ms, about 5 s. Once the port is found, the loop ends without
  // sleeping again.
  GoVlessServer(std::vector<std::string> args, const std::string& dir) {
    static int counter = 0;
    log_ = dir + "/go-server-" + std::to_string(counter++) + ".log";
    // The binary goes first in argv because Child spawns argv[0]; the test UUID is appended last,
    // so it matches the identity testVless gives the client.
    args.insert(args.begin(), CORVANE_REALITY_SERVER);
    args.insert(args.end(), {"-uuid", kTestUuid});
    child_.emplace(args, log_);
    std::regex listening("listening (\\d+)");
    for (int i = 0; i < 250 && port_ == 0; i++) {
      std::smatch m;
      std::string text = readFile(log_);
      if (std::regex_search(text, m, listening)) port_ = static_cast<uint16_t>(std::stoi(m[1]));
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port_ == 0) throw std::runtime_error("the Go server did not start: " + readFile(log_));
  }
  uint16_t port() const { return port_; }
  std::string log() const { return readFile(log_); }

 private:
  std::string log_;
  uint16_t port_ = 0;
  std::optional<Child> child_;
};

// A TLS 1.3 echo server of OpenSSL's on loopback: the inner TLS.
class TlsEchoServer : public OpenSslServer {
 public:
  // The context hook rejects anything below TLS 1.3, so the inner connection the vision tests
  // check is always TLS 1.3. Each accepted connection echoes until a read ends or a write comes up
  // short.
  explicit TlsEchoServer(const TestCa& ca)
      : OpenSslServer(
            ca,
            [](SSL* ssl) {
              char buf[16384];
              int n;
              while ((n = SSL_read(ssl, buf, sizeof buf)) > 0)
                if (SSL_write(ssl, buf, n) != n) break;
            },
            [](SSL_CTX* ctx) { return SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1; }) {}
};

// Deterministic xorshift (shifts 13, 17, 5); each byte is the low byte of the next state, so every
// run sends and expects the same bytes without storing them.
std::vector<std::byte> pseudoRandom(size_t size) {
  std::vector<std::byte> out(size);
  uint32_t x = 2463534242u;
  for (auto& b : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = std::byte(x);
  }
  return out;
}

// Writes payload in pieces while reading the echo; what came back.
asio::awaitable<Result<std::vector<std::byte>>> echo(Conn& conn,
                                                     const std::vector<std::byte>& payload) {
  // The writer runs as a separate coroutine so that writing and reading overlap; writing
  // everything before reading could stall once both directions' buffers fill. Its outcome goes
  // into a shared_ptr slot, which stays empty until the writer finishes.
  auto executor = co_await asio::this_coro::executor;
  auto writer = std::make_shared<std::optional<Status>>();
  asio::co_spawn(
      executor,
      [&conn, &payload, writer]() -> asio::awaitable<void> {
        Status s;
        // Writes in 40000-byte pieces and stops at the first failure. For 3 << 20 = 3145728 bytes
        // that is 78 full pieces and a last one of 25728.
        for (size_t at = 0; at < payload.size() && s; at += 40000)
          s = co_await conn.writeAll(
              std::span(payload).subspan(at, std::min<size_t>(40000, payload.size() - at)));
        *writer = s;
      },
      asio::detached);
  std::vector<std::byte> got;
  std::vector<std::byte> buf(64 * 1024);
  Status failed;
  // Reading stops only once as many bytes as were sent have come back, or on an error or end of
  // stream. A clean end before that is turned into an error that reports how many bytes arrived.
  while (got.size() < payload.size()) {
    auto n = co_await conn.readSome(buf);
    if (!n || *n == 0) {
      failed = n ? Error{"end of stream after " + std::to_string(got.size()) + " bytes"} : n.error();
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  asio::steady_timer wait(executor);
  // The echo cannot return while the writer still uses conn and payload by reference, so it polls
  // every 5 ms until the writer reports. When reading failed, the connection is closed so that a
  // write blocked on it returns.
  while (!*writer) {
    if (!failed) conn.close();
    wait.expires_after(std::chrono::milliseconds(5));
    co_await wait.async_wait(asio::use_awaitable);
  }
  // A read failure is reported first, then a write failure; only when both succeeded are the bytes
  // returned.
  if (!failed) co_return failed.error();
  if (!**writer) co_return (*writer)->error();
  co_return got;
}

// The server's X25519 key pair (RFC 7748's Bob), as the document and the server take them.
const std::string kRealityPrivate = "XasIfmJKikt54X-Lg4AO5m87sSkmGLb9HC-LJ_-I4Os";
const std::array<uint8_t, 32> kRealityPublic = {
    0xde, 0x9e, 0xdb, 0x7d, 0x7b, 0x7d, 0xc1, 0xb4, 0xd3, 0x5b, 0x61, 0xc2, 0xec, 0xe4, 0x35, 0x37,
    0x3f, 0x83, 0x43, 0xc8, 0x5b, 0x78, 0x67, 0x4d, 0xad, 0xfc, 0x7e, 0x14, 0x6f, 0x88, 0x2b, 0x4f};
const std::string kRealityName = "www.example.test";

// Waits until text shows up in the server's log; the log.
std::string awaitLog(const GoVlessServer& server, const std::string& text) {
  // Polls up to 200 times every 10 ms, about 2 s. It returns the last log even if the text never
  // appeared, so the caller's assertion can print it.
  std::string log;
  for (int i = 0; i < 200; i++) {
    log = server.log();
    if (log.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return log;
}

// Members are built in order: the namespace is created and entered before the CA, the servers and
// the decoy are started. That puts every child process and loopback socket in that namespace, and
// destruction runs in the reverse order.
class VisionInterop : public ::testing::Test {
 protected:
  NetNs ns{"cvvis"};
  EnterNetNs inside{ns};
  TestCa ca;
  asio::io_context io;
  // The name lookup hook returns nullptr for any name; the tests dial only literal 127.0.0.1.
  OutboundEnv env{io.get_executor(), {}, [](std::string_view) { return nullptr; }};

  std::unique_ptr<Outbound> visionOverTls(uint16_t port) {
    VlessOutbound v = testVless("127.0.0.1", port, true);
    v.flow = "xtls-rprx-vision";
    auto out = Vless::create(OutboundOptions{"vless", "proxy", v}, env);
    if (!out) throw std::runtime_error(out.error().text);
    return std::move(*out);
  }

  // The server name must be one the REALITY server is started with ("-server-names"). The short id
  // is passed as bytes; {0x01, 0x23, 0xab, 0xcd} matches the server's "0123abcd".
  std::unique_ptr<Outbound> visionOverReality(uint16_t port, std::array<uint8_t, 32> publicKey,
                                              std::vector<uint8_t> shortId) {
    VlessOutbound v = testVless("127.0.0.1", port, true);
    v.flow = "xtls-rprx-vision";
    v.tls.server_name = kRealityName;
    v.tls.utls = {true, "chrome"};
    v.tls.reality.enabled = true;
    v.tls.reality.public_key_bytes = publicKey;
    v.tls.reality.short_id_bytes = std::move(shortId);
    auto out = Vless::create(OutboundOptions{"vless", "proxy", v}, env);
    if (!out) throw std::runtime_error(out.error().text);
    return std::move(*out);
  }

  // A REALITY server whose decoy target is OpenSSL's s_server with the test CA's certificate.
  std::unique_ptr<GoVlessServer> realityServer() {
    // Each call picks a fresh decoy port and replaces the decoy; emplace destroys the previous
    // Child, which sends it SIGTERM and reaps it. The wait for the decoy gives up silently after
    // about 2 s.
    decoyPort = freePort();
    decoy.emplace(std::vector<std::string>{"openssl", "s_server", "-www", "-accept",
                                           "127.0.0.1:" + std::to_string(decoyPort), "-cert",
                                           ca.cert(), "-key", ca.key()},
                  ca.dir() + "/s_server.log");
    for (int i = 0; i < 200 && !tcpAccepts(decoyPort); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::make_unique<GoVlessServer>(
        std::vector<std::string>{"-private-key", kRealityPrivate, "-short-ids", "0123abcd",
                                 "-server-names", kRealityName, "-target",
                                 "127.0.0.1:" + std::to_string(decoyPort)},
        ca.dir());
  }

  uint16_t decoyPort = 0;
  std::optional<Child> decoy;
};

TEST_F(VisionInterop, InnerTls13LeavesTheOuterTlsBothWays) {
  GoVlessServer server({"-cert", ca.cert(), "-key", ca.key()}, ca.dir());
  TlsEchoServer inner(ca);
  auto out = visionOverTls(server.port());
  // The proxy dials the inner TLS server's port; the inner handshake then runs over the VLESS
  // connection. It trusts "vless.test" through the test CA, which TestCa put in SSL_CERT_FILE.
  auto conn = runAwaitable(io, out->dialTcp(Destination{"127.0.0.1", inner.port()}));
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  TlsOptions innerOptions;
  innerOptions.enabled = true;
  innerOptions.server_name = "vless.test";
  auto innerCtx = TlsClientContext::create(innerOptions, "");
  ASSERT_TRUE(innerCtx.ok());
  auto tls = runAwaitable(io, TlsConn::handshake(*innerCtx, std::move(*conn)));
  ASSERT_TRUE(tls.ok()) << tls.error().text << "\n" << server.log();
  auto payload = pseudoRandom(3 << 20);
  auto got = runAwaitable(io, echo(**tls, payload));
  ASSERT_TRUE(got.ok()) << got.error().text << "\n" << server.log();
  EXPECT_TRUE(*got == payload);
  (*tls)->close();
  std::string log = server.log();
  // With an inner TLS 1.3 stream, the server must log that both directions switched to direct
  // copy.
  EXPECT_NE(log.find("vision: client switched to direct copy"), std::string::npos) << log;
  EXPECT_NE(log.find("vision: server switched to direct copy"), std::string::npos) << log;
}

TEST_F(VisionInterop, PlainTrafficEndsPaddingInsideTls) {
  GoVlessServer server({"-cert", ca.cert(), "-key", ca.key()}, ca.dir());
  EchoServer target;
  auto out = visionOverTls(server.port());
  auto conn = runAwaitable(io, out->dialTcp(Destination{"127.0.0.1", target.port()}));
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  auto payload = pseudoRandom(2 << 20);
  auto got = runAwaitable(io, echo(**conn, payload));
  ASSERT_TRUE(got.ok()) << got.error().text << "\n" << server.log();
  EXPECT_TRUE(*got == payload);
  (*conn)->close();
  std::string log = server.log();
  // Without inner TLS, padding must end and no direct copy may happen in either direction.
  EXPECT_NE(log.find("vision: client ended padding"), std::string::npos) << log;
  EXPECT_EQ(log.find("direct copy"), std::string::npos) << log;
}

TEST_F(VisionInterop, DatagramsGoThroughXudp) {
  GoVlessServer server({"-cert", ca.cert(), "-key", ca.key()}, ca.dir());
  UdpEchoServer target;
  auto out = visionOverTls(server.port());
  EXPECT_FALSE(runAwaitable(io, out->dialUdp(Destination{"127.0.0.1", 443})).ok());
  auto pc = runAwaitable(io, out->dialUdp(Destination{"127.0.0.1", target.port()}));
  ASSERT_TRUE(pc.ok()) << pc.error().text;
  for (int i = 0; i < 12; i++) {
    // Datagram sizes grow by 100 bytes each round, so the last one is "datagram 11" plus 1100
    // bytes, 1111 bytes, well within the 4096-byte read buffer.
    std::string payload = "datagram " + std::to_string(i) + std::string(static_cast<size_t>(i) * 100, 'x');
    Destination to{"127.0.0.1", target.port()};
    ASSERT_TRUE(runAwaitable(io, (*pc)->writePacket(std::as_bytes(std::span(payload)), to)).ok());
    std::vector<std::byte> buf(4096);
    auto p = runAwaitable(io, (*pc)->readPacket(buf));
    ASSERT_TRUE(p.ok()) << p.error().text << "\n" << server.log();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), p->size), payload);
    EXPECT_EQ(p->from.port, target.port());
  }
  (*pc)->close();
  EXPECT_NE(server.log().find("vless: command 3"), std::string::npos);
}

TEST_F(VisionInterop, RealityCarriesVisionWithAndWithoutInnerTls) {
  auto server = realityServer();
  auto out = visionOverReality(server->port(), kRealityPublic, {0x01, 0x23, 0xab, 0xcd});
  {
    TlsEchoServer inner(ca);
    auto conn = runAwaitable(io, out->dialTcp(Destination{"127.0.0.1", inner.port()}));
    ASSERT_TRUE(conn.ok()) << conn.error().text << "\n" << server->log();
    TlsOptions innerOptions;
    innerOptions.enabled = true;
    innerOptions.server_name = "vless.test";
    auto innerCtx = TlsClientContext::create(innerOptions, "");
    ASSERT_TRUE(innerCtx.ok());
    auto tls = runAwaitable(io, TlsConn::handshake(*innerCtx, std::move(*conn)));
    ASSERT_TRUE(tls.ok()) << tls.error().text << "\n" << server->log();
    auto payload = pseudoRandom(3 << 20);
    auto got = runAwaitable(io, echo(**tls, payload));
    ASSERT_TRUE(got.ok()) << got.error().text << "\n" << server->log();
    EXPECT_TRUE(*got == payload);
    (*tls)->close();
  }
  std::string log = server->log();
  EXPECT_NE(log.find("reality: client authenticated"), std::string::npos) << log;
  EXPECT_NE(log.find("vision: client switched to direct copy"), std::string::npos) << log;
  EXPECT_NE(log.find("vision: server switched to direct copy"), std::string::npos) << log;

  EchoServer target;
  auto conn = runAwaitable(io, out->dialTcp(Destination{"127.0.0.1", target.port()}));
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  auto payload = pseudoRandom(2 << 20);
  auto got = runAwaitable(io, echo(**conn, payload));
  ASSERT_TRUE(got.ok()) << got.error().text << "\n" << server->log();
  EXPECT_TRUE(*got == payload);
  (*conn)->close();
  // The padding line may be logged after the close, so the log is polled instead of read once.
  EXPECT_NE(awaitLog(*server, "vision: client ended padding").find("vision: client ended padding"),
            std::string::npos);
}

TEST_F(VisionInterop, UnauthenticatedRealityClientMeetsTheDecoy) {
  auto wrongKey = kRealityPublic;
  // Flipping one bit in one byte makes the key differ from the server's, so the server cannot open
  // the session id.
  wrongKey[5] ^= 0x40;
  struct Case {
    std::string name;
    std::array<uint8_t, 32> publicKey;
    std::vector<uint8_t> shortId;
    std::string serverSays;
  } cases[] = {
      {"wrong public key", wrongKey, {0x01, 0x23, 0xab, 0xcd}, "reality: decoy: session id does not open"},
      {"unknown short id", kRealityPublic, {0x99}, "reality: decoy: short id 9900000000000000 not accepted"},
  };
  EchoServer target;
  for (const auto& c : cases) {
    auto server = realityServer();  // a log of its own
    auto out = visionOverReality(server->port(), c.publicKey, c.shortId);
    auto conn = runAwaitable(io, out->dialTcp(Destination{"127.0.0.1", target.port()}));
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_NE(conn.error().text.find("reality: decoy"), std::string::npos) << conn.error().text;
    std::string log = awaitLog(*server, "bytes from the client after its hello");
    EXPECT_NE(log.find(c.serverSays), std::string::npos) << c.name << "\n" << log;
    // What the client sent after its hello: at most an alert, never a VLESS
    // header with its padded block of 900 bytes or more.
    std::smatch m;
    // The count comes from the server's relay log. Fewer than 100 bytes means the client sent at
    // most an alert after its hello, and an empty peer list means the echo target was never
    // reached.
    ASSERT_TRUE(std::regex_search(log, m, std::regex("relayed (\\d+) bytes from the client after its hello")))
        << log;
    EXPECT_LT(std::stoi(m[1]), 100) << c.name << "\n" << log;
    EXPECT_TRUE(target.peers().empty()) << c.name;
  }
}

}  // namespace
}  // namespace corvane::engine
