/*
 * Sends and receives datagrams on one bound UDP socket for many destinations. When connected,
 * writePacket sends straight to the peer fixed at dial time. Otherwise endpointFor turns the
 * destination into an endpoint: it resolves names through the resolve_ callback and fits the
 * address to the socket's family. readPacket reports each sender, with v4-mapped IPv6 addresses
 * turned back into plain IPv4.
 */
#include "engine/outbound/direct/udp_packet_conn.h"

#include <algorithm>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/outbound/socket_errors.h"

namespace corvane::engine {

asio::awaitable<Result<asio::ip::udp::endpoint>> UdpPacketConn::endpointFor(
    const Destination& to) {
  std::string what = "write udp " + hostPort(to.host, to.port);
  std::error_code ec;
  // The family is read from the bound local endpoint, which openUdpSocket fixed before this conn
  // was built.
  bool socketV6 = socket_.local_endpoint(ec).address().is_v6();
  if (ec) co_return socketError(what, ec);
  auto addr = asio::ip::make_address(to.host, ec);
  if (ec) {
    auto addrs = co_await resolve_(to.host);
    if (!addrs) co_return wrap(what, addrs.error());
    // The most preferred address this socket can send to.
    auto usable = std::find_if(addrs->begin(), addrs->end(),
                               [&](const asio::ip::address& a) { return socketV6 || a.is_v4(); });
    if (usable == addrs->end()) co_return Error{what + ": no suitable address"};
    addr = *usable;
  }
  if (socketV6 && addr.is_v4()) {
    addr = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
  } else if (!socketV6 && addr.is_v6()) {
    // A v6 literal cannot be sent from a v4 socket.
    co_return Error{what + ": address family mismatch"};
  }
  co_return asio::ip::udp::endpoint(addr, to.port);
}

asio::awaitable<Result<PacketConn::Packet>> UdpPacketConn::readPacket(std::span<std::byte> buf) {
  asio::ip::udp::endpoint from;
  std::error_code ec;
  size_t n = co_await socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return socketError("read udp", ec);
  auto addr = from.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  co_return Packet{n, Destination{addr.to_string(), from.port()}};
}

asio::awaitable<Status> UdpPacketConn::writePacket(std::span<const std::byte> data,
                                                   const Destination& to) {
  std::error_code ec;
  // When connected, to is used only in error text; every datagram goes to the peer chosen at dial
  // time.
  if (connected_) {
    co_await socket_.async_send(asio::buffer(data.data(), data.size()),
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return socketError("write udp " + hostPort(to.host, to.port), ec);
    co_return Status{};
  }
  auto endpoint = co_await endpointFor(to);
  if (!endpoint) co_return endpoint.error();
  co_await socket_.async_send_to(asio::buffer(data.data(), data.size()), *endpoint,
                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return socketError("write udp " + hostPort(to.host, to.port), ec);
  co_return Status{};
}

void UdpPacketConn::close() {
  // Errors are ignored, so closing an already closed socket does not fail.
  std::error_code ec;
  socket_.close(ec);
}

}  // namespace corvane::engine
