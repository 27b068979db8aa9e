// The direct outbound: connects to the destination itself, with the dial fields.
#pragma once

#include "engine/outbound/direct/dialer.h"

namespace corvane::engine {

class Direct : public Outbound {
 public:
  Direct(std::string tag, Dialer dialer) : tag_(std::move(tag)), dialer_(std::move(dialer)) {}

  std::string_view type() const override { return "direct"; }
  const std::string& tag() const override { return tag_; }
  asio::awaitable<Result<std::unique_ptr<Conn>>> dialTcp(Destination dest) override;
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> dialUdp(Destination dest) override;

 private:
  std::string tag_;
  Dialer dialer_;
};

}  // namespace corvane::engine
