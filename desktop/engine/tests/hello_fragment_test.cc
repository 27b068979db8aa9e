// ClientHello fragmentation. A filter that looks for the server name whole in
// one TCP segment or one TLS record must find it in neither, and a real TLS
// server must still complete the handshake with both of our clients. A packet
// capture on the namespace's loopback shows what left as which segment.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fstream>
#include <iterator>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/outbound/direct/tcp_conn.h"
#include "engine/tests/openssl_server.h"
#include "engine/tests/tls_hello_capture.h"
#include "engine/tests/vless_fixture.h"
#include "engine/tls/hello_fragment.h"
#include "engine/tls/tls_client.h"
#include "engine/tls13/tls13_client.h"

namespace corvane::engine {
namespace {

using namespace corvane::testing;

constexpr std::string_view kName = "vless.test";

std::string text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<std::byte> openSslHello(bool withName) {
  return testing::openSslHello(withName ? std::string(kName) : "");
}

// The records in bytes: (type, body) pairs; fails the test on a torn record.
std::vector<std::pair<int, std::string>> records(const std::string& bytes) {
  std::vector<std::pair<int, std::string>> out;
  size_t pos = 0;
  while (pos + 5 <= bytes.size()) {
    size_t length = uint8_t(bytes[pos + 3]) << 8 | uint8_t(bytes[pos + 4]);
    EXPECT_LE(pos + 5 + length, bytes.size());
    out.emplace_back(uint8_t(bytes[pos]), bytes.substr(pos + 5, length));
    pos += 5 + length;
  }
  EXPECT_EQ(pos, bytes.size());
  return out;
}

// The records of a client stream before its first encrypted one.
std::vector<std::pair<int, std::string>> plaintextRecords(const std::string& bytes) {
  std::vector<std::pair<int, std::string>> out;
  for (size_t pos = 0; pos + 5 <= bytes.size() && uint8_t(bytes[pos]) != 23;) {
    size_t length = uint8_t(bytes[pos + 3]) << 8 | uint8_t(bytes[pos + 4]);
    if (pos + 5 + length > bytes.size()) break;
    out.emplace_back(uint8_t(bytes[pos]), bytes.substr(pos + 5, length));
    pos += 5 + length;
  }
  return out;
}

TEST(HelloFragment, CutsInsideTheServerName) {
  const auto hello = openSslHello(true);
  const std::string whole = text(hello);
  ASSERT_NE(whole.find(kName), std::string::npos);
  const std::string message = records(whole).at(0).second;
  struct Case {
    bool segments, records;
    size_t pieces, recordsPerPiece;
  };
  for (Case c : {Case{true, false, 2, 0}, Case{false, true, 1, 2}, Case{true, true, 2, 1}}) {
    SCOPED_TRACE(::testing::Message() << "segments " << c.segments << " records " << c.records);
    auto pieces = splitClientHello(hello, {c.segments, c.records});
    ASSERT_EQ(pieces.size(), c.pieces);
    std::string joined;
    for (const auto& piece : pieces) {
      std::string p = text(piece);
      EXPECT_EQ(p.find(kName), std::string::npos) << "a piece carries the name whole";
      joined += p;
    }
    if (!c.records) {
      EXPECT_EQ(joined, whole);
      continue;
    }
    std::string reassembled;
    for (const auto& piece : pieces) {
      auto parts = records(text(piece));
      EXPECT_EQ(parts.size(), c.recordsPerPiece);
      for (const auto& [type, body] : parts) {
        EXPECT_EQ(type, 22);
        EXPECT_EQ(body.find(kName), std::string::npos) << "a record carries the name whole";
        reassembled += body;
      }
    }
    EXPECT_EQ(reassembled, message);
  }
}

TEST(HelloFragment, LeavesOtherFlightsWholeAndCutsANamelessHello) {
  const std::vector<std::byte> notHello = {std::byte{23}, std::byte{3}, std::byte{3},
                                           std::byte{0}, std::byte{4}, std::byte{1},
                                           std::byte{2}, std::byte{3}, std::byte{4}};
  const auto hello = openSslHello(true);
  const std::vector<std::byte> truncated(hello.begin(), hello.begin() + 40);
  for (const auto& flight : {notHello, truncated, std::vector<std::byte>{}}) {
    auto pieces = splitClientHello(flight, {true, true});
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], flight);
  }
  auto nameless = openSslHello(false);
  auto pieces = splitClientHello(nameless, {true, false});
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(text(pieces[0]) + text(pieces[1]), text(nameless));

