// What v2ray 4.34 cannot serve, against small servers written here from the
// protocol notes: the httpupgrade transport and the packetaddr encoding.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/outbound/vless/vless_outbound.h"
#include "engine/outbound/vless/vless_wire.h"
#include "engine/tests/test_options.h"
#include "engine/tests/vless_fixture.h"

namespace corvane::engine {
namespace {

using namespace corvane::testing;

// Loops because read may return fewer bytes than asked. It returns false on EOF or error, and
// callers then drop the connection.
bool readExactly(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t got = ::read(fd, b, n);
    if (got <= 0) return false;
    b += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Holds what EchoVlessServer parsed from the most recent request; seen() copies it out.
struct Seen {
  std::string upgradeRequest;
  uint8_t command = 0;
  uint16_t port = 0;
  std::string host;
};

// A VLESS server on 127.0.0.1 that answers every request by echoing the
// stream after the header (length-prefixed datagrams come back as they went,
// addresses included), optionally after an HTTP upgrade.
class EchoVlessServer {
 public:
  // One thread both accepts and serves, so connections are handled one after another; the next
  // accept waits until serve returns.
  explicit EchoVlessServer(bool httpUpgrade) : upgrade_(httpUpgrade) {
    listen_ = bindLoopback(&port_, SOCK_STREAM, 4);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        serve(fd);
        ::close(fd);
      }
    });
  }
  // Connections are not shut down here: the join waits for serve's echo loop, which ends only when
  // the client closes. So tests close their connection before the server goes out of scope.
  ~EchoVlessServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  Seen seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // The parse order is: the optional HTTP upgrade, then 18 bytes (a version byte that must be 0,
  // the 16-byte user id, the addons length), then the addons, the command, a big-endian port, the
  // address type and the address.
  void serve(int fd) {
    Seen s;
    if (upgrade_) {
      char c;
      // Reading one byte at a time stops exactly at the blank line, so the VLESS header bytes that
      // follow stay in the socket.
      while (s.upgradeRequest.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1)
        s.upgradeRequest += c;
      std::string reply = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n";
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    }
    uint8_t head[18];
    // A wrong version or user id ends the connection with no reply.
    if (!readExactly(fd, head, sizeof head) || head[0] != 0 ||
        std::memcmp(head + 1, kTestUuidBytes.data(), 16) != 0)
      return;
    std::vector<uint8_t> addons(head[17]);
    uint8_t cmd[4];
    if (!readExactly(fd, addons.data(), addons.size()) || !readExactly(fd, cmd, 4)) return;
    s.command = cmd[0];
    // The port is big-endian: bytes 0x1F and 0x90 give 8080.
    s.port = static_cast<uint16_t>(cmd[1] << 8 | cmd[2]);
    // Address type 2 is a length-prefixed name. Type 1 is a 4-byte IPv4 address, and any other
    // type is read as 16 bytes.
    if (cmd[3] == 2) {
      uint8_t n;
      if (!readExactly(fd, &n, 1)) return;
      s.host.resize(n);
      if (!readExactly(fd, s.host.data(), n)) return;
    } else {
      std::vector<uint8_t> ip(cmd[3] == 1 ? 4 : 16);
      if (!readExactly(fd, ip.data(), ip.size())) return;
    }
    {
      // The request is recorded before the response, so a test that has read its echo back sees
      // this request in seen().
      std::lock_guard lock(mu_);
      seen_ = s;
    }
    if (::send(fd, "\0\0", 2, MSG_NOSIGNAL) != 2) return;
    char buf[4096];
    ssize_t n;
    // Bytes after the header are echoed unchanged, so length-prefixed datagrams return with the
    // framing and addresses the client wrote.
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
      if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
  }

  bool upgrade_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Seen seen_;
};

// Builds a VLESS outbound without TLS, tagged "proxy", with the given packet encoding and optional
// transport.
OutboundOptions plainVless(uint16_t port, PacketEncoding encoding,
                           std::optional<TransportOptions> transport = std::nullopt) {
  VlessOutbound v = testVless("127.0.0.1", port, false);
  v.packet_encoding = encoding;
  v.transport = std::move(transport);
  return OutboundOptions{"vless", "proxy", v};
}

