// Our client against TLS 1.3 servers that are not ours: OpenSSL's s_server
// and Go's crypto/tls, on loopback.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/outbound/direct/tcp_conn.h"
#include "engine/tests/vless_fixture.h"
#include "engine/tls13/tls13_client.h"

namespace corvane::engine::tls13 {
namespace {

using corvane::testing::Child;
using corvane::testing::freePort;
using corvane::testing::runAwaitable;
using corvane::testing::tcpAccepts;
using corvane::testing::TempDir;

int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A CA and leaf certificates for "tls13.test" and 127.0.0.1 of each key type.
class Certificates {
 public:
  Certificates() {
    std::ofstream(dir_ / "san.cnf") << "subjectAltName=DNS:tls13.test,IP:127.0.0.1\n";
    std::string cmd = "cd " + dir_.path() +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                      " -subj /CN=tls13-test-ca -keyout ca.key -out ca.pem 2>/dev/null";
    const char* kinds[][2] = {{"rsa", "rsa:2048"},
                              {"ec256", "ec -pkeyopt ec_paramgen_curve:P-256"},
                              {"ec384", "ec -pkeyopt ec_paramgen_curve:P-384"},
                              {"ed25519", "ed25519"}};
    for (auto& k : kinds)
      cmd += std::string(" && openssl req -newkey ") + k[1] + " -nodes -subj /CN=tls13.test -keyout " + k[0] +
             ".key -out " + k[0] + ".csr 2>/dev/null && openssl x509 -req -in " + k[0] +
             ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.cnf -out " + k[0] +
             ".pem 2>/dev/null";
    if (shell(cmd) != 0) throw std::runtime_error("test certificates");
    caPem_ = slurp(dir_ / "ca.pem");
  }
  std::string cert(const std::string& kind) const { return dir_ / (kind + ".pem"); }
  std::string key(const std::string& kind) const { return dir_ / (kind + ".key"); }
  const std::string& caPem() const { return caPem_; }
  std::string path(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_{"tls13-certs"};
  std::string caPem_;
};

const Certificates& certificates() {
  static Certificates c;
  return c;
}

void waitAccepting(uint16_t port) {
  for (int i = 0; i < 250 && !tcpAccepts(port); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!tcpAccepts(port)) throw std::runtime_error("server did not start");
}

// openssl s_server on a fresh port; extra are more of its options.
struct OpensslServer {
  OpensslServer(const std::string& kind, const std::string& extra, const std::string& input = "/dev/null")
      : port(freePort()),
        log(certificates().path("s_server-" + std::to_string(port) + ".log")),
        child({"sh", "-c",
               "exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -tls1_3 -cert " +
                   certificates().cert(kind) + " -key " + certificates().key(kind) + " " + extra + " <" + input +
                   " >" + log + " 2>&1"}) {
    waitAccepting(port);
  }
  uint16_t port;
  std::string log;
  Child child;
};

// The Go echo server; its port comes on its first output line.
struct GoServer {
  explicit GoServer(const std::string& extra = "")
      : log(certificates().path("go-" + std::to_string(++count) + ".log")),
        child({"sh", "-c",
               std::string("exec ") + TLS13_GO_ECHO + " -cert " + certificates().cert("ec256") + " -key " +
                   certificates().key("ec256") + " " + extra + " >" + log + " 2>&1"}) {
    for (int i = 0; i < 250 && port == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::sscanf(slurp(log).c_str(), "port %hu", &port);
    }
    if (port == 0) throw std::runtime_error("go server did not start");
  }
  static inline int count = 0;
  std::string log;
  Child child;
  uint16_t port = 0;
};

ClientOptions trusting(std::string name = "tls13.test") {
  ClientOptions o;
  o.serverName = std::move(name);
  o.trustPem = certificates().caPem();
  return o;
}

ClientOptions untrusting() {
  ClientOptions o;
  o.serverName = "tls13.test";
  return o;
}

asio::awaitable<Result<std::unique_ptr<Tls13Conn>>> dial(uint16_t port, ClientOptions options) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  std::error_code ec;
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{"connect: " + ec.message()};
  co_return co_await handshake(std::make_unique<TcpConn>(std::move(socket)), std::move(options));
}

asio::awaitable<Status> send(Conn& c, std::string_view text) {
  co_return co_await c.writeAll(std::as_bytes(std::span(text.data(), text.size())));
}

// Reads until want bytes came or the stream ended.
asio::awaitable<Result<std::string>> receive(Conn& c, size_t want) {
  std::string got;
  std::vector<std::byte> buf(64 * 1024);
  while (got.size() < want) {
    auto n = co_await c.readSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

TEST(Interop, OpensslServerWithEachSuiteAndKeyType) {
  struct Case {
    const char* kind;
    const char* suite;
    const char* extra;
    uint16_t code;
  } cases[] = {
      {"ec256", "TLS_AES_128_GCM_SHA256", "", 0x1301},
      {"rsa", "TLS_AES_256_GCM_SHA384", "", 0x1302},
      {"ec384", "TLS_CHACHA20_POLY1305_SHA256", "", 0x1303},
      // Only P-256: the X25519 share is refused and the server asks for a retry.
      {"rsa", "TLS_AES_128_GCM_SHA256", "-groups P-256", 0x1301},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.suite + " " + c.extra);
    OpensslServer server(c.kind, std::string("-rev -alpn h2 -ciphersuites ") + c.suite + " " + c.extra);
    auto conn = runAwaitable(io, dial(server.port, trusting()));
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ((*conn)->cipherSuite(), c.code);
    EXPECT_EQ((*conn)->alpn(), "h2");
    ASSERT_TRUE(runAwaitable(io, send(**conn, "hello tls\n")));
    auto echoed = runAwaitable(io, receive(**conn, 10));
    ASSERT_TRUE(echoed) << echoed.error().text;
    EXPECT_EQ(*echoed, "slt olleh\n");
  }
}

TEST(Interop, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    const char* kind;
    ClientOptions options;
    const char* error;
  } cases[] = {
      {"wrong name", "ec256", trusting("other.test"), "for \"other.test\" rejected: hostname mismatch"},
      {"untrusted", "ec256", untrusting(), "unable to get local issuer certificate"},
      // Ed25519 is not offered, so the server has no way to sign.
      {"no common signature", "ed25519", trusting(), "server sent alert handshake_failure"},
  };
  asio::io_context io;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpensslServer server(c.kind, "-rev");
    auto conn = runAwaitable(io, dial(server.port, c.options));
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().text.find(c.error), std::string::npos) << conn.error().text;
  }
}

