// The hysteria2 outbound against the Go test server across a bad link of the
// test's own namespaces: loss, delay and reordering must not corrupt or stall
// streams, the fixed-rate sender must hold its rate across loss, and a server
// that vanishes must fail dials within the dial time limit and be reached
// again once it is back. Root only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <optional>
#include <random>
#include <regex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/outbound/hysteria2/hysteria2_outbound.h"
#include "engine/outbound/hysteria2/tests/hysteria2_netem_server.h"
#include "engine/tests/echo_server.h"
#include "engine/tests/link_shaper/shaped_link.h"
#include "engine/tests/temp_dir.h"

namespace corvane::engine {
namespace {

using namespace std::chrono_literals;
using testing::EnterNetNs;
using testing::Hysteria2ServerProcess;
using testing::LinkShape;
using testing::ShapedLink;

constexpr uint16_t kServerPort = 4443;
constexpr auto kDialLimit = 2s;
// Across a lossy link the handshake may lose a flight or two and wait out
// QUIC's probe time-outs (1 s, then 2 s) before the dial is through.
constexpr auto kLossyDialLimit = 8s;

// The link, the Go server and a TCP echo server behind it; the test thread
// works from the client's namespace.
class Hysteria2Netem : public ::testing::Test {
 protected:
  Hysteria2Netem() : temp_("hy2-netem"), link_("hy2n", LINK_SHAPER, temp_.path()) {
    EnterNetNs in(link_.server);
    echo_.emplace();
    startServer();
  }

  void startServer() {
    EnterNetNs in(link_.server);
    server_.emplace(HY2_TEST_SERVER,
                    std::vector<std::string>{"-password", "pw", "-listen",
                                             std::string(ShapedLink::kServerAddress) + ":" +
                                                 std::to_string(kServerPort)});
  }

  std::unique_ptr<Outbound> outbound(uint32_t upMbps = 0,
                                     std::chrono::nanoseconds dialLimit = kDialLimit) {
    Hysteria2Outbound h;
    h.up_mbps = upMbps;
    h.server = ShapedLink::kServerAddress;
    h.server_port = kServerPort;
    h.password = "pw";
    h.tls.enabled = true;
    h.tls.insecure = true;
    h.tls.server_name = "hysteria2.test";
    h.dial.connect_timeout = dialLimit;
    OutboundOptions o{"hysteria2", "proxy", h};
    OutboundEnv env;
    env.executor = io_.get_executor();
    auto made = Hysteria2::create(o, env);
    if (!made) throw std::runtime_error(made.error().text);
    return std::move(*made);
  }

  template <class T>
  T run(asio::awaitable<T> work, std::chrono::seconds limit) {
    std::optional<T> result;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(work)); },
        asio::detached);
    io_.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!result) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test work hung");
      io_.run_for(10ms);
    }
    return std::move(*result);
  }

  testing::TempDir temp_;
  ShapedLink link_;
  std::optional<testing::EchoServer> echo_;
  std::optional<Hysteria2ServerProcess> server_;
  asio::io_context io_;
};

std::vector<std::byte> pattern(size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::byte>(rng());
  return v;
}

// Writes and reads concurrently, so a large echo never waits on a full
// window in both directions; the echo must come back byte for byte.
asio::awaitable<Status> echoThrough(Outbound& out, uint16_t port, size_t size, unsigned seed) {
  using namespace asio::experimental::awaitable_operators;
  Destination to{"127.0.0.1", port};
  auto conn = co_await out.dialTcp(to);
  if (!conn) co_return conn.error();
  auto data = pattern(size, seed);
  auto send = [&]() -> asio::awaitable<Status> {
    for (size_t at = 0; at < data.size(); at += 32768) {
      auto piece = std::span(data).subspan(at, std::min<size_t>(32768, data.size() - at));
      if (auto s = co_await (*conn)->writeAll(piece); !s) co_return s;
    }
    co_return Status{};
  };
  auto receive = [&]() -> asio::awaitable<Status> {
    std::vector<std::byte> got, buf(64 << 10);
    while (got.size() < data.size()) {
      auto n = co_await (*conn)->readSome(buf);
      if (!n) co_return n.error();
      if (*n == 0) co_return Error{"stream ended after " + std::to_string(got.size()) + " bytes"};
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    if (got != data) co_return Error{"echo differs"};
    co_return Status{};
  };
  auto [sent, received] = co_await (send() && receive());
  (*conn)->close();
  if (!sent) co_return sent;
  co_return received;
}

uint64_t shaperCount(const std::string& log, const std::string& what) {
  uint64_t total = 0;
  std::regex count(what + " ([0-9]+)");
  for (std::sregex_iterator it(log.begin(), log.end(), count), end; it != end; ++it)
    total += std::stoull((*it)[1]);
  return total;
}

TEST_F(Hysteria2Netem, LossDelayAndReorderingLeaveStreamsIntact) {
  link_.shape({.delayMs = 20, .jitterMs = 5, .lossPercent = 2, .reorder = true, .seconds = 60});
  EnterNetNs in(link_.client);
  auto out = outbound(0, kLossyDialLimit);
  auto both = [&]() -> asio::awaitable<Status> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (echoThrough(*out, echo_->port(), 1 << 20, 1) &&
                            echoThrough(*out, echo_->port(), 256 << 10, 2));
    co_return a ? b : a;
  };
  auto echoed = run(both(), 40s);
  EXPECT_TRUE(echoed.ok()) << echoed.error().text;
  out.reset();
  link_.bridge();
  std::string counts = link_.logText();
  EXPECT_GT(shaperCount(counts, "lost"), 10u) << "the link lost frames: " << counts;
  EXPECT_EQ(shaperCount(counts, "oversize"), 0u) << counts;
}

