// A UDP session through the server: datagrams on the outbound's connection,
// under a session id of its own.
#pragma once

#include <memory>

#include "engine/outbound/hysteria2/hysteria2_link.h"
#include "engine/outbound/outbound.h"

namespace corvane::engine::hysteria2 {

class UdpConn : public PacketConn {
 public:
  UdpConn(std::shared_ptr<Link> link, std::shared_ptr<Inbox> inbox);
  ~UdpConn() override;

  asio::awaitable<Result<Packet>> readPacket(std::span<std::byte> buf) override;
  asio::awaitable<Status> writePacket(std::span<const std::byte> data,
                                      const Destination& to) override;
  void close() override;

 private:
  std::shared_ptr<Link> link_;
  std::shared_ptr<Inbox> inbox_;
  bool closed_ = false;
};

}  // namespace corvane::engine::hysteria2
