// Bulk TCP through Hysteria2 and through VLESS over TLS on the same path: a
// client namespace, a middle one that either bridges (a clean link) or runs
// link_shaper (loss and delay on every frame, both directions), and a server
// namespace with iperf3, the Go Hysteria2 test server and the bench's own
// VLESS server (vless_bench_server.cc). Our outbounds run in this process,
// each behind a local port that iperf3 sends through, one stream and eight,
// upload and download. Hysteria2 runs with BBR and with the fixed-rate
// sender (up_mbps); either only governs the upload: the download's sender is
// the Go server's, quic-go's own congestion control. VLESS runs under the
// machine's TCP congestion control; bare iperf3 between the namespaces with
// CUBIC and with BBR gives the reference. Reports throughput, this process's
// CPU seconds per gigabyte carried, its resident memory, and the server's CPU
// seconds per gigabyte: on one machine the server competes for the same
// cores. Root only.
//
//   hysteria2_bench [seconds] [fixed-rate-mbit] [loss-percent] [one-way-delay-ms]
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "engine/outbound/direct/tcp_conn.h"
#include "engine/outbound/hysteria2/hysteria2_outbound.h"
#include "engine/outbound/hysteria2/tests/hysteria2_netem_server.h"
#include "engine/outbound/vless/vless_outbound.h"
#include "engine/router/relay.h"
#include "engine/tests/link_shaper/shaped_link.h"
#include "bulk_path.h"
#include "process_usage.h"

