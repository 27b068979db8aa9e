// Servers that misbehave: each failure stays on its own connection, ends
// with a clear error, and the user id shows up in no error and no log line.
// Certificate checks: a wrong name is refused unless the document says insecure.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "common/log.h"
#include "engine/engine.h"
#include "engine/tests/echo_server.h"
#include "engine/tests/test_options.h"
#include "engine/tests/vless_fixture.h"

namespace corvane::engine {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

// Accepts on 127.0.0.1 and hands each connection to behave() on its own thread.
class ScriptedServer {
 public:
  // The acceptor thread loops until accept4 fails, which happens once the destructor shuts the
  // listening socket down; each accepted descriptor gets its own worker thread.
  explicit ScriptedServer(std::function<void(int fd)> behave) : behave_(std::move(behave)) {
    listen_ = bindLoopback(&port_, SOCK_STREAM, 16);
    acceptor_ = std::thread([this] {
      for (;;) {
        // Any failure ends the acceptor, including the one the destructor causes by shutting
        // listen_ down.
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // fds_ and workers_ only grow here, under mu_.
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] { behave_(fd); });
      }
    });
  }
  // The acceptor is stopped and joined first, so workers_ cannot grow during the joins. Each
  // connection is then shut down so that a behave() blocked in read sees EOF and returns.
  // Descriptors are closed only after every worker is joined, so no worker reads from a closed
  // descriptor.
  ~ScriptedServer() {
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  uint16_t port() const { return port_; }

 private:
  std::function<void(int)> behave_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
};

// Reads the request (header and first payload), then answers with reply and
// closes, or keeps silent until the client goes away.
std::function<void(int)> answer(std::string reply, bool thenClose = true) {
  return [reply, thenClose](int fd) {
    char buf[4096];
    // A single read takes whatever part of the request has arrived. A client that closes without
    // sending gets no reply.
    if (::read(fd, buf, sizeof buf) <= 0) return;
    // An empty reply sends nothing. With thenClose the client meets EOF before any response byte,
    // which is the "closes" case. Without thenClose the server accepts the request and stays
    // silent, which is the "stall" case.
    if (!reply.empty() && ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    if (thenClose) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
    // Draining until the client closes, or the destructor shuts the socket, keeps the connection
    // open without ever answering.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  };
}

// Never writing anything means a TLS client waits for a server hello that never comes; this backs
// the "stall-tls" case.
void silent(int fd) {
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

OutboundOptions vless(std::string tag, uint16_t port, bool tls) {
  VlessOutbound v = testVless("127.0.0.1", port, tls);
  // The connect timeout is 300ms, far below the 5s deadline that exchange gives each exchange.
  v.dial.connect_timeout = 300ms;
  return OutboundOptions{"vless", std::move(tag), v};
}

// Dials, writes a line and reads: the first error met, or the bytes read.
Result<std::string> exchange(Instance& inst, const std::string& tag, uint16_t target) {
  // The single 5s deadline bounds the dial, the write and the read together.
  auto ctx = Context::withTimeout(Context::background(), 5s);
  auto s = inst.dialTcp(tag, {"127.0.0.1", target}, *ctx);
  if (!s) return s.error();
  if (auto w = (*s)->write(std::as_bytes(std::span(std::string_view("ping\n"))), *ctx); !w)
    return w.error();
  // There is only one read of at most 64 bytes, so a caller expecting "ping\n" relies on it
  // arriving in one piece.
  std::byte buf[64];
  auto n = (*s)->read(buf, *ctx);
  (*s)->close();
  if (!n) return n.error();
  return std::string(reinterpret_cast<const char*>(buf), *n);
}

class VlessRobustness : public ::testing::Test {
 protected:
  void SetUp() override {
    // Engine threads may log concurrently, so lines are appended under logMu_. The test later
    // searches log_ for the user id.
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_ += std::string(line) + "\n";
    });
  }
  // The sink captures this, so it is cleared before the fixture is destroyed.
  void TearDown() override { setLogSink(nullptr); }

  // Members initialise in order: the namespace is created and entered before ca, and before any
  // server the test body makes.
  NetNs ns{"cvv"};
  EnterNetNs inside{ns};
  TestCa ca;
  std::mutex logMu_;
  std::string log_;
};

TEST_F(VlessRobustness, MisbehavingServersFailOnlyTheirOwnConnection) {
  V2rayServer good(ca, R"(,"network":"tcp")");
  EchoServer echo;
  ScriptedServer closesEarly(answer(""));
  // The reply's first byte, 0x01, is read as the response version, giving "version 1".
  ScriptedServer wrongVersion(answer(std::string("\x01\x00", 2)));
  // The first byte 'H' is ASCII 72, which is why this case expects "unexpected response version
  // 72".
  ScriptedServer garbage(answer("HTTP/1.1 400 Bad Request\r\n\r\n"));
  ScriptedServer stallsAfterHandshake(answer("", false));
  ScriptedServer stallsInTls(silent);
  auto inst = Instance::create(
      options({vless("good", good.port(), true), vless("closes", closesEarly.port(), false),
               vless("version", wrongVersion.port(), false), vless("garbage", garbage.port(), false),
               vless("stall", stallsAfterHandshake.port(), false),
               vless("stall-tls", stallsInTls.port(), true)}),
      Context::background());
  ASSERT_TRUE(inst.ok()) << inst.error().text;
  ASSERT_TRUE((*inst)->start().ok());

  // A stream to the good server stays open across all the failures.
  auto ctx = Context::withTimeout(Context::background(), 10s);
  // This stream is opened before any failure and used only after all of them, to show the failures
  // did not touch it.
  auto kept = (*inst)->dialTcp("good", {"127.0.0.1", echo.port()}, *ctx);
  ASSERT_TRUE(kept.ok()) << kept.error().text;

  struct Case {
    std::string tag;
    std::string error;
  } cases[] = {
      {"closes", "vless: server closed the connection before its response"},
      {"version", "vless: unexpected response version 1"},
      {"garbage", "vless: unexpected response version 72"},
      {"stall-tls", "vless: handshake with 127.0.0.1 timed out"},
  };
  std::string errors;
  for (const auto& c : cases) {
    auto got = exchange(**inst, c.tag, echo.port());
    // Each misbehaving tag must fail with exactly the listed text. Errors are collected so the
    // user id can be searched for in them afterwards.
    ASSERT_FALSE(got.ok()) << c.tag;
    EXPECT_EQ(got.error().text, c.error) << c.tag;
    errors += got.error().text + "\n";
  }
  // A server that accepts the request and never answers holds only its own
  // stream, until the caller's deadline.
  {
    // The server reads the "x" written below and then stays silent. So the read can only end when
    // this 300ms deadline expires.
    auto shortCtx = Context::withTimeout(Context::background(), 300ms);
    auto s = (*inst)->dialTcp("stall", {"127.0.0.1", echo.port()}, *shortCtx);
    ASSERT_TRUE(s.ok()) << s.error().text;
    ASSERT_TRUE((*s)->write(std::as_bytes(std::span(std::string_view("x"))), *shortCtx).ok());
    std::byte buf[8];
    auto n = (*s)->read(buf, *shortCtx);
    ASSERT_FALSE(n.ok());
    errors += n.error().text + "\n";
    (*s)->close();
  }

  // A fresh exchange on the good tag after all the failures must still echo "ping\n".
  auto again = exchange(**inst, "good", echo.port());
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(*again, "ping\n");
  std::string text = "kept";
  ASSERT_TRUE((*kept)->write(std::as_bytes(std::span(text)), *ctx).ok());
  std::byte buf[8];
  // A single read into 8 bytes must return exactly the 4 bytes of "kept".
  auto n = (*kept)->read(buf, *ctx);
  ASSERT_TRUE(n.ok()) << n.error().text;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), *n), "kept");
  (*kept)->close();
  EXPECT_TRUE((*inst)->close().ok());

  // The lock keeps a late log line from changing log_ while it is searched.
  std::lock_guard lock(logMu_);
  // Neither kTestUuid nor the second literal may appear in any collected error text or any log
  // line.
  for (const std::string& id : {kTestUuid, std::string("5783a3e7e37351cd8642c83782b807c5")}) {
    EXPECT_EQ(errors.find(id), std::string::npos);
    EXPECT_EQ(log_.find(id), std::string::npos);
  }
}

