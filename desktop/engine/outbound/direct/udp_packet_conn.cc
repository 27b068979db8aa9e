#include "engine/outbound/direct/udp_packet_conn.h"

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/outbound/socket_errors.h"

namespace corvane::engine {
namespace {

bool wanted(const asio::ip::address& a, DomainStrategy s, bool socketV6) {
  if (!socketV6 && a.is_v6()) return false;
  if (s == DomainStrategy::ipv4_only || s == DomainStrategy::prefer_ipv4) return a.is_v4();
  if (s == DomainStrategy::ipv6_only || s == DomainStrategy::prefer_ipv6) return a.is_v6();
  return true;
}

}  // namespace

asio::awaitable<Result<asio::ip::udp::endpoint>> UdpPacketConn::endpointFor(
    const Destination& to) {
  std::string what = "write udp " + hostPort(to.host, to.port);
  std::error_code ec;
  bool socketV6 = socket_.local_endpoint(ec).address().is_v6();
  if (ec) co_return socketError(what, ec);
  auto addr = asio::ip::make_address(to.host, ec);
  if (ec) {
    asio::ip::udp::resolver resolver(socket_.get_executor());
    auto results = co_await resolver.async_resolve(to.host, "",
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return socketError(what + ": lookup " + to.host, ec);
    bool found = false;
    // The preferred family first, any usable one after.
    for (bool strict : {true, false}) {
      for (const auto& r : results) {
        auto a = r.endpoint().address();
        if (strict ? wanted(a, strategy_, socketV6) : (socketV6 || a.is_v4())) {
          addr = a;
          found = true;
          break;
        }
      }
      if (found) break;
    }
    if (!found) co_return Error{what + ": no suitable address"};
  }
  if (socketV6 && addr.is_v4()) {
    addr = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
  } else if (!socketV6 && addr.is_v6()) {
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
  auto endpoint = co_await endpointFor(to);
  if (!endpoint) co_return endpoint.error();
  std::error_code ec;
  co_await socket_.async_send_to(asio::buffer(data.data(), data.size()), *endpoint,
                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return socketError("write udp " + hostPort(to.host, to.port), ec);
  co_return Status{};
}

void UdpPacketConn::close() {
  std::error_code ec;
  socket_.close(ec);
}

}  // namespace corvane::engine
