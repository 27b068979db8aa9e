// The selector outbound: a group whose connections go through one chosen
// member, its `default` (else the first). select() changes the choice (the
// local control interface calls it); connections the engine opened for its
// own work always move with it, those from an inbound only with
// interrupt_exist_connections.
#pragma once

#include <vector>

#include "engine/outbound/direct/dialer.h"
#include "engine/outbound/group_conns.h"

namespace corvane::engine {

class Selector : public Outbound {
 public:
  // Members are found by tag when used, so they may be built after the group.
  Selector(std::string tag, std::vector<std::string> members, std::string selected,
           bool interruptExistConnections, OutboundLookup lookup)
      : tag_(std::move(tag)),
        members_(std::move(members)),
        selected_(std::move(selected)),
        interrupt_(interruptExistConnections),
        lookup_(std::move(lookup)) {}

  std::string_view type() const override { return "selector"; }
  const std::string& tag() const override { return tag_; }
  // Loop thread only, like the dials.
  const std::string& selected() const { return selected_; }
  const std::vector<std::string>& members() const { return members_; }
  // Makes member the choice and closes the connections that must not stay on
  // the old one; false (nothing changed) when member is not in the group.
  // On the loop.
  bool select(const std::string& member);
  asio::awaitable<Result<std::unique_ptr<Conn>>> dialTcp(Destination dest) override;
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> dialUdp(Destination dest) override;

 private:
  bool tracked(const Destination& dest) const { return !dest.fromInbound || interrupt_; }

  std::string tag_;
  std::vector<std::string> members_;
  std::string selected_;
  bool interrupt_;
  OutboundLookup lookup_;
  GroupConns conns_;
};

}  // namespace corvane::engine
