// Where the TUN device's connections go. Every connection and UDP session
// from the packet stack is sent to the route's final outbound (`route.final`,
// else the first outbound) and relayed there.
#pragma once

#include <functional>
#include <memory>

#include "engine/outbound/outbound.h"
#include "engine/stack/tun_handler.h"

namespace corvane::engine {

class Router : public stack::TunHandler {
 public:
  // finalOutbound is looked up per connection, on the loop.
  explicit Router(std::function<Outbound*()> finalOutbound)
      : finalOutbound_(std::move(finalOutbound)) {}

  asio::awaitable<void> serveTcp(asio::ip::tcp::socket socket, stack::Endpoint source,
                                 stack::Endpoint destination) override;
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> openUdp(
      stack::Endpoint source, stack::Endpoint destination,
      std::span<const uint8_t> first) override;

 private:
  std::function<Outbound*()> finalOutbound_;
};

}  // namespace corvane::engine
