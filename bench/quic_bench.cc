// Bulk transfer over one QUIC stream on loopback against the quic-go test
// peer: upload and download of the same amount, with UDP segmentation offload
// off and then on. Reports throughput and the CPU seconds per gigabyte of our
// client and of the peer; on one machine the two share the cores, and quic-go
// is usually the slower end.
//
//   quic_bench [megabytes] [rate-mbit]   (rate: fixed-rate sender; 0 = BBR)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "engine/quic/quic_connection.h"
#include "engine/quic/tests/quic_peer.h"
#include "process_usage.h"

namespace {

using namespace corvane;
using namespace corvane::engine;
using namespace corvane::engine::quic;
using Clock = std::chrono::steady_clock;

// Spawns the awaitable on io and pumps handlers one at a time until the coroutine has stored its
// result, so each phase in main runs to completion on this thread before the next starts.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> work) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); }, asio::detached);
  // The context stops once it runs out of work, so without restart a second call's run_one would
  // return at once and the loop would spin.
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

// The peer takes a leading 'u' as the upload request, reads to end of stream, then answers with an
// 8-byte count that must arrive in full; the count's value is not checked.
asio::awaitable<Status> upload(std::shared_ptr<Connection> c, uint64_t total) {
  auto s = co_await c->openStream();
  if (!s) co_return s.error();
  std::vector<std::byte> chunk(256 << 10, std::byte{0x61});
  chunk[0] = std::byte{'u'};
  for (uint64_t sent = 0; sent < total;) {
    // For example, total = 600 KiB writes 256, 256 and 88 KiB.
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - sent));
    if (auto w = co_await (*s)->writeAll(std::span(chunk).first(n)); !w) co_return w;
    sent += n;
    // Only the first chunk starts with 'u'; that byte counts toward total.
    chunk[0] = std::byte{0x61};
  }
  // Ending the write side marks the end of the upload, and the peer sends its count only after
  // that.
  if (auto w = co_await (*s)->shutdownWrite(); !w) co_return w;
  std::byte count[8];
  size_t have = 0;
  while (have < 8) {
    auto n = co_await (*s)->readSome(std::span(count).subspan(have));
    if (!n) co_return n.error();
    if (*n == 0) co_return Error{"upload: no count"};
    have += *n;
  }
  co_return Status{};
}

asio::awaitable<Status> download(std::shared_ptr<Connection> c, uint64_t total) {
  auto s = co_await c->openStream();
  if (!s) co_return s.error();
  std::byte request[9] = {std::byte{'d'}};
  // The request is 'd' plus total as 8 big-endian bytes, e.g. 1 MiB gives 00 00 00 00 00 10 00 00.
  for (int i = 0; i < 8; ++i) request[1 + i] = std::byte(total >> (56 - 8 * i));
  if (auto w = co_await (*s)->writeAll(request); !w) co_return w;
  std::vector<std::byte> buf(256 << 10);
  uint64_t got = 0;
  for (;;) {
    auto n = co_await (*s)->readSome(buf);
    if (!n) co_return n.error();
    // The peer ends the stream after sending everything, so end of stream alone ends the loop and
    // the byte count is checked afterwards.
    if (*n == 0) break;
    got += *n;
  }
  if (got != total) co_return Error{"download: " + std::to_string(got) + " of " + std::to_string(total)};
  co_return Status{};
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 1000;
  uint64_t rateMbit = argc > 2 ? std::stoull(argv[2]) : 0;
  // The size is in MiB, so the default 1000 is 1,048,576,000 bytes, while rates and CPU per GB use
  // decimal units.
  uint64_t total = megabytes << 20;
  std::printf("%-10s %-9s %12s %14s %14s\n", "offload", "direction", "Mbit/s", "ours CPU s/GB",
              "peer CPU s/GB");
  for (bool gso : {false, true}) {
    // Each offload setting gets a fresh peer and connection; upload and download share that
    // connection.
    quic::testing::Peer peer(QUIC_PEER_PATH, {"-mode", "bulk"});
    asio::io_context io;
    ClientConfig config;
    config.serverName = "localhost";
    config.trustPem = peer.certPem();
    config.udpSegmentation = gso;
    // Converts Mbit/s to bytes/s, e.g. 100 gives 12,500,000; 0 leaves the rate unset.
    config.sendRateBytesPerSec = rateMbit * 1'000'000 / 8;
    auto conn = run(io, connect(io.get_executor(), peer.endpoint(), config));
    if (!conn) {
      std::cerr << conn.error().text << "\n";
      return 1;
    }
    for (bool up : {true, false}) {
      double cpu0 = bench::selfCpuSeconds(), peer0 = bench::cpuSeconds(peer.pid());
      auto t0 = Clock::now();
      auto s = run(io, up ? upload(*conn, total) : download(*conn, total));
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!s) {
        std::cerr << s.error().text << "\n";
        return 1;
      }
      double gb = static_cast<double>(total) / 1e9;
      std::printf("%-10s %-9s %12.0f %14.2f %14.2f\n", gso ? "gso" : "none", up ? "upload" : "download",
                  static_cast<double>(total) * 8 / secs / 1e6, (bench::selfCpuSeconds() - cpu0) / gb,
                  (bench::cpuSeconds(peer.pid()) - peer0) / gb);
    }
    (*conn)->close(0, "");
  }
  return 0;
}
