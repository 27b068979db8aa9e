// Bulk TCP through VLESS over TLS: our vless outbound against Debian's v2ray
// acting as the VLESS client on the same path. Two namespaces joined by a
// veth pair; the server side runs iperf3 and two VLESS servers: v2ray's, and
// a minimal one of the bench's own (vless_bench_server.cc) that is never the
// slowest part of the path. Through each server, each client forwards a local
// port into its VLESS outbound (ours: a small relay on the outbound's
// coroutines; v2ray: its port-forwarding inbound), and iperf3 sends through
// it, then receives through it. Reports throughput, CPU seconds per gigabyte
// and resident memory of both clients, with the CPU the server spent per
// gigabyte for each: on one machine a client's pace shifts work to the server
// and back, and v2ray's server, at about one core per connection, sets the
// pace of a download. Then opens thousands of concurrent streams through ours
// and counts descriptors and memory. Root only.
//
//   vless_bench [seconds] [streams]
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "engine/outbound/vless/vless_outbound.h"
#include "engine/tests/netns_fixture.h"
#include "engine/tests/vless_fixture.h"
#include "bulk_path.h"
#include "process_usage.h"

namespace {

using namespace corvane;
using namespace corvane::engine;
using namespace corvane::testing;
using namespace corvane::bench;

constexpr uint16_t kEchoPort = 7007;

// One VLESS server on the path and the local ports each client forwards
// through to it.
struct Route {
  const char* server;
  uint16_t vlessPort;
  uint16_t ourPort;
  uint16_t theirPort;
};
constexpr Route kRoutes[] = {{"v2ray", 8443, 15201, 25201}, {"minimal", 8444, 15202, 25202}};

size_t openFds() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

OutboundOptions ourVless(uint16_t port) {
  VlessOutbound v = testVless("192.0.2.2", port, true);
  v.packet_encoding = PacketEncoding::none;
  return OutboundOptions{"vless", "proxy", v};
}

// v2ray as the client: its port-forwarding inbound into its VLESS outbound.
std::string v2rayClientConfig(const Route& r) {
  std::ostringstream c;
  c << R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" << r.theirPort
    << R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":5201,"network":"tcp"}}],)"
    << R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.2","port":)"
    << r.vlessPort << R"(,"users":[{"id":")" << kTestUuid
    << R"(","encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"vless.test"}}}]})";
  return c.str();
}

// Opens n streams at once through out to the echo server, sends a line on
// each and reads it back; then counts descriptors and memory while they are
// all open, and again after they are closed.
asio::awaitable<void> manyStreams(Outbound& out, size_t n, size_t& ok, size_t& fdsOpen,
                                  long& rssOpen) {
  std::vector<std::unique_ptr<Conn>> conns;
  conns.reserve(n);
  size_t pending = n;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer done(executor, asio::steady_timer::time_point::max());
  for (size_t i = 0; i < n; i++) {
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          Destination to{"127.0.0.1", kEchoPort};
          auto c = co_await out.dialTcp(to);
          if (c) {
            std::string line = "hello\n";
            std::byte buf[16];
            if ((co_await (*c)->writeAll(std::as_bytes(std::span(line)))).ok()) {
              auto got = co_await (*c)->readSome(buf);
              if (got && *got > 0) ok++;
            }
            conns.push_back(std::move(*c));
          }
          if (--pending == 0) done.cancel();
        },
        asio::detached);
  }
  std::error_code ec;
  co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  fdsOpen = openFds();
  rssOpen = statusKiB(getpid(), "VmRSS");
  for (auto& c : conns) c->close();
  conns.clear();
}

