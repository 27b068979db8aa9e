// Our vless outbound against Debian's v2ray as the server, over TCP+TLS,
// WebSocket+TLS and HTTP/2+TLS, in a namespace of the test's own: streams
// opened by tag through an instance, and datagrams through the outbound in
// the encodings v2ray speaks.
#include <gtest/gtest.h>

#include <random>

#include "engine/engine.h"
#include "engine/outbound/vless/vless_outbound.h"
#include "engine/tests/echo_server.h"
#include "engine/tests/test_options.h"
#include "engine/tests/vless_fixture.h"

namespace corvane::engine {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

// Each case pairs the v2ray server's stream settings with the client transport that should match
// them.
struct TransportCase {
  const char* name;
  std::string v2ray;  // streamSettings members besides TLS
  std::optional<TransportOptions> transport;
  bool utls = false;  // our TLS 1.3 client with the chrome hello instead of OpenSSL's
  bool fragment = false;  // the ClientHello cut into TCP segments and TLS records
};

// Lets gtest print a case by its name.
void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

// The ws and http cases use the same path, and for http the same host, on both sides. The utls and
// fragment rows reuse the tcp and http server settings.
std::vector<TransportCase> transportCases() {
  WsTransport ws;
  ws.path = "/cvv-ws";
  HttpTransport h2;
  h2.path = "/cvv-h2";
  h2.host = {"vless.test"};
  return {
      {"tcp", R"(,"network":"tcp")", std::nullopt},
      {"ws", R"(,"network":"ws","wsSettings":{"path":"/cvv-ws"})", TransportOptions{"ws", ws}},
      {"http", R"(,"network":"http","httpSettings":{"path":"/cvv-h2","host":["vless.test"]})",
       TransportOptions{"http", h2}},
      {"tcp_utls", R"(,"network":"tcp")", std::nullopt, true},
      {"http_utls", R"(,"network":"http","httpSettings":{"path":"/cvv-h2","host":["vless.test"]})",
       TransportOptions{"http", h2}, true},
      {"tcp_fragment", R"(,"network":"tcp")", std::nullopt, false, true},
      {"tcp_utls_fragment", R"(,"network":"tcp")", std::nullopt, true, true},
  };
}

// Builds a TLS VLESS outbound to loopback tagged "proxy". A single fragment flag sets both
// fragment and record_fragment.
OutboundOptions vlessTo(uint16_t port, std::optional<TransportOptions> transport,
                        PacketEncoding encoding = PacketEncoding::none, bool utls = false,
                        bool fragment = false) {
  VlessOutbound v = testVless("127.0.0.1", port, true);
  v.tls.utls.enabled = utls;
  v.tls.fragment = fragment;
  v.tls.record_fragment = fragment;
  v.packet_encoding = encoding;
  v.transport = std::move(transport);
  return OutboundOptions{"vless", "proxy", v};
}

// Output is fixed for a given seed; each byte is the low 8 bits of one mt19937 draw.
std::string randomText(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Writes text on one thread while reading it back on this one, so a large
// payload cannot deadlock on full buffers.
Result<std::string> echoLarge(Stream& s, const std::string& text) {
  // One 20s deadline covers the writer thread and every read.
  auto ctx = Context::withTimeout(Context::background(), 20s);
  Status written;
  // written is read only after join, so the writer thread has finished setting it.
  std::thread writer([&] { written = s.write(std::as_bytes(std::span(text)), *ctx); });
  std::string got;
  std::vector<std::byte> buf(64 * 1024);
  while (got.size() < text.size()) {
    auto n = s.read(buf, *ctx);
    // Reading stops on error or EOF, and the result may then be shorter than text; callers compare
    // the result against text.
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  writer.join();
  // A write error is reported in preference to whatever was read.
  if (!written) return written.error();
  return got;
}

class VlessV2ray : public ::testing::TestWithParam<TransportCase> {
 protected:
  NetNs ns{"cvv"};
  EnterNetNs inside{ns};
  TestCa ca;
  // Member order means the namespace is entered before v2ray starts; the parameter's v2ray string
  // picks the server's transport.
  V2rayServer server{ca, GetParam().v2ray};
};

TEST_P(VlessV2ray, TcpStreamsByTag) {
  EchoServer echo;
  auto inst = Instance::create(options({vlessTo(server.port(), GetParam().transport, PacketEncoding::none,
                                          GetParam().utls, GetParam().fragment)}),
                               Context::background());
  ASSERT_TRUE(inst.ok()) << inst.error().text;
  ASSERT_TRUE((*inst)->start().ok());
  auto ctx = Context::withTimeout(Context::background(), 10s);
  // Two streams at once, one small and one large, so they interleave.
  auto small = (*inst)->dialTcp("proxy", {"127.0.0.1", echo.port()}, *ctx);
  ASSERT_TRUE(small.ok()) << small.error().text;
  auto large = (*inst)->dialTcp("proxy", {"127.0.0.1", echo.port()}, *ctx);
  ASSERT_TRUE(large.ok()) << large.error().text;
  // 3 << 20 is 3 MiB of seeded bytes.
  std::string big = randomText(3 << 20, 7);
  // Both streams are open at once; the small echo completes before the large one starts.
  auto gotSmall = echoLarge(**small, "hello");
  auto gotLarge = echoLarge(**large, big);
  ASSERT_TRUE(gotSmall.ok()) << gotSmall.error().text;
  ASSERT_TRUE(gotLarge.ok()) << gotLarge.error().text;
  EXPECT_EQ(*gotSmall, "hello");
  EXPECT_TRUE(*gotLarge == big) << "got " << gotLarge->size() << " of " << big.size() << " bytes";
  (*small)->close();
  (*large)->close();
  EXPECT_TRUE((*inst)->close().ok());
}

TEST_P(VlessV2ray, UdpInEachEncodingV2raySpeaks) {
  UdpEchoServer echo;
  for (PacketEncoding encoding : {PacketEncoding::none, PacketEncoding::xudp}) {
    // Each encoding gets a fresh io_context and its own outbound.
    asio::io_context io;
    OutboundEnv env{io.get_executor(), {}, [](std::string_view) { return nullptr; }};
    auto out = Vless::create(
        vlessTo(server.port(), GetParam().transport, encoding, GetParam().utls, GetParam().fragment), env);
    ASSERT_TRUE(out.ok()) << out.error().text;
    auto conn = runAwaitable(io, (*out)->dialUdp({"127.0.0.1", echo.port()}));
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    // Each size seeds its own text, so the three datagrams differ; the 4096-byte buffer below
    // holds the largest, 2000 bytes.
    for (size_t size : {1, 700, 2000}) {
      std::string text = randomText(size, static_cast<unsigned>(size));
      auto sent = runAwaitable(io, (*conn)->writePacket(std::as_bytes(std::span(text)),
                                                        {"127.0.0.1", echo.port()}));
      ASSERT_TRUE(sent.ok()) << sent.error().text;
      std::vector<std::byte> buf(4096);
      auto got = runAwaitable(io, (*conn)->readPacket(buf));
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), got->size), text)
          << "encoding " << int(encoding) << " size " << size;
      // The reply must name the echo server's port as its source.
      EXPECT_EQ(got->from.port, echo.port());
    }
    (*conn)->close();
  }
}

