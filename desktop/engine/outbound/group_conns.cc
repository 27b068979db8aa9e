/*
 * Wraps each connection a group hands out so that it holds an entry in a shared table for as long
 * as it lives, and lets the group close the entries on other members. track puts a Conn or
 * PacketConn inside a tracked wrapper whose Registration adds the member name and a callback that
 * closes the inner connection to State::live under a fresh id. The Registration erases that entry
 * when the wrapper is destroyed. State is held by shared_ptr, so a wrapper that outlives
 * GroupConns still erases from a live map. closeAllBut walks that map and runs the callbacks.
 */
#include "engine/outbound/group_conns.h"

#include <vector>

namespace corvane::engine {
namespace {

// Keeps its entry in the group's table for as long as the connection lives.
class Registration {
 public:
  Registration(std::shared_ptr<GroupConns::State> state, std::string member,
               std::function<void()> close)
      : state_(std::move(state)), id_(state_->next++) {
    // Ids come from next++, starting at 1 and never handed out twice by one State, so erase in the
    // destructor removes only this connection's entry.
    state_->live.emplace(id_, GroupConns::Entry{std::move(member), std::move(close)});
  }
  ~Registration() { state_->live.erase(id_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::shared_ptr<GroupConns::State> state_;
  uint64_t id_;
};

class TrackedConn : public Conn {
 public:
  TrackedConn(std::unique_ptr<Conn> inner, std::shared_ptr<GroupConns::State> state,
              std::string member)
      : inner_(std::move(inner)),
        registration_(std::move(state), std::move(member), [c = inner_.get()] { c->close(); }) {}

  asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) override {
    return inner_->readSome(buf);
  }
  asio::awaitable<Status> writeAll(std::span<const std::byte> data) override {
    return inner_->writeAll(data);
  }
  asio::awaitable<Status> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<Conn> inner_;
  Registration registration_;
};

class TrackedPacketConn : public PacketConn {
 public:
  TrackedPacketConn(std::unique_ptr<PacketConn> inner, std::shared_ptr<GroupConns::State> state,
                    std::string member)
      : inner_(std::move(inner)),
        registration_(std::move(state), std::move(member), [c = inner_.get()] { c->close(); }) {}

  asio::awaitable<Result<Packet>> readPacket(std::span<std::byte> buf) override {
    return inner_->readPacket(buf);
  }
  asio::awaitable<Status> writePacket(std::span<const std::byte> data,
                                      const Destination& to) override {
    return inner_->writePacket(data, to);
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<PacketConn> inner_;
  Registration registration_;
};

}  // namespace

std::unique_ptr<Conn> GroupConns::track(std::unique_ptr<Conn> conn, std::string member) {
  return std::make_unique<TrackedConn>(std::move(conn), state_, std::move(member));
}

std::unique_ptr<PacketConn> GroupConns::track(std::unique_ptr<PacketConn> conn,
                                              std::string member) {
  return std::make_unique<TrackedPacketConn>(std::move(conn), state_, std::move(member));
}

void GroupConns::closeAllBut(const std::string& member) {
  // A close may end another connection's life: look each one up again.
  std::vector<uint64_t> ids;
  // Gathering ids first keeps the iteration off the map itself, because a close callback may
  // destroy a wrapper and erase entries while the loop runs.
  for (const auto& [id, entry] : state_->live) {
    if (entry.member != member) ids.push_back(id);
  }
  for (uint64_t id : ids) {
    auto it = state_->live.find(id);
    // An id erased by an earlier close has no entry any more; find returns end and that id is
    // skipped.
    if (it != state_->live.end()) it->second.close();
  }
}

}  // namespace corvane::engine