// Counts what every connection sends it, on every address of the server's
// namespace; one thread per connection, all joined by the destructor.
class SinkServer {
 public:
  SinkServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 8) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("sink server: cannot listen");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (int fd; (fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard lock(mu_);
        conns_.push_back(fd);
        workers_.emplace_back([this, fd] {
          std::vector<char> buf(256 << 10);
          for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) received_ += static_cast<uint64_t>(n);
        });
      }
    });
  }
  ~SinkServer() {
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  uint64_t received() const { return received_; }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<uint64_t> received_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// What the sink receives while a kernel TCP connection with the congestion
// control algorithm sends to it as fast as it can for span.
uint64_t tcpUpload(const SinkServer& sink, const char* algorithm, std::chrono::seconds span) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tick{0, 100'000};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(sink.port());
  ::inet_pton(AF_INET, ShapedLink::kServerAddress, &to.sin_addr);
  if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, algorithm, std::strlen(algorithm)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("tcp upload with ") + algorithm + ": " + std::strerror(errno));
  }
  std::vector<char> buf(64 << 10);
  uint64_t before = sink.received();
  for (auto until = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < until;)
    (void)::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
  uint64_t got = sink.received() - before;
  ::close(fd);
  return got;
}

// A fixed-rate sender holds its rate across random loss, every one of which
// a loss-based sender takes for congestion: at 2 % loss and 40 ms round
// trips TCP with CUBIC sends a few Mbit/s, while the fixed rate gets about
// two thirds of its 40 Mbit/s through (BBR's window, which it cannot set,
// keeps it below the rate). Ratios, not times: the machine may be busy.
TEST_F(Hysteria2Netem, FixedRateHoldsUnderLossWhereLossBasedTcpCollapses) {
  constexpr uint32_t kRateMbps = 40;
  constexpr auto kSpan = 4s;
  std::optional<SinkServer> sink;
  {
    EnterNetNs in(link_.server);
    sink.emplace();
  }
  link_.shape({.delayMs = 20, .lossPercent = 2, .seconds = 60});
  EnterNetNs in(link_.client);
  auto out = outbound(kRateMbps, kLossyDialLimit);
  auto conn = run(out->dialTcp(Destination{"127.0.0.1", sink->port()}), 10s);
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  bool stop = false, stopped = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        std::vector<std::byte> chunk(64 << 10);
        while (!stop && (co_await (*conn)->writeAll(chunk)).ok()) {
        }
        stopped = true;
      },
      asio::detached);
  uint64_t before = sink->received();
  io_.restart();
  io_.run_for(kSpan);
  uint64_t fixed = sink->received() - before;
  stop = true;
  (*conn)->close();
  for (auto until = std::chrono::steady_clock::now() + 10s; !stopped;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the writer did not end";
    io_.run_for(10ms);
  }
  uint64_t cubic = tcpUpload(*sink, "cubic", kSpan);

  double seconds = std::chrono::duration<double>(kSpan).count();
  double fixedMbps = static_cast<double>(fixed) * 8 / seconds / 1e6;
  double cubicMbps = static_cast<double>(cubic) * 8 / seconds / 1e6;
  EXPECT_GT(fixedMbps, 0.5 * kRateMbps) << "TCP with CUBIC: " << cubicMbps << " Mbit/s";
  EXPECT_GT(fixedMbps, 3 * cubicMbps) << "fixed rate: " << fixedMbps << " Mbit/s";
}

// How the server goes away: silently (every frame to it dropped), or its
// process killed and started again on the same port.
enum class Vanish { silent, killed };

class Hysteria2Vanish : public Hysteria2Netem, public ::testing::WithParamInterface<Vanish> {};

// A stream opened on a connection that went quiet writes its request and
// returns at once; the server's answer must still come within the dial's limit.
TEST_P(Hysteria2Vanish, DialsFailInTimeAndRecoverWhenTheServerReturns) {
  link_.bridge();
  EnterNetNs in(link_.client);
  auto out = outbound();
  ASSERT_TRUE(run(echoThrough(*out, echo_->port(), 1000, 3), 10s).ok());

  if (GetParam() == Vanish::silent)
    link_.cut();
  else
    server_.reset();
  for (int dial = 0; dial < 2; dial++) {
    auto start = std::chrono::steady_clock::now();
    auto failed = run(echoThrough(*out, echo_->port(), 1000, 4), 45s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(failed.ok()) << "dial " << dial;
    EXPECT_LT(took, kDialLimit + 1s) << "dial " << dial << " took "
                                      << std::chrono::duration<double>(took).count() << " s: "
                                      << (failed ? "" : failed.error().text);
  }

  if (GetParam() == Vanish::silent)
    link_.restore();
  else
    startServer();
  // Streams on the connection that went quiet may fail; within a few dial
  // limits a dial reaches the server again.
  Status echoed = Error{"not tried"};
  auto until = std::chrono::steady_clock::now() + 5 * kDialLimit;
  while (!echoed.ok() && std::chrono::steady_clock::now() < until)
    echoed = run(echoThrough(*out, echo_->port(), 1000, 5), 30s);
  EXPECT_TRUE(echoed.ok()) << echoed.error().text;
}

INSTANTIATE_TEST_SUITE_P(Ways, Hysteria2Vanish, ::testing::Values(Vanish::silent, Vanish::killed),
                         [](const auto& info) {
                           return info.param == Vanish::silent ? "Silent" : "Killed";
                         });

}  // namespace
}  // namespace corvane::engine
