// The hysteria2 outbound against the Go test server on loopback (a QUIC
// stack that shares nothing with ours): TCP and UDP echo with and without
// obfuscation, fragments both ways, a refused password, the send rate the
// server's answer sets, port hopping under a live stream, and a server that
// restarts.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/context.h"
#include "engine/engine.h"
#include "engine/options/address.h"
#include "engine/outbound/hysteria2/hysteria2_link.h"
#include "engine/outbound/hysteria2/hysteria2_outbound.h"
#include "engine/tests/echo_server.h"
#include "engine/tests/loopback.h"

namespace corvane::engine {
namespace {

using namespace std::chrono_literals;

// The Go server as a child process; it exits when its stdin closes, and the
// destructor kills it in any case.
class Server {
 public:
  // The binary path becomes argv[0]. The pipes are close-on-exec, but dup2 clears that flag on
  // descriptors 0 and 1, so the child keeps only those across execv. If execv fails, _exit(127)
  // ends the child without running the test's exit handlers, and the parent then reads an empty
  // first line and throws.
  explicit Server(std::vector<std::string> args) {
    args.insert(args.begin(), HY2_TEST_SERVER);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // Because the parent closed its copies of the child's pipe ends, the child's exit gives end of
    // file here, so this read cannot wait forever on a dead server.
    std::string first = readLine();
    if (first.rfind("listening ", 0) != 0) {
      stop();
      throw std::runtime_error("hysteria2 test server did not start: " + first);
    }
    for (size_t at = 10; at < first.size();) {
      size_t end = first.find(' ', at);
      if (end == std::string::npos) end = first.size();
      std::string addr = first.substr(at, end - at);
      ports_.push_back(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
      at = end + 1;
    }
    // Lines after the first are read on this thread until end of file; only "path " lines are
    // kept, under mu_ so that paths() can copy them meanwhile.
    reader_ = std::thread([this] {
      for (std::string line; !(line = readLine()).empty();) {
        std::lock_guard lock(mu_);
        if (line.rfind("path ", 0) == 0) paths_.push_back(line.substr(5));
      }
    });
  }
  ~Server() { stop(); }

  // Repeat calls do nothing once pid_ is -1. Kill and wait come first: the reader's read returns
  // end of file only once the child's stdout is gone, so joining earlier would block. stdout_ is
  // closed only after the join because the thread still reads it.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ::close(stdin_);
    if (reader_.joinable()) reader_.join();
    ::close(stdout_);
  }
  const std::vector<uint16_t>& ports() const { return ports_; }
  // "<local> <remote>" for every socket and client address pair heard so far.
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  // Reads one byte per call, so nothing past the newline is consumed; the constructor and then the
  // reader thread read the same descriptor. End of file or an error returns what was read so far,
  // often nothing.
  std::string readLine() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Stays -1 before the fork and returns to -1 after stop.
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::vector<uint16_t> ports_;
  std::thread reader_;
  // Guards paths_, which the reader thread appends to and paths() copies.
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// A server on a run of consecutive ports, for hopping; retried where another
// process holds one of them.
std::unique_ptr<Server> serverOnPortRun(std::vector<std::string> args, int count) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 20; attempt++) {
    int base = std::uniform_int_distribution<int>(20000, 60000)(rng);
    auto withPorts = args;
    withPorts.insert(withPorts.end(), {"-listen", "127.0.0.1:" + std::to_string(base) + "-" +
                                                      std::to_string(base + count - 1)});
    try {
      return std::make_unique<Server>(withPorts);
    } catch (const std::runtime_error&) {
    }
  }
  throw std::runtime_error("no free run of ports");
}

// Echoes every datagram to its sender until destroyed.
class UdpEcho {
 public:
  // port_ is declared before fd_, so its zero is set first and bindLoopback then writes the bound
  // port into it; declared after, the default would overwrite that port.
  UdpEcho() : fd_(testing::bindLoopback(&port_, SOCK_DGRAM)) {
    thread_ = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms poll timeout lets the loop see stop_ even when no datagram arrives, so the
        // destructor waits at most about that long.
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Replies to the sender's own address, so the client sees the echo come from this port.
        if (n > 0) ::sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  // The thread is joined before the socket is closed, so it never polls a closed descriptor.
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> work, std::chrono::seconds limit = 30s) {
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(work)); }, asio::detached);
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!result) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test work hung");
    io.run_for(10ms);
  }
  return std::move(*result);
}

