// The connections a group outbound has handed out, by the member they ride,
// so that a change of the group's choice can close those left on another
// member. Loop thread only; a tracked connection may outlive the group.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/outbound/outbound.h"

namespace corvane::engine {

class GroupConns {
 public:
  GroupConns() : state_(std::make_shared<State>()) {}

  std::unique_ptr<Conn> track(std::unique_ptr<Conn> conn, std::string member);
  std::unique_ptr<PacketConn> track(std::unique_ptr<PacketConn> conn, std::string member);
  // Closes every tracked connection that rides another member.
  void closeAllBut(const std::string& member);
  size_t size() const { return state_->live.size(); }

  struct Entry {
    std::string member;
    std::function<void()> close;
  };
  struct State {
    uint64_t next = 1;
    std::map<uint64_t, Entry> live;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::engine