namespace {

using namespace corvane;
using namespace corvane::engine;
using namespace corvane::testing;
using namespace corvane::bench;
using asio::ip::tcp;

constexpr uint16_t kIperfPort = 5201;
constexpr uint16_t kHysteria2Port = 4443;
constexpr uint16_t kVlessPort = 8444;

// Accepts on 127.0.0.1:port and relays each connection through the outbound
// current at the time to target.
asio::awaitable<void> forward(tcp::acceptor& acceptor, std::unique_ptr<Outbound>& current,
                              Destination target) {
  for (;;) {
    std::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(
        acceptor.get_executor(),
        [&out = *current, target, s = std::move(socket)]() mutable -> asio::awaitable<void> {
          TcpConn local(std::move(s));
          Destination to = target;
          auto remote = co_await out.dialTcp(to);
          if (!remote) co_return;
          co_await relay(local, **remote);
        },
        asio::detached);
  }
}

OutboundOptions hysteria2Options(uint32_t upMbps) {
  Hysteria2Outbound h;
  h.server = ShapedLink::kServerAddress;
  h.server_port = kHysteria2Port;
  h.password = "bench";
  h.tls.enabled = true;
  h.tls.insecure = true;
  h.tls.server_name = "hysteria2.test";
  h.up_mbps = upMbps;
  return OutboundOptions{"hysteria2", upMbps ? "hy2-fixed" : "hy2-bbr", h};
}

OutboundOptions vlessOptions() {
  VlessOutbound v = testVless(ShapedLink::kServerAddress, kVlessPort, true);
  v.packet_encoding = PacketEncoding::none;
  return OutboundOptions{"vless", "vless-tls", v};
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 4;
  int fixedMbit = argc > 2 ? std::atoi(argv[2]) : 100;
  double loss = argc > 3 ? std::atof(argv[3]) : 2;
  int delayMs = argc > 4 ? std::atoi(argv[4]) : 10;
  if (argc > 5 || seconds <= 0 || fixedMbit <= 0 || loss < 0 || loss > 100 || delayMs < 0) {
    std::cerr << "usage: hysteria2_bench [seconds] [fixed-rate-mbit] [loss-percent] "
                 "[one-way-delay-ms]\n";
    return 2;
  }
  rlimit nofile{65536, 65536};
  setrlimit(RLIMIT_NOFILE, &nofile);

  TestCa ca;
  std::optional<ShapedLink> link;
  try {
    link.emplace("cvh2b", LINK_SHAPER, ca.dir());
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::optional<Hysteria2ServerProcess> hy2Server;
  std::optional<Child> vlessServer;
  {
    EnterNetNs in(link->server);
    hy2Server.emplace(HY2_TEST_SERVER,
                      std::vector<std::string>{"-password", "bench", "-listen",
                                               std::string(ShapedLink::kServerAddress) + ":" +
                                                   std::to_string(kHysteria2Port)});
    vlessServer.emplace(std::vector<std::string>{besideSelf("vless_bench_server"),
                                                 ShapedLink::kServerAddress,
                                                 std::to_string(kVlessPort), ca.cert(), ca.key(),
                                                 kTestUuid});
  }
  link->server.run("iperf3 -s -D -I " + ca.dir() + "/iperf.pid");
  EnterNetNs in(link->client);

  asio::io_context io;
  OutboundEnv env{io.get_executor(), {}, [](std::string_view) { return nullptr; }};
  struct Route {
    OutboundOptions options;
    std::unique_ptr<Outbound> out;
    std::unique_ptr<tcp::acceptor> acceptor;
  };
  auto fixed = static_cast<uint32_t>(fixedMbit);
  std::vector<Route> routes;
  for (auto& o : {hysteria2Options(0), hysteria2Options(fixed), vlessOptions()})
    routes.push_back({o, nullptr, nullptr});
  // Every measured run starts on fresh connections, so a run that leaves one
  // stalled (see the failed rows) cannot spoil the next.
  auto renew = [&](Route& r) -> bool {
    auto made = r.options.type == "vless" ? Vless::create(r.options, env)
                                          : Hysteria2::create(r.options, env);
    if (!made) {
      std::cerr << made.error().text << "\n";
      return false;
    }
    r.out = std::move(*made);
    return true;
  };
  for (auto& r : routes) {
    if (!renew(r)) return 1;
    r.acceptor = std::make_unique<tcp::acceptor>(
        io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io, forward(*r.acceptor, r.out, Destination{"127.0.0.1", kIperfPort}),
                   asio::detached);
  }
  std::thread loop([&] { io.run(); });

  std::printf("machine: %u cores, load %s", std::thread::hardware_concurrency(),
              shellOutput("cut -d' ' -f1-3 /proc/loadavg").c_str());
  std::printf("%-22s %-11s %7s %-9s %9s %9s %9s %12s\n", "link", "route", "streams", "direction",
              "Mbit/s", "CPU s/GB", "RSS KiB", "server s/GB");
  std::string lossy = std::to_string(loss).substr(0, 4) + "% loss, " +
                      std::to_string(2 * delayMs) + " ms RTT";
  pid_t serverPids[] = {hy2Server->pid(), hy2Server->pid(), vlessServer->pid()};
  auto row = [&](const std::string& linkName, const std::string& name, int streams, bool reverse,
                 const Transfer& t, double cpu, double serverCpu) {
    double gigabytes = t.bytes / 1e9;
    std::printf("%-22s %-11s %7d %-9s %9.1f %9.2f %9ld %12.2f\n", linkName.c_str(), name.c_str(),
                streams, reverse ? "download" : "upload", t.gbits * 1000,
                t.bytes > 0 ? cpu / gigabytes : -1.0, statusKiB(getpid(), "VmRSS"),
                t.bytes > 0 ? serverCpu / gigabytes : -1.0);
    std::fflush(stdout);
  };
  for (bool shaped : {false, true}) {
    if (shaped)
      link->shape({.delayMs = delayMs, .lossPercent = loss, .seconds = 3600});
    else
      link->bridge();
    std::string linkName = shaped ? lossy : "clean";
    for (size_t r = 0; r < routes.size(); r++) {
      // The fixed rate is meant for the lossy link; on a clean one it only caps.
      if (!shaped && r == 1) continue;
      Route& route = routes[r];
      uint16_t port = route.acceptor->local_endpoint().port();
      for (int streams : {1, 8}) {
        for (bool reverse : {false, true}) {
          bool renewed = asio::post(io, asio::use_future([&] { return renew(route); })).get();
          if (!renewed) continue;
          double cpu0 = selfCpuSeconds(), serverCpu0 = cpuSeconds(serverPids[r]);
          Transfer t = iperf(link->client, "127.0.0.1", port, seconds, streams, reverse);
          row(linkName, route.out->tag(), streams, reverse, t, selfCpuSeconds() - cpu0,
              cpuSeconds(serverPids[r]) - serverCpu0);
        }
      }
    }
    // Bare TCP between the namespaces, for reference: the machine's default
    // congestion control is BBR, and a namespace may not change it here, but
    // iperf3 may choose CUBIC for its own sockets.
    for (const char* algorithm : {"cubic", "bbr"}) {
      for (bool reverse : {false, true}) {
        Transfer t = iperf(link->client, ShapedLink::kServerAddress, kIperfPort, seconds, 1, reverse,
                           std::string("-C ") + algorithm);
        row(linkName, std::string("tcp-") + algorithm, 1, reverse, t, 0, 0);
      }
    }
  }
  std::printf("peak RSS %ld KiB\n", statusKiB(getpid(), "VmHWM"));
  link->bridge();
  std::printf("link_shaper, all lossy runs:\n%s", link->logText().c_str());

  for (auto& r : routes) r.acceptor->close();
  io.stop();
  loop.join();
  link->server.run("sh -c 'kill $(cat " + ca.dir() + "/iperf.pid)'");
  return 0;
}
