#include "engine/router/router.h"

#include "common/log.h"
#include "engine/outbound/direct/tcp_conn.h"
#include "engine/router/relay.h"

namespace corvane::engine {
namespace {

Destination destinationOf(const stack::Endpoint& e) { return {e.address.to_string(), e.port}; }

std::string describe(const stack::Endpoint& e) {
  std::string host = e.address.to_string();
  if (e.address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(e.port);
}

}  // namespace

asio::awaitable<void> Router::serveTcp(asio::ip::tcp::socket socket, stack::Endpoint source,
                                       stack::Endpoint destination) {
  TcpConn local(std::move(socket));
  Outbound* out = finalOutbound_();
  if (out == nullptr) {
    local.close();
    co_return;
  }
  auto remote = co_await out->dialTcp(destinationOf(destination));
  if (!remote) {
    logLine("engine: tcp " + describe(source) + " -> " + describe(destination) + " via " +
            out->tag() + ": " + remote.error().text);
    local.close();
    co_return;
  }
  co_await relay(local, **remote);
}

asio::awaitable<Result<std::unique_ptr<PacketConn>>> Router::openUdp(
    stack::Endpoint source, stack::Endpoint destination, std::span<const uint8_t> first) {
  Outbound* out = finalOutbound_();
  if (out == nullptr) co_return Error{"no outbound"};
  auto conn = co_await out->dialUdp(destinationOf(destination));
  if (!conn) {
    logLine("engine: udp " + describe(source) + " -> " + describe(destination) + " via " +
            out->tag() + ": " + conn.error().text);
  }
  co_return conn;
}

}  // namespace corvane::engine
