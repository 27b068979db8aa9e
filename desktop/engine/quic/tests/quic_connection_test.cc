// The QUIC client against quic-go (a stack that is not ours) on loopback:
// handshake and its failures, stream and datagram echo, HTTP/3, migration,
// a vanishing peer, and hostile packets through a forwarder in between.
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "engine/quic/quic_connection.h"
#include "engine/quic/tests/quic_peer.h"
#include "engine/quic/tests/udp_forwarder.h"

namespace corvane::engine::quic {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using testing::Peer;

// Runs a coroutine on a fresh loop until it ends; a hang fails the test.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> work, std::chrono::seconds limit = 30s) {
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(work)); }, asio::detached);
  // An earlier call may have left the context stopped after it ran out of work. Without restart,
  // run_for would return at once and this loop would spin until the deadline.
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The loop ends as soon as this coroutine has produced its value, even while other work, such as
  // a live connection's tasks, stays queued on the same context. That is why it polls in slices
  // instead of calling io.run().
  while (!result) {
    // The deadline is checked only between 10 ms slices, so a hang is reported at most one slice
    // late. It throws rather than asserting because run() has to return a value.
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test work hung");
    io.run_for(10ms);
  }
  return std::move(*result);
}

// Trusts exactly the certificate the peer wrote at start-up and expects the name localhost. The
// handshake failure cases start from this config and change one field.
ClientConfig trusting(const Peer& peer) {
  ClientConfig c;
  c.serverName = "localhost";
  c.trustPem = peer.certPem();
  return c;
}

// A fixed seed makes the same n and seed always give the same bytes, each taken from the low 8
// bits of one draw. Tests pass different seeds so that an echo of other data cannot match by
// accident.
std::vector<std::byte> pattern(size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::byte>(rng());
  return v;
}

asio::awaitable<void> writeAndEnd(Conn& conn, std::shared_ptr<const std::vector<std::byte>> data,
                                  std::shared_ptr<std::optional<Status>> wrote) {
  // data and wrote are shared pointers because this coroutine is detached and can still run after
  // echo() has returned, for example when the read side fails first.
  auto s = co_await conn.writeAll(*data);
  // The stream is ended only after every byte was written. A failed write leaves it open, and its
  // status is what echo() reports.
  if (s) s = co_await conn.shutdownWrite();
  *wrote = s;
}

// Writes data on a stream, ends it, and reads everything that comes back.
asio::awaitable<Result<std::vector<std::byte>>> echo(Conn& conn,
                                                     std::shared_ptr<const std::vector<std::byte>> data) {
  auto ex = co_await asio::this_coro::executor;
  auto wrote = std::make_shared<std::optional<Status>>();
  // Spawned on the same executor, so the writer and the reader below interleave at their
  // suspension points on one thread without locking. Reading therefore starts before the whole
  // payload has been written.
  asio::co_spawn(ex, writeAndEnd(conn, data, wrote), asio::detached);
  std::vector<std::byte> got;
  std::vector<std::byte> buf(64 << 10);
  for (;;) {
    auto n = co_await conn.readSome(buf);
    if (!n) co_return n.error();
    // A read of zero marks the end of the peer's side. The loop relies on the echo peer ending its
    // side after ours has ended.
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  // wrote can still be empty if the writer has not stored its status yet. In that case only the
  // read result counts; a recorded write failure overrides the echoed bytes.
  if (*wrote && !**wrote) co_return (**wrote).error();
  co_return got;
}

using Bytes = std::shared_ptr<const std::vector<std::byte>>;

// Writes data without ending the stream and reads the echo of exactly as much.
asio::awaitable<Status> bounce(Conn& conn, Bytes data) {
  // Unlike echo(), the stream is left open, so bounce() can be called again on the same stream, as
  // the migration test does between moves.
  if (auto s = co_await conn.writeAll(*data); !s) co_return s;
  std::vector<std::byte> got(data->size());
  size_t have = 0;
  while (have < got.size()) {
    // subspan(have) makes each read continue where the last one stopped. Because got is exactly
    // data->size() long, reading stops at exactly the echoed amount.
    auto n = co_await conn.readSome(std::span(got).subspan(have));
    if (!n) co_return n.error();
    // Reports how far it got, for example "end of stream after 4096 bytes".
    if (*n == 0) co_return Error{"end of stream after " + std::to_string(have) + " bytes"};
    have += *n;
  }
  if (got != *data) co_return Error{"echo differs"};
  co_return Status{};
}

// Wraps pattern() in the shared const vector that echo() and bounce() take.
Bytes bytes(size_t n, unsigned seed) { return std::make_shared<const std::vector<std::byte>>(pattern(n, seed)); }

// Datagrams are unreliable even on loopback: sends until one comes back.
asio::awaitable<bool> datagramEchoes(std::shared_ptr<Connection> c, std::vector<std::byte> data) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::byte> buf(2048);
  for (int attempt = 0; attempt < 20; ++attempt) {
    // A refused send ends the attempt at once instead of retrying; the datagram test shows an
    // oversized payload being refused this way.
    if (!c->sendDatagram(data)) co_return false;
    asio::steady_timer t(ex, 200ms);
    // Whichever side finishes first wins and the other is cancelled. Index 0 of the result is the
    // receive, index 1 the timer.
    auto r = co_await (c->receiveDatagram(buf) || t.async_wait(asio::use_awaitable));
    // The timer won, so the datagram or its echo was lost and the loop sends again. The worst case
    // is 20 × 200 ms = 4 s, well inside run()'s limit.
    if (r.index() != 0) continue;
    auto& n = std::get<0>(r);
    // A datagram that differs in size or content, such as a late echo, does not count; the loop
    // sends again.
    if (n && *n == data.size() && std::equal(data.begin(), data.end(), buf.begin())) co_return true;
  }
  co_return false;
}