const char* kEchoScript =
    "import asyncio\n"
    "async def h(r, w):\n"
    "    while d := await r.read(65536):\n"
    "        w.write(d); await w.drain()\n"
    "    w.close()\n"
    "async def m():\n"
    "    s = await asyncio.start_server(h, '127.0.0.1', 7007, backlog=4096)\n"
    "    await s.serve_forever()\n"
    "asyncio.run(m())\n";

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  long count = argc > 2 ? std::atol(argv[2]) : 2000;
  if (argc > 3 || seconds <= 0 || count <= 0) {
    std::cerr << "usage: vless_bench [seconds] [streams]\n";
    return 2;
  }
  size_t streams = static_cast<size_t>(count);
  rlimit nofile{65536, 65536};
  setrlimit(RLIMIT_NOFILE, &nofile);

  NetNs client("cvvbc"), server("cvvbs");
  if (!joinByVeth(client, server, "cvv")) return 1;
  TestCa ca;
  std::string serverConfig = ca.dir() + "/server.json", echoScript = ca.dir() + "/echo.py";
  std::ofstream(serverConfig)
      << R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"192.0.2.2","port":)"
      << kRoutes[0].vlessPort << R"(,"protocol":"vless","settings":{"clients":[{"id":")"
      << kTestUuid
      << R"("}],"decryption":"none"},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")"
      << ca.cert() << R"(","keyFile":")" << ca.key()
      << R"("}]}}}],"outbounds":[{"protocol":"freedom"}]})";
  std::ofstream(echoScript) << kEchoScript;

  std::optional<Child> servers[2], v2rayClients[2], echo;
  {
    EnterNetNs in(server);
    servers[0].emplace(std::vector<std::string>{"v2ray", "-config", serverConfig});
    servers[1].emplace(std::vector<std::string>{besideSelf("vless_bench_server"), "192.0.2.2",
                                                std::to_string(kRoutes[1].vlessPort), ca.cert(),
                                                ca.key(), kTestUuid});
    echo.emplace(std::vector<std::string>{"/usr/bin/python3", echoScript});
  }
  server.run("iperf3 -s -D -I " + ca.dir() + "/iperf.pid");
  EnterNetNs in(client);
  for (size_t i = 0; i < std::size(kRoutes); ++i) {
    std::string config = ca.dir() + "/client" + std::to_string(i) + ".json";
    std::ofstream(config) << v2rayClientConfig(kRoutes[i]);
    v2rayClients[i].emplace(std::vector<std::string>{"v2ray", "-config", config});
    for (int t = 0; t < 200 && !tcpAccepts(kRoutes[i].theirPort); t++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  asio::io_context io;
  OutboundEnv env{io.get_executor(), {}, [](std::string_view) { return nullptr; }};
  Forwarders forwarders(io);
  for (const Route& r : kRoutes) {
    auto out = Vless::create(ourVless(r.vlessPort), env);
    if (!out) {
      std::cerr << out.error().text << "\n";
      return 1;
    }
    forwarders.add(std::move(*out), r.ourPort, Destination{"127.0.0.1", 5201});
  }
  std::thread loop([&] { io.run(); });

  long baseRss = statusKiB(getpid(), "VmRSS");
  std::printf("%-8s %-8s %-9s %10s %12s %10s %10s %14s\n", "server", "client", "direction",
              "Gbit/s", "CPU s/GB", "RSS KiB", "peak KiB", "server s/GB");
  for (size_t route = 0; route < std::size(kRoutes); ++route) {
    const Route& r = kRoutes[route];
    for (bool reverse : {false, true}) {
      struct Run {
        const char* name;
        uint16_t port;
        pid_t pid;
      } runs[] = {{"ours", r.ourPort, getpid()}, {"v2ray", r.theirPort, v2rayClients[route]->pid()}};
      for (const auto& run : runs) {
        pid_t serverPid = servers[route]->pid();
        double cpu0 = cpuSeconds(run.pid), serverCpu0 = cpuSeconds(serverPid);
        Transfer t = iperf(client, "127.0.0.1", run.port, seconds, 1, reverse);
        double cpu = cpuSeconds(run.pid) - cpu0, serverCpu = cpuSeconds(serverPid) - serverCpu0;
        double gigabytes = t.bytes / 1e9;
        std::printf("%-8s %-8s %-9s %10.2f %12.2f %10ld %10ld %14.2f\n", r.server, run.name,
                    reverse ? "download" : "upload", t.gbits,
                    t.bytes > 0 ? cpu / gigabytes : -1.0, statusKiB(run.pid, "VmRSS"),
                    statusKiB(run.pid, "VmHWM"), t.bytes > 0 ? serverCpu / gigabytes : -1.0);
      }
    }
  }
  std::printf("ours: %ld KiB resident before the transfers\n", baseRss);

  size_t fdsBefore = openFds();
  long rssBefore = statusKiB(getpid(), "VmRSS");
  size_t ok = 0, fdsOpen = 0;
  long rssOpen = 0;
  asio::co_spawn(io, manyStreams(forwarders.outbound(0), streams, ok, fdsOpen, rssOpen), asio::use_future).get();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("%zu concurrent streams: %zu echoed; descriptors %zu -> %zu -> %zu; "
              "RSS %ld -> %ld KiB (%.1f KiB per stream) -> %ld KiB after closing\n",
              streams, ok, fdsBefore, fdsOpen, openFds(), rssBefore, rssOpen,
              double(rssOpen - rssBefore) / double(streams), statusKiB(getpid(), "VmRSS"));

  forwarders.close();
  io.stop();
  loop.join();
  server.run("sh -c 'kill $(cat " + ca.dir() + "/iperf.pid)'");
  return 0;
}
