// Datagrams through one VLESS stream, in one of the stream framings. The
// request header leaves with the first datagram.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "engine/outbound/outbound.h"
#include "engine/outbound/vless/vless_wire.h"

namespace corvane::engine::vless {

class VlessPacketConn : public PacketConn {
 public:
  // target is the session's destination: the only one plain framing reaches,
  // and the sender named on replies that carry no address. An empty header
  // means the stream below speaks the request and response headers itself.
  VlessPacketConn(asio::any_io_executor executor, std::unique_ptr<Conn> inner,
                  std::vector<std::byte> header, Framing framing, Destination target);

  asio::awaitable<Result<Packet>> readPacket(std::span<std::byte> buf) override;
  asio::awaitable<Status> writePacket(std::span<const std::byte> data,
                                      const Destination& to) override;
  void close() override;

 private:
  asio::awaitable<Status> send(std::vector<std::byte>& bytes);

  std::unique_ptr<Conn> inner_;
  std::vector<std::byte> header_;  // empty once sent
  Framing framing_;
  Destination target_;
  bool xudpOpened_ = false;
  bool responseRead_ = false;
  bool writing_ = false;
  asio::steady_timer writeDone_;
  std::vector<std::byte> out_;
  std::vector<std::byte> in_;      // received stream bytes not yet parsed
  size_t inPos_ = 0;
};

}  // namespace corvane::engine::vless
