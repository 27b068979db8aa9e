// The connections the inbounds' traffic holds open, as the control interface
// lists and closes them, with the bytes each has moved. A tracked connection
// counts its bytes in userspace, so with the control interface on, relays
// stay on the loop instead of moving to the kernel. Loop thread only; a
// tracked connection may outlive the tracker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/outbound/outbound.h"
#include "engine/router/rule_match.h"

namespace corvane::engine::control {

struct TrackedInfo {
  ConnectionInfo connection;        // what the rules saw
  std::vector<std::string> chains;  // the outbound that carries it first, the rule's last
  std::string rule;                 // the matching rule's kind, "final" for none
  std::string rulePayload;          // what the rule matched on
};

struct TrackedEntry {
  TrackedInfo info;
  std::chrono::system_clock::time_point start;
  uint64_t upload = 0;    // bytes from the client
  uint64_t download = 0;  // bytes to the client
  std::function<void()> close;  // ends both sides
};

class ConnectionTracker {
 public:
  ConnectionTracker() : state_(std::make_shared<State>()) {}

  // Wraps the outbound's side of a TCP connection; closeClient ends the
  // inbound's side, which must outlive the returned connection.
  std::unique_ptr<Conn> track(std::unique_ptr<Conn> remote, TrackedInfo info,
                              std::function<void()> closeClient);
  std::unique_ptr<PacketConn> track(std::unique_ptr<PacketConn> remote, TrackedInfo info);

  const std::map<std::string, TrackedEntry>& live() const { return state_->live; }
  // Closes one connection by id; false when none has it.
  bool close(const std::string& id);
  void closeAll();
  // Bytes every connection, closed ones too, has moved so far.
  uint64_t uploadTotal() const { return state_->uploadTotal; }
  uint64_t downloadTotal() const { return state_->downloadTotal; }

  struct State {
    uint64_t next = 1;
    std::map<std::string, TrackedEntry> live;
    uint64_t uploadTotal = 0;
    uint64_t downloadTotal = 0;
  };

 private:
  std::shared_ptr<State> state_;
};

// The member chain through an outbound: the group members the choices lead
// to, innermost first, ending with out itself.
std::vector<std::string> outboundChain(Outbound* out,
                                       const std::function<Outbound*(std::string_view)>& lookup);

}  // namespace corvane::engine::control
