/*
 * Tests the HTTPS reachability probe, the volume probe and the client beneath them against a local
 * TLS test server. Each fixture test installs that server's CA file as the trust store first.
 * Dialing goes through loopbackDialer, which can record every destination it is asked for, so a
 * test can count dials and see a host name before it is resolved. The cases pin down which HTTP
 * statuses count as an answer, when a sweep over several URLs stops early, how handshake limits,
 * deadlines and cancellation end a wait, and how body bytes decide a volume result; serverIdle
 * shows that abandoned requests really closed their connections.
 */
#include "corvaned/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "corvaned/https_client.h"
#include "corvaned/tests/https_test_server.h"
#include "corvaned/volume.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::loopbackDialer;
using Clock = std::chrono::steady_clock;

class ProbeTest : public ::testing::Test {
 protected:
  // Must run before any request, or the test server's certificate fails verification.
  void SetUp() override { setTrustStoreForTesting(server.caFile()); }
  // Resets the trust store so that no later test inherits this server's CA.
  void TearDown() override { setTrustStoreForTesting(""); }

  // Waits until the server has no connection left, so a test can show that
  // aborted requests really hung up.
  bool serverIdle() {
    // Polls at most 200 times, 5 ms apart, so it gives up after about one second; the check after
    // the loop still counts a connection that closed during the last sleep.
    for (int i = 0; i < 200 && server.openConnections() > 0; ++i) std::this_thread::sleep_for(5ms);
    return server.openConnections() == 0;
  }

  HttpsTestServer server;
};

// The good cases show that the host is lowercased, the port defaults to 443, an empty path becomes
// "/", a fragment is dropped while the query is kept, and IPv6 brackets are stripped. The bad
// cases show that the scheme must be exactly lowercase https, a host is required, the port must
// lie in 1..65535, and userinfo and an unclosed bracket are refused.
TEST(HttpsURL, Parse) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    const char* target;
  };
  const Case good[] = {
      {"https://Api.Example.NET/v1/probe?bytes=65536", "api.example.net", 443, "/v1/probe?bytes=65536"},
      {"https://host:8443", "host", 8443, "/"},
      {"https://host?q=1#frag", "host", 443, "/?q=1"},
      {"https://[::1]:9/x", "::1", 9, "/x"},
  };
  for (const auto& c : good) {
    auto u = parseHttpsURL(c.url);
    // ASSERT rather than EXPECT, so the field checks below never read a failed result.
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().text;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
  for (const char* bad : {"http://host/", "HTTPS://host/", "https:///x", "https://host:0/", "https://host:70000/",
                          "https://user@host/", "https://[::1/"}) {
    EXPECT_FALSE(parseHttpsURL(bad).ok()) << bad;
  }
}

// Each case gets its own 900 ms deadline. Any status below 500 counts as an answer, including 404
// and the 404 an unknown path gets, while 503 is retried. Request counts show that an answer is
// neither followed nor asked for again.
TEST_F(ProbeTest, AnswersBelow500CountAndOthersAreRetriedUntilTheDeadline) {
  struct Case {
    std::string path;
    bool answered;
  };
  const Case cases[] = {{"/status/204", true}, {"/status/302", true}, {"/status/404", true},
                        {"/status/503", false}, {"/nothing-here", true}};
  for (const auto& c : cases) {
    bool ok = probeHTTP(Context::background(), loopbackDialer(), {server.url(c.path)}, 900ms);
    EXPECT_EQ(ok, c.answered) << c.path;
  }
  EXPECT_EQ(server.requests("/status/302"), 1) << "a redirect is an answer, not followed";
  EXPECT_EQ(server.requests("/status/204"), 1);
  EXPECT_EQ(server.requests("/status/503"), 2) << "sweeps at 0 and 700 ms within 900 ms";
  EXPECT_FALSE(probeHTTP(Context::background(), loopbackDialer(), {}, 100ms)) << "no URL never answers";
}