asio::awaitable<bool> connectWithin(asio::any_io_executor ex, udp::endpoint server, ClientConfig config,
                                    std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(ex, limit);
  // The timer cancels connect() if it fires first, so a caller's limit ends the attempt even when
  // the handshake timeout is much longer.
  auto r = co_await (connect(ex, server, config) || t.async_wait(asio::use_awaitable));
  co_return r.index() == 0 && std::get<0>(r).ok();
}

// Shared by the spawned stream coroutines and the waiter. It needs no lock because all of them run
// on one single-threaded loop.
struct Tally {
  int failed = 0;
  int left = 0;
};

asio::awaitable<void> echoOnNewStream(std::shared_ptr<Connection> c, int i, std::shared_ptr<Tally> tally) {
  // Each stream gets its own size (20000 + i) and seed i, so data crossed between streams cannot
  // pass the comparison.
  auto data = std::make_shared<const std::vector<std::byte>>(pattern(20000 + i, static_cast<unsigned>(i)));
  auto s = co_await c->openStream();
  if (!s) {
    ++tally->failed;
  } else {
    auto back = co_await echo(**s, data);
    if (!back || *back != *data) ++tally->failed;
  }
  // left is decremented on both the failure and the success path, so the waiter always sees it
  // reach zero.
  --tally->left;
}

asio::awaitable<int> echoOnManyStreams(std::shared_ptr<Connection> c, int count) {
  auto ex = co_await asio::this_coro::executor;
  auto tally = std::make_shared<Tally>();
  tally->left = count;
  // All count streams are spawned at once. The opens beyond the peer's concurrency limit are the
  // ones that must wait for credit.
  for (int i = 0; i < count; ++i) asio::co_spawn(ex, echoOnNewStream(c, i, tally), asio::detached);
  asio::steady_timer t(ex);
  // The waiter polls every 10 ms instead of waiting on a signal. failed is final once left reaches
  // zero.
  while (tally->left > 0) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return tally->failed;
}

TEST(QuicConnection, StreamsEchoThroughQuicGo) {
  Peer peer(QUIC_PEER_PATH, {"-mode", "echo"});
  asio::io_context io;
  auto conn = run(io, connect(io.get_executor(), peer.endpoint(), trusting(peer)));
  ASSERT_TRUE(conn) << conn.error().text;

  // A few MiB both ways on one stream: flow control, ordering and FIN.
  auto big = std::make_shared<const std::vector<std::byte>>(pattern(5 << 20, 1));
  // openStream() on the connection returns a stream; echo() writes 5 MiB on it, ends it and reads
  // everything back.
  auto stream = run(io, (*conn)->openStream());
  ASSERT_TRUE(stream) << stream.error().text;
  auto got = run(io, echo(**stream, big));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(*got == *big);

  // More streams at once than the peer allows concurrently (quic-go: 100):
  // opening waits for credit instead of failing.
  constexpr int kStreams = 300;
  // The result counts streams that failed to open, failed to echo, or came back with different
  // bytes.
  auto failures = run(io, echoOnManyStreams(*conn, kStreams));
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE((*conn)->closed()) << (*conn)->closeReason();
  (*conn)->close(0, "done");
  // closed() is already true right after close() on the loop thread.
  EXPECT_TRUE((*conn)->closed());
}