// Anchors of the document are the only ones: a system store that trusts the
// server's CA does not count next to them.
TEST(Interop, DocumentAnchorsReplaceTheSystemStore) {
  const char* was = std::getenv("SSL_CERT_FILE");
  std::string saved = was ? was : "";
  ::setenv("SSL_CERT_FILE", certificates().path("ca.pem").c_str(), 1);
  asio::io_context io;
  {
    OpensslServer server("ec256", "-rev");
    auto conn = runAwaitable(io, dial(server.port, untrusting()));
    EXPECT_TRUE(conn) << "the system store trusts the CA: " << conn.error().text;
  }
  {
    OpensslServer server("ec256", "-rev");
    ClientOptions options = untrusting();
    options.trustPem = slurp(certificates().cert("rsa"));
    auto conn = runAwaitable(io, dial(server.port, options));
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().text.find("rejected"), std::string::npos) << conn.error().text;
  }
  if (was) ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
}

TEST(Interop, IpAddressNameChecksTheAddressAndSendsNoServerName) {
  asio::io_context io;
  OpensslServer server("ec256", "-rev -strict");
  auto conn = runAwaitable(io, dial(server.port, trusting("127.0.0.1")));
  ASSERT_TRUE(conn) << conn.error().text;
}

// s_server sends what arrives on its input: "K" asks it for a KeyUpdate that
// requests ours, then a line goes under its new key; our line after that must
// reach it under our new key.
TEST(Interop, AnswersAKeyUpdate) {
  std::string fifo = certificates().path("s_server.in");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int feed = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(feed, 0);
  OpensslServer server("ec256", "", fifo);
  asio::io_context io;
  auto conn = runAwaitable(io, dial(server.port, trusting()));
  ASSERT_TRUE(conn) << conn.error().text;
  ASSERT_EQ(::write(feed, "K\n", 2), 2);
  // s_server takes "K" as a command only when it reads it alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(::write(feed, "after\n", 6), 6);
  auto got = runAwaitable(io, receive(**conn, 6));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "after\n");
  ASSERT_TRUE(runAwaitable(io, send(**conn, "ping-after-update\n")));
  for (int i = 0; i < 100 && slurp(server.log).find("ping-after-update") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(slurp(server.log).find("ping-after-update"), std::string::npos) << slurp(server.log);
  ::close(feed);
}