TEST_F(ProbeTest, FirstAnswerEndsTheSweepAndAbortsTheOthers) {
  auto start = Clock::now();
  // The first URL never answers and the second only gives 503, so the third is the one that ends
  // the probe, long before its 20 s deadline.
  EXPECT_TRUE(probeHTTP(Context::background(), loopbackDialer(),
                        {server.url("/stall"), server.url("/status/503"), server.url("/status/204")}, 20s));
  EXPECT_LT(Clock::now() - start, 3s) << "returned before the sweep deadline, not after it";
  EXPECT_TRUE(serverIdle()) << "the stalled request was abandoned";
}

TEST_F(ProbeTest, DomainsReachTheDialerUnresolvedAndCertificatesAreVerified) {
  // Shared with the dialer, which appends one destination for each dial it is asked to make.
  auto seen = std::make_shared<std::vector<engine::Destination>>();
  std::string port = std::to_string(server.port());
  EXPECT_TRUE(probeHTTP(Context::background(), loopbackDialer(seen),
                        {"https://probe.test:" + port + "/status/204"}, 2s));
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].host, "probe.test");
  EXPECT_EQ((*seen)[0].port, server.port());

  // A certificate for another name, or one from an authority nobody trusts,
  // is no answer.
  HttpsClient client(loopbackDialer());
  // One 2 s context covers both failing requests below.
  auto ctx = Context::withTimeout(Context::background(), 2s);
  auto wrongName = client.get("https://other.test:" + port + "/status/204", *ctx);
  ASSERT_FALSE(wrongName.ok());
  // Verification against the name fails with an error that mentions the certificate; the exact
  // wording is left open.
  EXPECT_NE(wrongName.error().text.find("certificate"), std::string::npos) << wrongName.error().text;
  // Empties the trust store, so the test server's own certificate no longer chains to anything
  // trusted.
  setTrustStoreForTesting("");
  auto untrusted = client.get(server.url("/status/204"), *ctx);
  EXPECT_FALSE(untrusted.ok());
  // Still 1, the request from the probe above: neither failing get reached the handler.
  EXPECT_EQ(server.requests("/status/204"), 1) << "no request is sent over an unverified connection";
}

// A listener that accepts and never speaks TLS.
class SilentListener {
 public:
  // Binds loopback with port 0 so the kernel picks a free port, then reads that port back with
  // getsockname. Connections complete in the listen backlog but are never accepted, so a TLS
  // handshake waits without ever getting a reply.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  uint16_t port_;
};

