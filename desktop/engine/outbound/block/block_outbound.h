// The block outbound: refuses every connection.
#pragma once

#include "engine/outbound/outbound.h"

namespace corvane::engine {

// Both dial methods fail with an error naming the destination, so nothing of this outbound reaches
// the network.
class Block : public Outbound {
 public:
  // tag is kept as given and handed back by tag(); type() is always "block".
  explicit Block(std::string tag) : tag_(std::move(tag)) {}

  std::string_view type() const override { return "block"; }
  const std::string& tag() const override { return tag_; }
  asio::awaitable<Result<std::unique_ptr<Conn>>> dialTcp(Destination dest) override;
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> dialUdp(Destination dest) override;

 private:
  std::string tag_;
};

}  // namespace corvane::engine
