/*
 * Keeps one chosen member tag and forwards each TCP or UDP dial to the outbound that tag resolves
 * to at dial time. select() accepts only tags that are listed as members.
 */
#include "engine/outbound/selector/selector_outbound.h"

#include <algorithm>

namespace corvane::engine {

bool Selector::select(const std::string& member) {
  if (std::find(members_.begin(), members_.end(), member) == members_.end()) return false;
  selected_ = member;
  return true;
}

asio::awaitable<Result<std::unique_ptr<Conn>>> Selector::dialTcp(Destination dest) {
  // The member is looked up on every dial, so a select() between dials affects only later dials.
  Outbound* member = lookup_(selected_);
  if (!member) co_return Error{"outbound not found: " + selected_};
  co_return co_await member->dialTcp(std::move(dest));
}

asio::awaitable<Result<std::unique_ptr<PacketConn>>> Selector::dialUdp(Destination dest) {
  Outbound* member = lookup_(selected_);
  if (!member) co_return Error{"outbound not found: " + selected_};
  co_return co_await member->dialUdp(std::move(dest));
}

}  // namespace corvane::engine