TEST(QuicConnection, LossAndReorderingDoNotBreakStreams) {
  Peer peer(QUIC_PEER_PATH, {"-mode", "echo"});
  // Rate 0 and a fixed 20 MiB/s, so both the default sender and the fixed-rate one have to survive
  // the impaired path.
  for (uint64_t rate : {uint64_t{0}, uint64_t{20} << 20}) {
    SCOPED_TRACE(rate);
    testing::UdpForwarder fwd(peer.endpoint().port(), 1);
    // 5 % of datagrams are dropped each way and 5 % are held back behind the next one.
    fwd.impair(5, 5);
    asio::io_context io;
    auto config = trusting(peer);
    config.sendRateBytesPerSec = rate;
    // The limit is doubled because retransmissions over the lossy path slow both connect and
    // transfer.
    auto conn = run(io, connect(io.get_executor(), fwd.endpoint(0), config), 60s);
    ASSERT_TRUE(conn) << conn.error().text;
    auto stream = run(io, (*conn)->openStream());
    ASSERT_TRUE(stream) << stream.error().text;
    auto big = bytes(3 << 20, 10);
    auto got = run(io, echo(**stream, big), 60s);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_TRUE(*got == *big);
  }
}

TEST(QuicConnection, FixedRateSenderDeliversEverything) {
  Peer peer(QUIC_PEER_PATH, {"-mode", "echo"});
  asio::io_context io;
  auto config = trusting(peer);
  // At 8 MiB/s, 3 MiB needs at least about 0.375 s, so the pacer has to release every packet for
  // the bounce to complete.
  config.sendRateBytesPerSec = 8 << 20;
  auto conn = run(io, connect(io.get_executor(), peer.endpoint(), config));
  ASSERT_TRUE(conn) << conn.error().text;
  auto stream = run(io, (*conn)->openStream());
  ASSERT_TRUE(stream) << stream.error().text;
  auto s = run(io, bounce(**stream, bytes(3 << 20, 9)));
  EXPECT_TRUE(s) << s.error().text;
}

// A rate so slow the transfer cannot finish within run()'s limit, lifted to
// BBR while the pacer holds packets back: only the new rate lets it finish.
TEST(QuicConnection, SendRateChangesOnALiveConnection) {
  Peer peer(QUIC_PEER_PATH, {"-mode", "echo"});
  asio::io_context io;
  auto config = trusting(peer);
  config.sendRateBytesPerSec = 8 << 20;
  auto conn = run(io, connect(io.get_executor(), peer.endpoint(), config));
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ((*conn)->sendRate(), 8u << 20);
  // setSendRate is called from inside a coroutine on the loop thread, so the new rate is visible
  // immediately afterwards.
  auto onLoop = [&](uint64_t rate) {
    return run(io, [&]() -> asio::awaitable<uint64_t> {
      (*conn)->setSendRate(rate);
      co_return (*conn)->sendRate();
    }());
  };
  // At 32 KiB/s, 3 MiB would take about 96 s, more than run()'s 30 s limit.
  EXPECT_EQ(onLoop(32 << 10), 32u << 10) << "applied at once on the loop";
  auto stream = run(io, (*conn)->openStream());
  ASSERT_TRUE(stream) << stream.error().text;
  auto lift = [&]() -> asio::awaitable<void> {
    // The timer is on the same context as the transfer, so it fires while run() drives the bounce.
    asio::steady_timer timer(io, 300ms);
    co_await timer.async_wait(asio::use_awaitable);
    (*conn)->setSendRate(0);
  };
  // Detached: it first runs once the next run() call drives the loop.
  asio::co_spawn(io, lift(), asio::detached);
  auto s = run(io, bounce(**stream, bytes(3 << 20, 11)));
  EXPECT_TRUE(s) << s.error().text;
  EXPECT_EQ((*conn)->sendRate(), 0u);

  // From another thread the change waits for the loop.
  std::thread([&] { (*conn)->setSendRate(1 << 20); }).join();
  // Called from another thread, the change has only been queued; the rate still reads 0 until the
  // loop runs the handler.
  EXPECT_EQ((*conn)->sendRate(), 0u);
  io.restart();
  // poll() runs the ready handlers without blocking. restart() is needed because the loop ran out
  // of work and stopped.
  io.poll();
  EXPECT_EQ((*conn)->sendRate(), 1u << 20);

  (*conn)->close(0, "done");
  // After close(), setSendRate(5) has no effect and the rate stays at 1 MiB/s.
  EXPECT_EQ(onLoop(5), 1u << 20) << "an ended connection keeps its last rate";
}

