// What the bulk benchmarks share: iperf3 through a local port, and the local
// port that relays each connection through one of our outbounds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/outbound/direct/tcp_conn.h"
#include "engine/outbound/outbound.h"
#include "engine/router/relay.h"
#include "engine/tests/netns_fixture.h"

namespace corvane::bench {

struct Transfer {
  double gbits = -1;  // received rate; -1 when the transfer failed
  double bytes = 0;   // bytes received
};

// iperf3 from ns to host:port; extra: further iperf3 flags ("-C cubic").
inline Transfer iperf(const testing::NetNs& ns, const std::string& host, uint16_t port, int seconds,
                      int streams, bool reverse, const std::string& extra = "") {
  // A stalled transfer must not stop the bench: it reports as failed.
  std::string out = ns.output("timeout -k 2 " + std::to_string(seconds + 20) + " iperf3 -J -c " +
                              host + " " + extra + " -p " + std::to_string(port) + " -t " +
                              std::to_string(seconds) + " -P " + std::to_string(streams) +
                              (reverse ? " -R" : ""));
  auto report = nlohmann::json::parse(out, nullptr, false);
  if (report.is_discarded() || !report.contains("end") || !report["end"].contains("sum_received")) {
    return {};
  }
  const auto& sum = report["end"]["sum_received"];
  return {sum["bits_per_second"].get<double>() / 1e9, sum["bytes"].get<double>()};
}

// Joins client (192.0.2.1/24) and server (192.0.2.2/24) with a veth pair
// named link-a, link-b; false, with the failed command on stderr, if it fails.
inline bool joinByVeth(const testing::NetNs& client, const testing::NetNs& server,
                       const std::string& link) {
  const std::string a = link + "-a", b = link + "-b";
  for (const auto& [ns, cmd] : std::initializer_list<std::pair<const testing::NetNs*, std::string>>{
           {&client, "ip link add " + a + " type veth peer name " + b + " netns " + server.name()},
           {&client, "ip addr add 192.0.2.1/24 dev " + a},
           {&client, "ip link set " + a + " up"},
           {&server, "ip addr add 192.0.2.2/24 dev " + b},
           {&server, "ip link set " + b + " up"},
       }) {
    if (ns->run(cmd) != 0) {
      std::fprintf(stderr, "setup failed: %s\n", cmd.c_str());
      return false;
    }
  }
  return true;
}

// A program built next to this one.
inline std::string besideSelf(const std::string& name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

// Accepts on the acceptor and relays each connection through out to target.
inline asio::awaitable<void> forward(asio::ip::tcp::acceptor& acceptor, engine::Outbound& out,
                                     engine::Destination target) {
  for (;;) {
    std::error_code ec;
    asio::ip::tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(
        acceptor.get_executor(),
        [&out, target, s = std::move(socket)]() mutable -> asio::awaitable<void> {
          engine::TcpConn local(std::move(s));
          engine::Destination to = target;
          auto remote = co_await out.dialTcp(to);
          if (!remote) co_return;
          co_await engine::relay(local, **remote);
        },
        asio::detached);
  }
}

// Our outbounds, each behind a local port on 127.0.0.1 that relays every
// connection through it to one target.
class Forwarders {
 public:
  explicit Forwarders(asio::io_context& io) : io_(io) {}
  void add(std::unique_ptr<engine::Outbound> out, uint16_t port, engine::Destination target) {
    outs_.push_back(std::move(out));
    acceptors_.push_back(std::make_unique<asio::ip::tcp::acceptor>(
        io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)));
    asio::co_spawn(io_, forward(*acceptors_.back(), *outs_.back(), std::move(target)),
                   asio::detached);
  }
  engine::Outbound& outbound(size_t i) { return *outs_.at(i); }
  void close() {
    for (auto& a : acceptors_) a->close();
  }

 private:
  asio::io_context& io_;
  std::vector<std::unique_ptr<engine::Outbound>> outs_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
};

}  // namespace corvane::bench
