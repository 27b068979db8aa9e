// The selector outbound: a group whose connections go through one chosen
// member, its `default` (else the first). The choice changes only through a
// control interface this engine does not have yet, so it stays fixed.
#pragma once

#include <vector>

#include "engine/outbound/direct/dialer.h"

namespace corvane::engine {

class Selector : public Outbound {
 public:
  // Members are found by tag when used, so they may be built after the group.
  Selector(std::string tag, std::string selected, OutboundLookup lookup)
      : tag_(std::move(tag)), selected_(std::move(selected)), lookup_(std::move(lookup)) {}

  std::string_view type() const override { return "selector"; }
  const std::string& tag() const override { return tag_; }
  const std::string& selected() const { return selected_; }
  asio::awaitable<Result<std::unique_ptr<Conn>>> dialTcp(Destination dest) override;
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> dialUdp(Destination dest) override;

 private:
  std::string tag_;
  std::string selected_;
  OutboundLookup lookup_;
};

}  // namespace corvane::engine