// The test name suffix is the case name, for example ws or tcp_utls_fragment.
INSTANTIATE_TEST_SUITE_P(Transports, VlessV2ray, ::testing::ValuesIn(transportCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::engine

namespace corvane::engine {
namespace {

// A detour through another vless outbound: TLS and VLESS then run over a
// VLESS stream instead of a socket (v2ray relays the inner stream to itself).
TEST(VlessDetour, VlessThroughVless) {
  NetNs ns{"cvv"};
  EnterNetNs inside{ns};
  TestCa ca;
  V2rayServer server(ca, R"(,"network":"tcp")");
  EchoServer echo;
  // Both outbounds point at the same v2ray. inner is retagged "inner", while outer keeps the tag
  // "proxy".
  OutboundOptions inner = vlessTo(server.port(), std::nullopt);
  inner.tag = "inner";
  OutboundOptions outer = vlessTo(server.port(), std::nullopt);
  // outer opens its connection through inner instead of a socket.
  std::get<VlessOutbound>(outer.settings).dial.detour = "inner";
  auto inst = Instance::create(options({outer, inner}), Context::background());
  ASSERT_TRUE(inst.ok()) << inst.error().text;
  ASSERT_TRUE((*inst)->start().ok());
  auto ctx = Context::withTimeout(Context::background(), 10s);
  auto stream = (*inst)->dialTcp("proxy", {"127.0.0.1", echo.port()}, *ctx);
  ASSERT_TRUE(stream.ok()) << stream.error().text;
  // 1 << 20 is 1 MiB of bytes seeded with 3, echoed through both VLESS layers.
  std::string big = randomText(1 << 20, 3);
  auto got = echoLarge(**stream, big);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_TRUE(*got == big);
  (*stream)->close();
  EXPECT_TRUE((*inst)->close().ok());
}

}  // namespace
}  // namespace corvane::engine