TEST(QuicConnection, HandshakeFailuresAreNamed) {
  Peer peer(QUIC_PEER_PATH, {"-mode", "echo"});
  struct Case {
    std::string name;
    std::function<void(ClientConfig&)> change;
    std::string want;  // "" means success
  } cases[] = {
      {"trusted", [](ClientConfig&) {}, ""},
      {"insecure", [](ClientConfig& c) { c.trustPem.clear(); c.insecure = true; }, ""},
      {"untrusted", [](ClientConfig& c) { c.trustPem.clear(); }, "certificate rejected"},
      {"wrong name", [](ClientConfig& c) { c.serverName = "other.example"; }, "certificate rejected"},
      {"alpn", [](ClientConfig& c) { c.alpn = {"hq-29"}; }, "tls alert no_application_protocol"},
      {"bad trust", [](ClientConfig& c) { c.trustPem = "not pem"; }, "trusted certificates"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a fresh context and connection against the same peer.
    asio::io_context io;
    auto config = trusting(peer);
    tc.change(config);
    auto conn = run(io, connect(io.get_executor(), peer.endpoint(), config));
    // An empty want means the handshake must succeed, and the connection is then closed.
    if (tc.want.empty()) {
      ASSERT_TRUE(conn) << conn.error().text;
      (*conn)->close(0, "");
    } else {
      ASSERT_FALSE(conn);
      EXPECT_NE(conn.error().text.find(tc.want), std::string::npos) << conn.error().text;
      // rfind(prefix, 0) == 0 is a starts-with test: every failure must begin with the handshake
      // prefix naming the peer's address.
      EXPECT_EQ(conn.error().text.rfind("quic handshake with 127.0.0.1:", 0), 0u) << conn.error().text;
    }
  }
}

TEST(QuicConnection, DatagramsEchoWithinThePeersLimit) {
  Peer peer(QUIC_PEER_PATH, {"-mode", "echo"});
  asio::io_context io;
  auto conn = run(io, connect(io.get_executor(), peer.endpoint(), trusting(peer)));
  ASSERT_TRUE(conn) << conn.error().text;
  // The largest payload this connection may send in one datagram.
  size_t max = (*conn)->maxDatagramPayload();
  ASSERT_GT(max, 1000u);
  ASSERT_LE(max, 1220u);  // quic-go's advertised frame size

  auto tooBig = pattern(max + 1, 2);
  // One byte over the limit is refused locally, and the connection stays open.
  EXPECT_FALSE((*conn)->sendDatagram(tooBig));

  // The largest we may send is accepted (quic-go closes the connection on a
  // datagram above its limit); the echoes stay below what quic-go itself can
  // pack into its 1252-byte packets.
  ASSERT_TRUE((*conn)->sendDatagram(pattern(max, 3)));
  // Each size uses its own seed, so a stale echo of a different size cannot pass.
  for (size_t size : {size_t{1}, size_t{100}, size_t{1100}}) {
    auto got = run(io, datagramEchoes(*conn, pattern(size, static_cast<unsigned>(size))));
    EXPECT_TRUE(got) << size << " " << (*conn)->closeReason();
  }
  EXPECT_FALSE((*conn)->closed()) << (*conn)->closeReason();
}

TEST(QuicConnection, Http3RequestReadsStatusAndHeaders) {
  // The unusual status 233 shows that the code is read from the answer and not filled in by
  // default.
  Peer peer(QUIC_PEER_PATH, {"-mode", "h3", "-status", "233"});
  asio::io_context io;
  auto conn = run(io, connect(io.get_executor(), peer.endpoint(), trusting(peer)));
  ASSERT_TRUE(conn) << conn.error().text;
  for (int i = 0; i < 2; ++i) {  // the second reuses the HTTP/3 session
    auto r = run(io, (*conn)->h3Request("POST", "hysteria", "/auth", {{"x-auth", "secret"}}));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 233);
    // Linear search through the answer's headers for one exact name and value pair.
    auto has = [&](std::string name, std::string value) {
      for (auto& [n, v] : r->headers)
        if (n == name && v == value) return true;
      return false;
    };
    // The peer reports the request's method, x-auth value and host back as x-peer-* headers.
    EXPECT_TRUE(has("x-peer-method", "POST"));
    EXPECT_TRUE(has("x-peer-auth", "secret"));
    EXPECT_TRUE(has("x-peer-host", "hysteria"));
  }
}

