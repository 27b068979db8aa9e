#include "engine/outbound/selector/selector_outbound.h"

#include <algorithm>

namespace corvane::engine {

bool Selector::select(const std::string& member) {
  if (std::find(members_.begin(), members_.end(), member) == members_.end()) return false;
  if (member == selected_) return true;
  selected_ = member;
  conns_.closeAllBut(selected_);
  return true;
}

asio::awaitable<Result<std::unique_ptr<Conn>>> Selector::dialTcp(Destination dest) {
  std::string tag = selected_;
  Outbound* member = lookup_(tag);
  if (!member) co_return Error{"outbound not found: " + tag};
  bool track = tracked(dest);
  auto conn = co_await member->dialTcp(std::move(dest));
  if (!conn || !track) co_return conn;
  co_return conns_.track(std::move(*conn), std::move(tag));
}

asio::awaitable<Result<std::unique_ptr<PacketConn>>> Selector::dialUdp(Destination dest) {
  std::string tag = selected_;
  Outbound* member = lookup_(tag);
  if (!member) co_return Error{"outbound not found: " + tag};
  bool track = tracked(dest);
  auto conn = co_await member->dialUdp(std::move(dest));
  if (!conn || !track) co_return conn;
  co_return conns_.track(std::move(*conn), std::move(tag));
}

}  // namespace corvane::engine