Hysteria2Outbound options(uint16_t port, std::string password, std::string obfs = "") {
  Hysteria2Outbound o;
  o.server = "127.0.0.1";
  o.server_port = port;
  o.password = std::move(password);
  o.tls.enabled = true;
  o.tls.insecure = true;
  o.tls.server_name = "hysteria2.test";
  if (!obfs.empty()) o.obfs = {"salamander", obfs};
  o.dial.connect_timeout = 5s;
  return o;
}

// Throws on a creation error, so callers get either an outbound or an exception.
std::unique_ptr<Outbound> outbound(asio::io_context& io, Hysteria2Outbound settings) {
  OutboundOptions o;
  o.type = "hysteria2";
  o.tag = "proxy";
  o.settings = std::move(settings);
  OutboundEnv env;
  env.executor = io.get_executor();
  auto made = Hysteria2::create(o, env);
  if (!made) throw std::runtime_error(made.error().text);
  return std::move(*made);
}

// The bytes depend only on the seed; each 32-bit draw keeps its low byte.
std::vector<std::byte> pattern(size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::byte>(rng());
  return v;
}

// Sends data in pieces and reads the same amount back.
asio::awaitable<Status> roundTrip(Conn& conn, std::vector<std::byte> data) {
  // Writes everything in 16 KiB pieces before reading any, so 4 MiB goes out as 256 writes. A read
  // of 0 before the full length is an error, and the echo must match byte for byte.
  std::vector<std::byte> got, buf(64 << 10);
  for (size_t at = 0; at < data.size(); at += 16384) {
    auto piece = std::span(data).subspan(at, std::min<size_t>(16384, data.size() - at));
    if (auto s = co_await conn.writeAll(piece); !s) co_return s;
  }
  while (got.size() < data.size()) {
    auto n = co_await conn.readSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return Error{"stream ended early"};
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  if (got != data) co_return Error{"echo differs"};
  co_return Status{};
}

// Arguments to coroutines are named: g++ 12 destroys a temporary one twice.
asio::awaitable<Status> tcpEcho(Outbound& out, uint16_t port, size_t size) {
  // The size doubles as the seed, so streams of different sizes carry different bytes.
  Destination to{"127.0.0.1", port};
  auto conn = co_await out.dialTcp(to);
  if (!conn) co_return conn.error();
  co_return co_await roundTrip(**conn, pattern(size, static_cast<unsigned>(size)));
}

// Datagrams may be lost even on loopback: sends until the echo comes back.
asio::awaitable<Status> udpEcho(Outbound& out, uint16_t port, size_t size) {
  using namespace asio::experimental::awaitable_operators;
  Destination to{"127.0.0.1", port};
  auto conn = co_await out.dialUdp(to);
  if (!conn) co_return conn.error();
  auto data = pattern(size, 7);
  std::vector<std::byte> buf(65536);
  auto ex = co_await asio::this_coro::executor;
  // Each attempt races the read against a 500 ms timer. Index 1 means the timer won and the packet
  // is sent again, up to 10 times, about 5 s in all. The echo must come from the echo port, with
  // the same size and bytes.
  for (int attempt = 0; attempt < 10; attempt++) {
    if (auto s = co_await (*conn)->writePacket(data, to); !s) co_return s;
    asio::steady_timer timer(ex, 500ms);
    auto first = co_await ((*conn)->readPacket(buf) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) continue;
    auto& packet = std::get<0>(first);
    if (!packet) co_return packet.error();
    if (packet->from.port != port || packet->size != size ||
        !std::equal(data.begin(), data.end(), buf.begin()))
      co_return Error{"udp echo differs"};
    co_return Status{};
  }
  co_return Error{"no udp echo"};
}

TEST(Hysteria2Server, CarriesTcpAndFragmentedUdpWithAndWithoutObfuscation) {
  testing::EchoServer tcp;
  UdpEcho udp;
  for (std::string obfs : {"", "obfs-secret"}) {
    std::vector<std::string> args{"-password", "pw"};
    if (!obfs.empty()) args.insert(args.end(), {"-obfs", obfs});
    Server server(args);
    asio::io_context io;
    auto out = outbound(io, options(server.ports()[0], "pw", obfs));
    // 4 << 20 is 4 MiB.
    EXPECT_TRUE(run(io, tcpEcho(*out, tcp.port(), 4 << 20)).ok()) << obfs;
    // Three streams at once share the one connection.
    auto three = [&]() -> asio::awaitable<Status> {
      using namespace asio::experimental::awaitable_operators;
      // && waits for all three streams and yields their statuses; the first failure in order is
      // reported.
      auto [a, b, c] = co_await (tcpEcho(*out, tcp.port(), 100000) && tcpEcho(*out, tcp.port(), 1) &&
                                 tcpEcho(*out, tcp.port(), 300000));
      if (!a) co_return a;
      if (!b) co_return b;
      co_return c;
    };
    auto parallel = run(io, three());
    EXPECT_TRUE(parallel.ok()) << obfs << ": " << parallel.error().text;
    // The server records one path per socket and client address pair, so a single path means every
    // stream so far shared one connection.
    EXPECT_EQ(server.paths().size(), 1u) << "one connection carries every stream";
    for (size_t size : {size_t{1}, size_t{1100}, size_t{3000}, size_t{4096}}) {
      auto echoed = run(io, udpEcho(*out, udp.port(), size));
      EXPECT_TRUE(echoed.ok()) << obfs << " " << size << ": " << (echoed ? "" : echoed.error().text);
    }
    // Dials port 1 on loopback. The dial may succeed and fail only on the first read; either way
    // the error must carry the server's reason.
    auto unreachable = run(io, [&]() -> asio::awaitable<Status> {
      Destination closedPort{"127.0.0.1", 1};
      auto conn = co_await out->dialTcp(closedPort);
      if (!conn) co_return conn.error();
      std::vector<std::byte> buf(16);
      auto n = co_await (*conn)->readSome(buf);
      if (!n) co_return n.error();
      co_return Status{};
    }());
    ASSERT_FALSE(unreachable.ok());
    EXPECT_NE(unreachable.error().text.find("hysteria2: server could not connect to 127.0.0.1:1: "),
              std::string::npos)
        << unreachable.error().text;
  }
}

// The dial fields on the QUIC socket: the server hears the connection from
// the IPv4 source address (the IPv6 one is for IPv6 servers), reused.
TEST(Hysteria2Server, DialsFromTheSourceAddressOfTheServersFamily) {
  testing::EchoServer tcp;
  Server server({"-password", "pw"});
  asio::io_context io;
  auto settings = options(server.ports()[0], "pw");
  settings.dial.inet4_bind_address = parseIpAddress("127.0.0.3");
  settings.dial.inet6_bind_address = parseIpAddress("::1");
  settings.dial.reuse_addr = true;
  auto out = outbound(io, settings);
  auto echoed = run(io, tcpEcho(*out, tcp.port(), 1000));
  EXPECT_TRUE(echoed.ok()) << echoed.error().text;
  auto paths = server.paths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_NE(paths[0].find(" 127.0.0.3:"), std::string::npos) << paths[0];

  // This address is not on the host, so the dial must fail at bind, with the address in the error.
  settings.dial.inet4_bind_address = parseIpAddress("192.0.2.77");
  auto foreign = outbound(io, settings);
  auto refused = run(io, tcpEcho(*foreign, tcp.port(), 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text.find("bind 192.0.2.77: "), std::string::npos) << refused.error().text;
}

TEST(Hysteria2Server, RefusalsFailTheDialWithNamedErrors) {
  testing::EchoServer tcp;
  Server server({"-password", "pw"});
  asio::io_context io;
  // The test server answers a wrong password with status 404.
  auto wrong = outbound(io, options(server.ports()[0], "nope"));
  auto dialed = run(io, tcpEcho(*wrong, tcp.port(), 10));
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error().text, "hysteria2: server refused the password (HTTP status 404)");

  auto obfuscated = options(server.ports()[0], "pw", "unexpected");
  obfuscated.dial.connect_timeout = 2s;
  auto garbled = outbound(io, obfuscated);
  auto start = std::chrono::steady_clock::now();
  auto failed = run(io, tcpEcho(*garbled, tcp.port(), 10));
  EXPECT_FALSE(failed.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the dial time limit holds";

  // A server without UDP refuses the UDP dial with a named error while TCP still works; port 9 is
  // never reached.
  Server noUdp({"-password", "pw", "-udp=false"});
  auto tcpOnly = outbound(io, options(noUdp.ports()[0], "pw"));
  auto udp = run(io, udpEcho(*tcpOnly, 9, 10));
  ASSERT_FALSE(udp.ok());
  EXPECT_EQ(udp.error().text, "hysteria2: the server does not relay UDP");
  EXPECT_TRUE(run(io, tcpEcho(*tcpOnly, tcp.port(), 10)).ok());
}

// The connection starts at the client's upload rate; the server's answer to
// the authentication decides the rate it keeps.
TEST(Hysteria2Server, AuthenticationSetsTheSendRate) {
  struct Case {
    std::string serverRx;
    uint64_t clientUp;
    uint64_t rate;
  } cases[] = {
      {"0", 12500000, 12500000},
      {"1000000", 12500000, 1000000},
      {"auto", 12500000, 0},
      {"5000", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverRx + " " + std::to_string(c.clientUp));
    Server server({"-password", "pw", "-cc-rx", c.serverRx});
    asio::io_context io;
    // Connects over QUIC directly to watch the rate. It starts at the client's upload rate, and
    // after authenticate it follows the sendRate rule: a server rate of 1000000 against 12500000
    // gives 1000000.
    quic::ClientConfig config;
    config.serverName = "hysteria2.test";
    config.insecure = true;
    config.sendRateBytesPerSec = c.clientUp;
    asio::ip::udp::endpoint at(asio::ip::address_v4::loopback(), server.ports()[0]);
    auto conn = run(io, quic::connect(io.get_executor(), at, config));
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ((*conn)->sendRate(), c.clientUp);
    std::string where = "127.0.0.1", password = "pw";
    auto auth = run(io, hysteria2::authenticate(**conn, where, password, c.clientUp, 0));
    ASSERT_TRUE(auth) << auth.error().text;
    EXPECT_EQ((*conn)->sendRate(), c.rate);
    auto stream = run(io, (*conn)->openStream());
    EXPECT_TRUE(stream) << "the connection carries on at the new rate";
  }
}

TEST(Hysteria2Server, HoppingKeepsAStreamAlive) {
  testing::EchoServer tcp;
  // Four consecutive ports, with a hop every 5 s.
  auto server = serverOnPortRun({"-password", "pw", "-obfs", "hop", "-follow"}, 4);
  auto settings = options(0, "pw", "hop");
  settings.server_ports = {{server->ports().front(), server->ports().back()}};
  settings.hop_interval = 5s;
  asio::io_context io;
  auto out = outbound(io, settings);
  auto alive = run(io, [&]() -> asio::awaitable<Status> {
    Destination to{"127.0.0.1", tcp.port()};
    auto conn = co_await out->dialTcp(to);
    if (!conn) co_return conn.error();
    auto ex = co_await asio::this_coro::executor;
    // 24 rounds of 20000 bytes with 500 ms pauses take over 12 s, long enough for hops near 5 s
    // and 10 s. Each hop comes from a new socket, so the server sees at least three paths.
    for (int i = 0; i < 24; i++) {
      if (auto s = co_await roundTrip(**conn, pattern(20000, i)); !s) co_return s;
      asio::steady_timer pause(ex, 500ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return Status{};
  }());
  EXPECT_TRUE(alive.ok()) << alive.error().text;
  EXPECT_GE(server->paths().size(), 3u) << "two hops, each from a new socket";
}

TEST(Hysteria2Server, ConnectionComesBackAfterTheServerRestarts) {
  testing::EchoServer tcp;
  auto first = std::make_unique<Server>(std::vector<std::string>{"-password", "pw"});
  uint16_t port = first->ports()[0];
  asio::io_context io;
  auto out = outbound(io, options(port, "pw"));
  ASSERT_TRUE(run(io, tcpEcho(*out, tcp.port(), 1000)).ok());
  // Destroying the first server kills it; the second then listens on the same port.
  first.reset();
  Server second({"-password", "pw", "-listen", "127.0.0.1:" + std::to_string(port)});
  // The first stream may still go out on the old connection and fail;
  // the restarted server resets that connection, and a later dial gets a new one.
  Status echoed = Error{"not tried"};
  // Up to three dials, as the first may still go out on the old connection and fail.
  for (int attempt = 0; attempt < 3 && !echoed.ok(); attempt++)
    echoed = run(io, tcpEcho(*out, tcp.port(), 1000));
  EXPECT_TRUE(echoed.ok()) << echoed.error().text;
}

TEST(Hysteria2Server, RunsFromADocumentThroughTheInstance) {
  testing::EchoServer tcp;
  Server server({"-password", "user-secret", "-obfs", "cry-obfs"});
  std::string port = std::to_string(server.ports()[0]);
  // server_ports holds one range made of just the server's port.
  auto options = parseOptions(R"({"outbounds":[
      {"type":"hysteria2","tag":"proxy","server":"127.0.0.1","server_port":)" + port + R"(,
       "server_ports":[")" + port + ":" + port + R"("],"hop_interval":"30s","up_mbps":50,"down_mbps":200,
       "obfs":{"type":"salamander","password":"cry-obfs"},"password":"user-secret",
       "tls":{"enabled":true,"server_name":"hysteria2.test","insecure":true,"alpn":["h3"]}},
      {"type":"direct","tag":"direct"}]})");
  ASSERT_TRUE(options) << options.error().text;
  auto ctx = Context::background();
  auto instance = Instance::create(*options, ctx);
  ASSERT_TRUE(instance) << instance.error().text;
  ASSERT_TRUE((*instance)->start().ok());
  // Dials by the outbound's tag. Then 100000 bytes go out in one write, and reads go on until all
  // come back, with a read of 0 counting as an early end.
  auto stream = (*instance)->dialTcp("proxy", {"127.0.0.1", tcp.port()}, *ctx);
  ASSERT_TRUE(stream) << stream.error().text;
  auto data = pattern(100000, 3);
  ASSERT_TRUE((*stream)->write(data, *ctx).ok());
  std::vector<std::byte> got, buf(65536);
  while (got.size() < data.size()) {
    auto n = (*stream)->read(buf, *ctx);
    ASSERT_TRUE(n && *n > 0) << (n ? "end of stream" : n.error().text);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, data);
  (*stream)->close();
  EXPECT_TRUE((*instance)->close().ok());
}

}  // namespace
}  // namespace corvane::engine
