// The selector outbound: a group whose connections go through one chosen
// member, its `default` (else the first) until the control interface picks
// another. Connections already open stay on the member they were dialled on.
#pragma once

#include <vector>

#include "engine/outbound/direct/dialer.h"

namespace corvane::engine {

class Selector : public Outbound {
 public:
  // Members are found by tag when used, so they may be built after the group.
  Selector(std::string tag, std::vector<std::string> members, std::string selected,
           OutboundLookup lookup)
      : tag_(std::move(tag)),
        members_(std::move(members)),
        selected_(std::move(selected)),
        lookup_(std::move(lookup)) {}

  std::string_view type() const override { return "selector"; }
  const std::string& tag() const override { return tag_; }
  // Loop thread only, like the dials.
  const std::string& selected() const { return selected_; }
  const std::vector<std::string>& members() const { return members_; }
  // Makes member the choice for later dials; false when it is no member.
  bool select(const std::string& member);
  asio::awaitable<Result<std::unique_ptr<Conn>>> dialTcp(Destination dest) override;
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> dialUdp(Destination dest) override;

 private:
  std::string tag_;
  std::vector<std::string> members_;
  std::string selected_;
  OutboundLookup lookup_;
};

}  // namespace corvane::engine