TEST(QuicConnection, MalformedHttp3AnswersFailTheRequest) {
  struct Case {
    const char* name;
    const char* answer;  // raw bytes on the request stream, hex
  } cases[] = {
      {"nothing", ""},
      {"bad field section", "0105ffffffffff"},
      {"data before headers", "000161"},
      {"cut frame", "01"},
      {"huge frame length", "01bfffffffffffffff"},
      {"no status", "01030000c2"},  // a field section with only "age: 0" (static entry 2)
      {"bad status", "010700005f09026162"},  // ":status: ab"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own peer, which sends the given raw bytes as the answer on the request
    // stream.
    Peer peer(QUIC_PEER_PATH, {"-mode", "junk", "-junk", c.answer});
    asio::io_context io;
    auto conn = run(io, connect(io.get_executor(), peer.endpoint(), trusting(peer)));
    ASSERT_TRUE(conn) << conn.error().text;
    auto r = run(io, (*conn)->h3Request("POST", "hysteria", "/auth", {}));
    // If the request wrongly succeeds, the message prints the status it parsed.
    ASSERT_FALSE(r) << r->status;
    // Only the failure and an error text mentioning http3 are checked, not the exact reason.
    EXPECT_NE(r.error().text.find("http3"), std::string::npos) << r.error().text;
  }
}

TEST(QuicConnection, MigrationKeepsStreamsAlive) {
  Peer peer(QUIC_PEER_PATH, {"-mode", "echo"});
  asio::io_context io;
  {
    // quic-go keeps answering the first address; the client reads the
    // previous socket until its next move, so one move works against it.
    auto conn = run(io, connect(io.get_executor(), peer.endpoint(), trusting(peer)));
    ASSERT_TRUE(conn) << conn.error().text;
    auto stream = run(io, (*conn)->openStream());
    ASSERT_TRUE(stream) << stream.error().text;
    // The first bounce proves the stream works on the original path before the move.
    ASSERT_TRUE(run(io, bounce(**stream, bytes(1000, 1))));
    // The move targets the same server address; only the client's side of the path changes.
    auto moved = run(io, (*conn)->migrate(peer.endpoint()));
    ASSERT_TRUE(moved) << moved.error().text;
    auto s = run(io, bounce(**stream, bytes(300000, 2)));
    EXPECT_TRUE(s) << s.error().text;
  }
  {
    // A server that follows the client (the forwarder does), over three
    // ports of a range, with a packet transform on the wire.
    testing::UdpForwarder fwd(peer.endpoint().port(), 3, std::make_shared<testing::XorTransform>(0x5a));
    auto config = trusting(peer);
    config.transform = std::make_shared<testing::XorTransform>(0x5a);
    auto conn = run(io, connect(io.get_executor(), fwd.endpoint(0), config));
    ASSERT_TRUE(conn) << conn.error().text;
    auto stream = run(io, (*conn)->openStream());
    ASSERT_TRUE(stream) << stream.error().text;
    for (int hop = 1; hop <= 3; ++hop) {
      SCOPED_TRACE(hop);
      // hop % 3 visits ports 1, 2 and then 0, so the last move returns to the port the connection
      // started on.
      auto moved = run(io, (*conn)->migrate(fwd.endpoint(hop % 3)));
      ASSERT_TRUE(moved) << moved.error().text;
      auto s = run(io, bounce(**stream, bytes(200000, static_cast<unsigned>(hop))));
      ASSERT_TRUE(s) << s.error().text;
    }
    // Four source ports: the first, plus a new one for each of the three moves.
    EXPECT_EQ(fwd.clientPorts().size(), 4u);
  }
}