class VlessSmallServers : public ::testing::Test {
 protected:
  NetNs ns{"cvv"};
  EnterNetNs inside{ns};
  asio::io_context io;
  OutboundEnv env{io.get_executor(), {}, [](std::string_view) { return nullptr; }};
};

TEST_F(VlessSmallServers, HttpUpgradeCarriesTheStream) {
  EchoVlessServer server(true);
  HttpUpgradeTransport hu;
  hu.host = "up.example";
  hu.path = "cvv-up";
  hu.headers = {{"X-Test", {"1"}}};
  auto out = Vless::create(plainVless(server.port(), PacketEncoding::none,
                                      TransportOptions{"httpupgrade", hu}),
                           env);
  ASSERT_TRUE(out.ok()) << out.error().text;
  Destination to{"target.example", 8080};
  auto conn = runAwaitable(io, (*out)->dialTcp(to));
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  std::string text = "through the upgrade";
  ASSERT_TRUE(runAwaitable(io, (*conn)->writeAll(std::as_bytes(std::span(text)))).ok());
  std::string got;
  std::vector<std::byte> buf(256);
  // The echo may come back in several pieces, so reading continues until the whole text is in; EOF
  // counts as failure.
  while (got.size() < text.size()) {
    auto n = runAwaitable(io, (*conn)->readSome(buf));
    ASSERT_TRUE(n.ok() && *n > 0) << (n.ok() ? "eof" : n.error().text);
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, text);
  (*conn)->close();
  Seen seen = server.seen();
  // Checking rfind at position 0 is a prefix test; the configured path "cvv-up" must appear with a
  // leading slash.
  EXPECT_EQ(seen.upgradeRequest.rfind("GET /cvv-up HTTP/1.1\r\n", 0), 0u) << seen.upgradeRequest;
  EXPECT_NE(seen.upgradeRequest.find("\r\nHost: up.example\r\n"), std::string::npos);
  EXPECT_NE(seen.upgradeRequest.find("\r\nX-Test: 1\r\n"), std::string::npos);
  EXPECT_EQ(seen.command, 1);
  EXPECT_EQ(seen.host, "target.example");
  EXPECT_EQ(seen.port, 8080);
}

TEST_F(VlessSmallServers, PacketAddrNamesEachDatagramAndFallsBackForNames) {
  EchoVlessServer server(false);
  auto out = Vless::create(plainVless(server.port(), PacketEncoding::packetaddr), env);
  ASSERT_TRUE(out.ok());
  struct Case {
    Destination dial;
    std::vector<Destination> sends;  // each comes back from where it went
    std::string requestHost;
    uint16_t requestPort;
  } cases[] = {
      {{"192.0.2.7", 53}, {{"192.0.2.7", 53}, {"2001:db8::9", 443}},
       std::string(vless::kPacketAddrHost), 0},
      {{"dns.example", 53}, {{"dns.example", 53}}, "dns.example", 53},
  };
  for (const auto& c : cases) {
    auto conn = runAwaitable(io, (*out)->dialUdp(c.dial));
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    for (const auto& to : c.sends) {
      std::string text = "to " + to.host;
      // Each datagram goes to its own destination; the echoed framing must bring back that same
      // host and port as from.
      ASSERT_TRUE(runAwaitable(io, (*conn)->writePacket(std::as_bytes(std::span(text)), to)).ok());
      std::vector<std::byte> buf(256);
      auto got = runAwaitable(io, (*conn)->readPacket(buf));
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), got->size), text);
      EXPECT_EQ(got->from.host, to.host);
      EXPECT_EQ(got->from.port, to.port);
    }
    (*conn)->close();
    Seen seen = server.seen();
    // Both cases must open the connection with command 2.
    EXPECT_EQ(seen.command, 2);
    EXPECT_EQ(seen.host, c.requestHost);
    EXPECT_EQ(seen.port, c.requestPort);
  }
}

// Creation alone must fail; nothing is dialled, so port 1 is never used.
TEST_F(VlessSmallServers, HttpTransportWithoutTlsIsRefusedAtCreation) {
  auto out = Vless::create(
      plainVless(1, PacketEncoding::none, TransportOptions{"http", HttpTransport{}}), env);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text, "outbound proxy: the http transport runs only over tls here");
}

}  // namespace
}  // namespace corvane::engine
