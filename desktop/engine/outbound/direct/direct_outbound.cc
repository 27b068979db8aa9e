/*
 * Hands both dials to its Dialer unchanged, so the dial fields, name resolution and any detour
 * decide how the destination is reached.
 */
#include "engine/outbound/direct/direct_outbound.h"

namespace corvane::engine {

asio::awaitable<Result<std::unique_ptr<Conn>>> Direct::dialTcp(Destination dest) {
  co_return co_await dialer_.dialTcp(std::move(dest));
}

asio::awaitable<Result<std::unique_ptr<PacketConn>>> Direct::dialUdp(Destination dest) {
  co_return co_await dialer_.dialUdp(std::move(dest));
}

}  // namespace corvane::engine