// Three ways a wait against a silent peer or a stalled handler must end early: the client's own
// handshake limit, a probe deadline shorter than that limit, and a cancel from another thread.
TEST_F(ProbeTest, WaitsEndWithTheHandshakeTimeoutTheDeadlineOrACancel) {
  SilentListener silent;
  auto background = Context::background();

  // The second argument is the handshake limit; the 20 s context below must not be what ends this
  // request.
  HttpsClient quick(loopbackDialer(), 150ms);
  auto start = Clock::now();
  auto r = quick.get(silent.url(), *Context::withTimeout(background, 20s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 4s) << "the handshake limit, not the request's deadline";

  start = Clock::now();
  EXPECT_FALSE(probeHTTP(background, loopbackDialer(), {silent.url()}, 200ms));
  EXPECT_LT(Clock::now() - start, 3s) << "a deadline shorter than the handshake limit wins";

  // The canceller fires 100 ms in, during probeHTTP. probeVolumeHTTP then starts with ctx already
  // cancelled and must return volumeStalled at once.
  auto ctx = Context::withCancel(background);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  start = Clock::now();
  EXPECT_FALSE(probeHTTP(ctx, loopbackDialer(), {server.url("/stall")}, 30s));
  EXPECT_EQ(probeVolumeHTTP(ctx, loopbackDialer(), server.url("/cutoff"), kVolumeBytes, 30s),
            volumeResult::volumeStalled);
  canceller.join();
  EXPECT_LT(Clock::now() - start, 3s) << "a cancelled probe returns at once";
  // Both the stalled and the cutoff connections must have been closed.
  EXPECT_TRUE(serverIdle());
}

// A refused connect or a reset is an answer, and a final one: the probe ends
// after the first sweep instead of sweeping on to its deadline. One URL that
// stays silent or fails otherwise keeps the usual sweeps going.
TEST_F(ProbeTest, RefusedOrResetEverywhereEndsTheProbeAfterOneSweep) {
  // resetting resets each connection it gets; closedPort gives a port where connect is refused.
  testing::ResettingListener resetting;
  const std::string refusedURL = "https://127.0.0.1:" + std::to_string(testing::closedPort()) + "/";
  const std::string resetURL = "https://127.0.0.1:" + std::to_string(resetting.port()) + "/";
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    bool answered;
    size_t dials;  // two sweeps (at 0 and 700 ms) fit into the 900 ms deadline
  };
  const Case cases[] = {
      {"refused", {refusedURL}, false, 1},
      {"reset", {resetURL}, false, 1},
      {"refused and reset", {refusedURL, resetURL}, false, 2},
      {"refused and a 503", {refusedURL, server.url("/status/503")}, false, 4},
      {"refused and an answer", {refusedURL, server.url("/status/204")}, true, 2},
  };
  // "refused and a 503" needs 4 dials, two URLs over two sweeps, because the 503 keeps sweeping.
  // With an answer beside the refusal, one sweep of 2 dials is enough.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<std::vector<engine::Destination>>();
    EXPECT_EQ(probeHTTP(Context::background(), loopbackDialer(seen), c.urls, 900ms), c.answered);
    EXPECT_EQ(seen->size(), c.dials);
  }
  // At least one reset from the "reset" case and one from "refused and reset".
  EXPECT_GE(resetting.resets(), 2);
  EXPECT_FALSE(probeHTTP(Context::background(), loopbackDialer(), {}, 100ms)) << "no URL is not a refusal";
}

// Refusals are recognized by their error text: refused connects, resets and broken pipes count.
// Deadlines, unreachable routes, refusals by the server's protocol, certificate failures, and
// "connection refused" inside a longer unrelated phrase do not.
TEST(ProbeErrors, RefusalsAreToldFromOtherFailures) {
  for (const char* text : {"dial: dial tcp 198.18.2.1:443: connection refused", "connect: Connection refused",
                           "vless: read: connection reset by peer", "tls handshake: write: Broken pipe"})
    EXPECT_TRUE(refusedByPeer(Error{text})) << text;
  for (const char* text : {"context deadline exceeded", "dial: dial tcp 198.18.2.1:443: no route to host",
                           "hysteria2: server refused the password (HTTP status 404)", "tls handshake: certificate: "
                           "certificate has expired", "connection refused by the rules: then closed"})
    EXPECT_FALSE(refusedByPeer(Error{text})) << text;
}

// The body cases fix the threshold at exactly 65536 bytes. Plain, broken-off and chunked bodies
// are all counted by the bytes that arrived before the end. 403 and 404 give volumeRefused; every
// other status, an empty 204 and a cut-off reply give volumeStalled.
TEST_F(ProbeTest, VolumeCountsBodyBytes) {
  struct Case {
    std::string path;
    volumeResult want;
  };
  const Case cases[] = {
      {"/body/65536", volumeResult::volumeOK},
      {"/body/65535", volumeResult::volumeStalled},
      {"/breakoff/65536", volumeResult::volumeOK},
      {"/breakoff/65535", volumeResult::volumeStalled},
      {"/chunked/70000", volumeResult::volumeOK},
      {"/chunked/60000", volumeResult::volumeStalled},
      {"/status/404", volumeResult::volumeRefused},
      {"/status/403", volumeResult::volumeRefused},
      {"/status/302", volumeResult::volumeStalled},
      {"/status/503", volumeResult::volumeStalled},
      {"/status/204", volumeResult::volumeStalled},
      {"/cutoff", volumeResult::volumeStalled},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probeVolumeHTTP(Context::background(), loopbackDialer(), server.url(c.path), kVolumeBytes, 500ms),
              c.want)
        << c.path;
  }
}

}  // namespace
}  // namespace corvane
