// Copies two connections into each other until both directions have ended.
// An end of stream on one side becomes a half close on the other; an error
// on either side closes both. When both ends are plain TCP sockets the bytes
// are spliced in the kernel on one of the loop's relay threads (relay_pool.h)
// while the coroutine waits; otherwise they pass through the loop thread.
// Either way the connections are closed when it returns.
#pragma once

#include <asio/awaitable.hpp>

#include "engine/outbound/outbound.h"

namespace corvane::engine {

asio::awaitable<void> relay(Conn& a, Conn& b);

}  // namespace corvane::engine