asio::awaitable<Status> echoBothWays(Tls13Conn& conn, size_t size) {
  std::string data(size, 0);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  Status written;
  bool writing = true;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        // Uneven pieces, so records and writes do not line up.
        for (size_t at = 0; at < size && written;) {
          size_t n = std::min(size - at, size_t{1 + (at % 70000)});
          written = co_await send(conn, std::string_view(data).substr(at, n));
          at += n;
        }
        if (written) written = co_await conn.shutdownWrite();
        writing = false;
      },
      asio::detached);
  auto got = co_await receive(conn, size + 1);
  if (!got) co_return got.error();
  if (!written) co_return written.error();
  if (writing) co_return Error{"echo ended before the writer"};
  if (*got != data) co_return Error{"echo differs: " + std::to_string(got->size()) + " bytes back"};
  co_return Status{};
}

TEST(Interop, GoServerEchoesMegabytesBothWays) {
  GoServer server;
  asio::io_context io;
  auto conn = runAwaitable(io, dial(server.port, trusting()));
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ((*conn)->alpn(), "h2");
  auto echoed = runAwaitable(io, echoBothWays(**conn, 6 * 1024 * 1024));
  EXPECT_TRUE(echoed) << echoed.error().text;
}

TEST(Interop, GoServerAsksForARetry) {
  GoServer server("-curve p256 -alpn http/1.1");
  asio::io_context io;
  auto conn = runAwaitable(io, dial(server.port, trusting()));
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ((*conn)->alpn(), "http/1.1");
  auto echoed = runAwaitable(io, echoBothWays(**conn, 100000));
  EXPECT_TRUE(echoed) << echoed.error().text;
}

// Vision's switch: after the record that says so, both directions go raw.
// The server puts its raw bytes right behind its last record, so they arrive
// in the same read and must come out of detachRead's buffer untouched.
TEST(Interop, DetachedDirectionsCarryRawBytes) {
  GoServer server("-detach");
  asio::io_context io;
  auto conn = runAwaitable(io, dial(server.port, trusting()));
  ASSERT_TRUE(conn) << conn.error().text;
  Tls13Conn& c = **conn;
  c.readOneRecordAtATime(true);
  ASSERT_TRUE(runAwaitable(io, send(c, "switch\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both parts are in by now
  auto ok = runAwaitable(io, receive(c, 2));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, "ok");
  c.detachRead();
  c.detachWrite();
  auto raw = runAwaitable(io, receive(c, 15));
  ASSERT_TRUE(raw) << raw.error().text;
  EXPECT_EQ(*raw, "RAW-FROM-SERVER");
  ASSERT_TRUE(runAwaitable(io, send(c, "RAW-FROM-CLIENT")));
  auto echoed = runAwaitable(io, receive(c, 15));
  ASSERT_TRUE(echoed) << echoed.error().text;
  EXPECT_EQ(*echoed, "RAW-FROM-CLIENT");
}

// sealHello sees a zero session id and may rewrite it: the server echoes the
// new one, which the client must then expect. checkCertificate replaces the
// chain check: it passes an untrusted chain, and its error ends the dial as is.
TEST(Interop, HooksSealTheHelloAndJudgeTheCertificate) {
  OpensslServer server("ec256", "-rev");
  asio::io_context io;
  bool sawZeros = false;
  std::string leafSeen;
  ClientOptions o = untrusting();
  o.hooks.sealHello = [&](HelloContext& h) -> Status {
    auto id = h.message.subspan(h.sessionIdOffset, 32);
    sawZeros = std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; }) && h.message[0] == 1 &&
               std::equal(h.random.begin(), h.random.end(), h.message.begin() + 6);
    std::fill(id.begin(), id.end(), 0x5c);
    return {};
  };
  o.hooks.checkCertificate = [&](std::span<const uint8_t> der) -> Status {
    leafSeen.assign(der.begin(), der.end());
    return {};
  };
  auto conn = runAwaitable(io, dial(server.port, o));
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_TRUE(sawZeros);
  EXPECT_FALSE(leafSeen.empty());
  (*conn)->close();  // s_server serves one connection at a time

  o.hooks.checkCertificate = [](std::span<const uint8_t>) -> Status { return Error{"reality: decoy detected"}; };
  auto refused = runAwaitable(io, dial(server.port, o));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "reality: decoy detected");
}

}  // namespace
}  // namespace corvane::engine::tls13
