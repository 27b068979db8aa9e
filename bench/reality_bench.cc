// Bulk TCP through VLESS in the shapes a provider hands out, all against the
// same Go test server (Go's TLS 1.3 stack; tls13/tests/reality_server): plain
// TLS on OpenSSL's client, plain TLS on our own TLS 1.3 client (utls), each
// with and without the vision flow, and REALITY with vision. Two namespaces
// joined by a veth pair; the server side runs iperf3 and the Go server twice
// (REALITY, plain TLS). Our outbounds run in this process behind local ports
// that iperf3 sends through, upload and download. iperf3's bytes are not TLS,
// so vision pads the first records and then stays inside the outer TLS: this
// is the flow's cost where it cannot switch to direct copy. Reports
// throughput, this process's CPU seconds per gigabyte, its resident memory,
// and the server's CPU seconds per gigabyte. Root only.
//
//   reality_bench [seconds] [streams]
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <asio/io_context.hpp>

#include "bulk_path.h"
#include "engine/outbound/vless/vless_outbound.h"
#include "engine/tests/vless_fixture.h"
#include "process_usage.h"

namespace {

using namespace corvane;
using namespace corvane::engine;
using namespace corvane::testing;
using namespace corvane::bench;

constexpr uint16_t kRealityPort = 8443, kTlsPort = 8444;
// The server's X25519 key pair (RFC 7748's Bob), as the document and the server take them.
const std::string kRealityPrivate = "XasIfmJKikt54X-Lg4AO5m87sSkmGLb9HC-LJ_-I4Os";
constexpr std::array<uint8_t, 32> kRealityPublic = {
    0xde, 0x9e, 0xdb, 0x7d, 0x7b, 0x7d, 0xc1, 0xb4, 0xd3, 0x5b, 0x61, 0xc2, 0xec, 0xe4, 0x35, 0x37,
    0x3f, 0x83, 0x43, 0xc8, 0x5b, 0x78, 0x67, 0x4d, 0xad, 0xfc, 0x7e, 0x14, 0x6f, 0x88, 0x2b, 0x4f};
const std::string kRealityName = "www.example.test";

struct Shape {
  const char* name;
  bool ourTls;   // our TLS 1.3 client (utls) instead of OpenSSL's
  bool vision;   // the xtls-rprx-vision flow
  bool reality;  // REALITY (implies our client)
  uint16_t localPort;
};
constexpr Shape kShapes[] = {
    {"tls (OpenSSL)", false, false, false, 15301},
    {"tls (ours)", true, false, false, 15302},
    {"tls+vision (OpenSSL)", false, true, false, 15303},
    {"tls+vision (ours)", true, true, false, 15304},
    {"reality+vision", true, true, true, 15305},
};

OutboundOptions vlessFor(const Shape& s) {
  VlessOutbound v = testVless("192.0.2.2", s.reality ? kRealityPort : kTlsPort, true);
  v.packet_encoding = PacketEncoding::none;
  if (s.vision) v.flow = "xtls-rprx-vision";
  if (s.ourTls) v.tls.utls = {true, "chrome"};
  if (s.reality) {
    v.tls.server_name = kRealityName;
    v.tls.reality.enabled = true;
    v.tls.reality.public_key_bytes = kRealityPublic;
    v.tls.reality.short_id_bytes = {0x01, 0x23, 0xab, 0xcd};
  }
  return OutboundOptions{"vless", s.name, v};
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int streams = argc > 2 ? std::atoi(argv[2]) : 1;
  if (argc > 3 || seconds <= 0 || streams <= 0) {
    std::cerr << "usage: reality_bench [seconds] [streams]\n";
    return 2;
  }
  NetNs client("cvrbc"), server("cvrbs");
  if (!joinByVeth(client, server, "cvr")) return 1;
  TestCa ca;
  std::optional<Child> reality, tls;
  {
    EnterNetNs in(server);
    const std::string common[] = {"-uuid", kTestUuid, "-any-destination"};
    std::vector<std::string> realityArgs{
        REALITY_SERVER, "-listen", "192.0.2.2:" + std::to_string(kRealityPort), "-private-key",
        kRealityPrivate, "-short-ids", "0123abcd", "-server-names", kRealityName,
        // An authenticated client never reaches the decoy; nothing listens there.
        "-target", "127.0.0.1:9"};
    std::vector<std::string> tlsArgs{REALITY_SERVER, "-listen",
                                     "192.0.2.2:" + std::to_string(kTlsPort), "-cert", ca.cert(),
                                     "-key", ca.key()};
    realityArgs.insert(realityArgs.end(), std::begin(common), std::end(common));
    tlsArgs.insert(tlsArgs.end(), std::begin(common), std::end(common));
    reality.emplace(realityArgs, ca.dir() + "/reality.log");
    tls.emplace(tlsArgs, ca.dir() + "/tls.log");
  }
  server.run("iperf3 -s -D -I " + ca.dir() + "/iperf.pid");
  EnterNetNs in(client);
  for (uint16_t port : {kRealityPort, kTlsPort})
    for (int t = 0; t < 250 && client.run("nc -z 192.0.2.2 " + std::to_string(port)) != 0; t++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));

  asio::io_context io;
  OutboundEnv env{io.get_executor(), {}, [](std::string_view) { return nullptr; }};
  Forwarders forwarders(io);
  for (const Shape& s : kShapes) {
    auto out = Vless::create(vlessFor(s), env);
    if (!out) {
      std::cerr << s.name << ": " << out.error().text << "\n";
      return 1;
    }
    forwarders.add(std::move(*out), s.localPort, Destination{"192.0.2.2", 5201});
  }
  std::thread loop([&] { io.run(); });

  std::printf("%d stream(s), %d s each\n", streams, seconds);
  std::printf("%-22s %-9s %10s %12s %10s %14s\n", "client", "direction", "Gbit/s", "CPU s/GB",
              "peak KiB", "server s/GB");
  for (const Shape& s : kShapes) {
    pid_t serverPid = s.reality ? reality->pid() : tls->pid();
    for (bool reverse : {false, true}) {
      double cpu0 = selfCpuSeconds(), serverCpu0 = cpuSeconds(serverPid);
      Transfer t = iperf(client, "127.0.0.1", s.localPort, seconds, streams, reverse);
      double cpu = selfCpuSeconds() - cpu0, serverCpu = cpuSeconds(serverPid) - serverCpu0;
      double gigabytes = t.bytes / 1e9;
      std::printf("%-22s %-9s %10.2f %12.2f %10ld %14.2f\n", s.name,
                  reverse ? "download" : "upload", t.gbits, t.bytes > 0 ? cpu / gigabytes : -1.0,
                  statusKiB(getpid(), "VmHWM"), t.bytes > 0 ? serverCpu / gigabytes : -1.0);
    }
  }

  forwarders.close();
  io.stop();
  loop.join();
  server.run("sh -c 'kill $(cat " + ca.dir() + "/iperf.pid)'");
  return 0;
}