  // A hello after a retry follows the ChangeCipherSpec in the same flight.
  const std::string ccs("\x14\x03\x03\x00\x01\x01", 6);
  std::vector<std::byte> second(reinterpret_cast<const std::byte*>(ccs.data()),
                                reinterpret_cast<const std::byte*>(ccs.data()) + ccs.size());
  second.insert(second.end(), hello.begin(), hello.end());
  pieces = splitClientHello(second, {true, false});
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_TRUE(text(pieces[0]).starts_with(ccs));
  EXPECT_EQ(text(pieces[0]).find(kName), std::string::npos);
  EXPECT_EQ(text(pieces[0]) + text(pieces[1]), text(second));
}

// Answers each connection with "ok". Limited to groups the clients offer no
// key share for, it asks for a retry.
class OkServer : public OpenSslServer {
 public:
  explicit OkServer(const TestCa& ca, const char* groups = nullptr)
      : OpenSslServer(
            ca,
            [](SSL* ssl) {
              SSL_write(ssl, "ok", 2);
              char buf[64];
              while (SSL_read(ssl, buf, sizeof buf) > 0) {
              }
            },
            [groups](SSL_CTX* ctx) { return !groups || SSL_CTX_set1_groups_list(ctx, groups) == 1; }) {}
};

enum class Client { openssl, ours };

asio::awaitable<Result<std::unique_ptr<Conn>>> secure(Client client, std::unique_ptr<Conn> conn,
                                                      std::string trustPem) {
  if (client == Client::openssl) {
    TlsOptions tls;
    tls.enabled = true;
    tls.server_name = std::string(kName);
    auto ctx = TlsClientContext::create(tls, "");
    if (!ctx) co_return ctx.error();
    auto made = co_await TlsConn::handshake(*ctx, std::move(conn));
    if (!made) co_return made.error();
    co_return std::unique_ptr<Conn>(std::move(*made));
  }
  tls13::ClientOptions tls;
  tls.serverName = std::string(kName);
  tls.trustPem = std::move(trustPem);
  auto made = co_await tls13::handshake(std::move(conn), std::move(tls));
  if (!made) co_return made.error();
  co_return std::unique_ptr<Conn>(std::move(*made));
}

// Connects through the fragmenter, completes the handshake, and reads the
// server's "ok" over TLS.
asio::awaitable<Result<std::string>> exchange(Client client, uint16_t port,
                                              HelloFragmentOptions options, std::string trustPem) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{ec.message()};
  auto conn = fragmentClientHello(std::make_unique<TcpConn>(std::move(socket)), options);
  auto secured = co_await secure(client, std::move(conn), std::move(trustPem));
  if (!secured) co_return secured.error();
  std::vector<std::byte> buf(16);
  auto n = co_await (*secured)->readSome(buf);
  (*secured)->close();
  if (!n) co_return n.error();
  co_return text(std::span(buf).first(*n));
}

// Both clients, each way of cutting, with and without a HelloRetryRequest
// (a server limited to P-256, while both clients lead with an X25519 share):
// in the client stream up to its first encrypted record every hello spreads
// over two segments and/or two records, and none holds the name whole.
TEST(HelloFragment, HandshakesCompleteAndNoSegmentOrRecordCarriesTheName) {
  NetNs ns{"cvf"};
  EnterNetNs inside{ns};
  TestCa ca;
  std::ifstream caFile(ca.dir() + "/ca.pem");
  const std::string caPem{std::istreambuf_iterator<char>(caFile), {}};
  auto namePart = [](const std::string& s) {
    return s.find("vless") != std::string::npos || s.find(".test") != std::string::npos;
  };
  for (bool retry : {false, true}) {
    OkServer server(ca, retry ? "P-256" : nullptr);
    const size_t hellos = retry ? 2 : 1;
    for (Client client : {Client::openssl, Client::ours}) {
      for (auto [segments, records] : {std::pair{true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(::testing::Message() << (client == Client::ours ? "ours" : "openssl")
                                          << " segments " << segments << " records " << records
                                          << " retry " << retry);
        SegmentCapture capture(server.port());
        asio::io_context io;
        auto got = runAwaitable(io, exchange(client, server.port(), {segments, records}, caPem));
        ASSERT_TRUE(got.ok()) << got.error().text;
        EXPECT_EQ(*got, "ok");
        std::string stream;
        size_t helloSegments = 0;
        for (const std::string& p : capture.payloads()) {
          EXPECT_TRUE(!segments || p.find(kName) == std::string::npos) << "a segment carries the name";
          helloSegments += namePart(p);
          stream += p;
        }
        EXPECT_EQ(helloSegments, hellos * (segments ? 2 : 1));
        size_t helloRecords = 0;
        for (const auto& [type, body] : plaintextRecords(stream)) {
          if (type != 22) continue;
          EXPECT_TRUE(!records || body.find(kName) == std::string::npos) << "a record carries the name";
          helloRecords += namePart(body);
        }
        EXPECT_EQ(helloRecords, hellos * (records ? 2 : 1));
      }
    }
  }
}

}  // namespace
}  // namespace corvane::engine
