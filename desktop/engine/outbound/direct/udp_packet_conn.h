// A PacketConn over an unconnected UDP socket: datagrams to any destination,
// a host name resolved for each write.
#pragma once

#include <asio/ip/udp.hpp>

#include "engine/options/options.h"
#include "engine/outbound/outbound.h"

namespace corvane::engine {

class UdpPacketConn : public PacketConn {
 public:
  UdpPacketConn(asio::ip::udp::socket socket, DomainStrategy strategy)
      : socket_(std::move(socket)), strategy_(strategy) {}

  asio::awaitable<Result<Packet>> readPacket(std::span<std::byte> buf) override;
  asio::awaitable<Status> writePacket(std::span<const std::byte> data,
                                      const Destination& to) override;
  void close() override;

 private:
  asio::awaitable<Result<asio::ip::udp::endpoint>> endpointFor(const Destination& to);

  asio::ip::udp::socket socket_;
  DomainStrategy strategy_;
};

}  // namespace corvane::engine