TEST_F(VlessRobustness, CertificateNameIsCheckedUnlessInsecure) {
  V2rayServer server(ca, R"(,"network":"tcp")");
  EchoServer echo;
  // Builds a TLS outbound to the same server, differing only in its tag, server_name and insecure
  // flag.
  auto named = [&](std::string tag, std::string name, bool insecure) {
    OutboundOptions o = vless(std::move(tag), server.port(), true);
    auto& v = std::get<VlessOutbound>(o.settings);
    v.tls.server_name = std::move(name);
    v.tls.insecure = insecure;
    return o;
  };
  auto inst = Instance::create(options({named("right", "vless.test", false),
                                        named("wrong", "other.test", false),
                                        named("insecure", "other.test", true)}),
                               Context::background());
  ASSERT_TRUE(inst.ok()) << inst.error().text;
  ASSERT_TRUE((*inst)->start().ok());
  struct Case {
    std::string tag;
    bool ok;
  } cases[] = {{"right", true}, {"wrong", false}, {"insecure", true}};
  for (const auto& c : cases) {
    auto got = exchange(**inst, c.tag, echo.port());
    EXPECT_EQ(got.ok(), c.ok) << c.tag << ": " << (got.ok() ? *got : got.error().text);
    // The text is checked only when an expected failure actually happened, so an unexpected
    // success is reported once, by the line above.
    if (!c.ok && !got.ok()) {
      EXPECT_NE(got.error().text.find("tls handshake: "), std::string::npos) << got.error().text;
    }
  }
  EXPECT_TRUE((*inst)->close().ok());
}

}  // namespace
}  // namespace corvane::engine
