/*
 * Refuses every dial. The TCP and UDP paths both finish at once with an error that names the
 * destination and ends in ": blocked", and no socket is opened.
 */
#include "engine/outbound/block/block_outbound.h"

#include "engine/outbound/socket_errors.h"

namespace corvane::engine {

asio::awaitable<Result<std::unique_ptr<Conn>>> Block::dialTcp(Destination dest) {
  co_return Error{"dial tcp " + hostPort(dest.host, dest.port) + ": blocked"};
}

asio::awaitable<Result<std::unique_ptr<PacketConn>>> Block::dialUdp(Destination dest) {
  co_return Error{"dial udp " + hostPort(dest.host, dest.port) + ": blocked"};
}

}  // namespace corvane::engine
