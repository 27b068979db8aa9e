// A PacketConn over a UDP socket: unconnected, datagrams to any destination,
// a host name resolved for each write; connected, every datagram to the peer
// and replies from it alone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "engine/outbound/outbound.h"

namespace corvane::engine {

// The addresses of a host name, the preferred first (the dialer's resolve,
// so lookups leave with its mark and binding).
using ResolveHost =
    std::function<asio::awaitable<Result<std::vector<asio::ip::address>>>(std::string host)>;

class UdpPacketConn : public PacketConn {
 public:
  UdpPacketConn(asio::ip::udp::socket socket, ResolveHost resolve, bool connected = false)
      : socket_(std::move(socket)), resolve_(std::move(resolve)), connected_(connected) {}

  asio::awaitable<Result<Packet>> readPacket(std::span<std::byte> buf) override;
  asio::awaitable<Status> writePacket(std::span<const std::byte> data,
                                      const Destination& to) override;
  void close() override;

 private:
  asio::awaitable<Result<asio::ip::udp::endpoint>> endpointFor(const Destination& to);

  asio::ip::udp::socket socket_;
  ResolveHost resolve_;
  bool connected_;
};

}  // namespace corvane::engine