TEST(QuicConnection, HostileDatagramsNeverBreakTheConnection) {
  Peer peer(QUIC_PEER_PATH, {"-mode", "echo"});
  // The hostile traffic is tried once on plain QUIC packets and once on transformed ones.
  for (bool transform : {false, true}) {
    SCOPED_TRACE(transform);
    std::shared_ptr<PacketTransform> t;
    if (transform) t = std::make_shared<testing::XorTransform>(0x33);
    testing::UdpForwarder fwd(peer.endpoint().port(), 1, t);
    fwd.hostile(true);  // from the first answer on: junk, corrupted and cut packets
    asio::io_context io;
    auto config = trusting(peer);
    // The client's transform must use the forwarder's key, or no packet would decode on either
    // side.
    config.transform = transform ? std::make_shared<testing::XorTransform>(0x33) : nullptr;
    auto conn = run(io, connect(io.get_executor(), fwd.endpoint(0), config));
    ASSERT_TRUE(conn) << conn.error().text;
    auto stream = run(io, (*conn)->openStream());
    ASSERT_TRUE(stream) << stream.error().text;
    // 1 MiB must echo intact while junk, corrupted and cut packets arrive alongside every real
    // one.
    auto s = run(io, bounce(**stream, bytes(1 << 20, 4)));
    EXPECT_TRUE(s) << s.error().text;
    auto r = run(io, (*conn)->h3Request("GET", "localhost", "/", {}));
    // After the transfer and the request, the connection must still be open.
    EXPECT_FALSE((*conn)->closed()) << (*conn)->closeReason();
  }
}

TEST(QuicConnection, VanishedServerFailsWithinTheTimeOut) {
  Peer peer(QUIC_PEER_PATH, {"-mode", "echo"});
  asio::io_context io;
  {
    testing::UdpForwarder silent(peer.endpoint().port(), 1);
    silent.blackhole(true);
    auto config = trusting(peer);
    // The 1.5 s handshake timeout has to end the attempt well inside run()'s 10 s limit.
    config.handshakeTimeout = 1500ms;
    auto conn = run(io, connect(io.get_executor(), silent.endpoint(0), config), 10s);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().text.find("timed out"), std::string::npos) << conn.error().text;
    // A caller's own dial time-out cancels the attempt, which ends at once.
    config.handshakeTimeout = 60s;
    auto raced = run(io, connectWithin(io.get_executor(), silent.endpoint(0), config, 300ms), 10s);
    EXPECT_FALSE(raced);
  }
  testing::UdpForwarder fwd(peer.endpoint().port(), 1);
  auto config = trusting(peer);
  // Keep-alives every 500 ms keep the 2 s idle timer from firing while the path still answers.
  config.idleTimeout = 2000ms;
  config.keepAlive = 500ms;
  auto conn = run(io, connect(io.get_executor(), fwd.endpoint(0), config));
  ASSERT_TRUE(conn) << conn.error().text;
  auto stream = run(io, (*conn)->openStream());
  ASSERT_TRUE(stream) << stream.error().text;
  ASSERT_TRUE(run(io, bounce(**stream, bytes(1000, 5))));
  // From here on, every datagram is dropped in both directions.
  fwd.blackhole(true);
  // Keep-alives hold a quiet connection open; a silent server ends it.
  auto s = run(io, bounce(**stream, bytes(1000, 6)), 10s);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text.find("idle time-out"), std::string::npos) << s.error().text;
  // Once closed, datagrams, new streams and HTTP/3 requests all fail promptly instead of waiting.
  EXPECT_TRUE((*conn)->closed());
  std::vector<std::byte> buf(100);
  EXPECT_FALSE(run(io, (*conn)->receiveDatagram(buf)));
  EXPECT_FALSE(run(io, (*conn)->openStream()));
  EXPECT_FALSE(run(io, (*conn)->h3Request("GET", "localhost", "/", {})));
}

}  // namespace
}  // namespace corvane::engine::quic
