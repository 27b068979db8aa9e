// Servers that answer the hello with what a TLS 1.3 server never sends: each
// dial fails with an error that names the cause, and nothing crashes.
#include <poll.h>

#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/outbound/direct/tcp_conn.h"
#include "engine/tests/loopback.h"
#include "engine/tests/vless_fixture.h"
#include "engine/tls13/messages.h"
#include "engine/tls13/tests/hex.h"
#include "engine/tls13/tls13_client.h"

namespace corvane::engine::tls13 {
namespace {

using test::hex;

// Accepts one connection, reads the hello, sends reply and closes.
class CannedServer {
 public:
  explicit CannedServer(Bytes reply) : reply_(std::move(reply)) {
    fd_ = corvane::testing::bindLoopback(&port_);
    thread_ = std::thread([this] {
      // After the destructor shuts the listener down, accept fails and the thread ends without
      // serving.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      uint8_t buf[4096];
      pollfd p{c, POLLIN, 0};
      // The server replies only after reading some of the hello, up to 5 s, so the client's write
      // has landed first.
      if (::poll(&p, 1, 5000) == 1 && ::read(c, buf, sizeof buf) > 0)
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      ::poll(&p, 1, 5000);
      ::close(c);
    });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  Bytes reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

asio::awaitable<std::string> dialError(uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  std::error_code ec;
  // A connect error lands in ec and is not checked; the handshake then fails on the unconnected
  // socket.
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  ClientOptions o;
  o.serverName = "tls13.test";
  auto conn = co_await handshake(std::make_unique<TcpConn>(std::move(socket)), o);
  co_return conn ? std::string("connected") : conn.error().text;
}

// A ServerHello record around the given extensions.
Bytes serverHello(const std::string& extensionsHex, const std::string& sessionId = std::string(64, '0')) {
  Bytes ext = hex(extensionsHex);
  Bytes body = hex("0303" + std::string(64, '1') + "20" + sessionId + "1301 00");
  body.push_back(static_cast<uint8_t>(ext.size() >> 8));
  body.push_back(static_cast<uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes message = handshakeMessage(2, body);
  // The record header is content type 22 (handshake), version 3,3 and a big-endian 2-byte length.
  Bytes record = {22, 3, 3, static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
  record.insert(record.end(), message.begin(), message.end());
  return record;
}

TEST(HostileServer, EveryBadAnswerIsANamedFailure) {
  // A key_share holding an X25519 share of 32 bytes: the extension length is 0x24 = 36 = 2 for the
  // group, plus 2 for the share length, plus 32 for the share.
  const std::string x25519Share = "0033 0024 001d 0020" + std::string(64, '9');
  // The truncated hello's record carries 6 bytes while its handshake header claims 0xff, so the
  // client waits for more until the server closes. The malformed one's record is complete, but its
  // 4-byte body stops after the version. The short share's 0006 covers group, a 2-byte length and
  // 2 bytes.
  struct Case {
    const char* name;
    Bytes reply;
    const char* error;
  } cases[] = {
      {"plain http", Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0', '\r', '\n', '\r', '\n'},
       "not a TLS record"},
      {"alert", hex("150303 0002 0228"), "server sent alert handshake_failure"},
      {"closes at once", {}, "connection closed by server"},
      {"huge record", hex("160303 ffff 02"), "too long"},
      {"tls 1.2 answer", serverHello(""), "does not speak TLS 1.3"},
      {"session id not echoed", serverHello("002b 0002 0304" + x25519Share, std::string(64, '7')),
       "did not echo the session id"},
      {"unoffered extension", serverHello("002b 0002 0304 0017 0000" + x25519Share), "did not offer"},
      {"short key share", serverHello("002b 0002 0304 0033 0006 001d 0002 0909"), "X25519 share of 2 bytes"},
      {"truncated hello", hex("160303 0006 020000ff0303"), "connection closed by server"},
      {"malformed hello", hex("160303 0008 02000004 03030000"), "malformed ServerHello"},
      {"data before keys", hex("170303 0002 0101"), "application data during the handshake"},
      {"hello then garbage record", [&] {
         // After a valid hello, a 32-byte application-data record that was never sealed under the
         // handshake keys fails authentication.
         Bytes r = serverHello("002b 0002 0304" + x25519Share);
         Bytes junk = hex("170303 0020" + std::string(64, 'a'));
         r.insert(r.end(), junk.begin(), junk.end());
         return r;
       }(), "bad_record_mac"},
  };
  // One io_context serves all cases. Each CannedServer lives for one iteration, so its thread is
  // joined before the next case binds.
  asio::io_context io;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.reply);
    std::string error = corvane::testing::runAwaitable(io, dialError(server.port()));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The layout is a 2-byte algorithm, a 3-byte uncompressed length and a 3-byte compressed length,
// then the data. "claims too much" gives 0xffffff = 16777215. "truncated" declares 0xff compressed
// bytes but carries one. "not what it claims" promises 0x100 bytes from a single byte.
TEST(HostileServer, CompressedCertificatesAreBounded) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;
  } cases[] = {
      {"not brotli", "0001 000010 000001 00", "not the offered brotli"},
      {"claims too much", "0002 ffffff 000001 00", "claims 16777215 bytes"},
      {"claims nothing", "0002 000000 000001 00", "claims 0 bytes"},
      {"not what it claims", "0002 000100 000001 06", "does not decompress"},
      {"truncated", "0002 000100 0000ff 06", "malformed CompressedCertificate"},
  };
  for (auto& c : cases) {
    auto r = decompressCertificate(hex(c.body));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.name << ": " << r.error().text;
  }
}

}  // namespace
}  // namespace corvane::engine::tls13
