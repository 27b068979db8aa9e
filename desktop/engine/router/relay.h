// Copies two connections into each other until both directions have ended.
// An end of stream on one side becomes a half close on the other; an error
// on either side closes both.
#pragma once

#include <asio/awaitable.hpp>

#include "engine/outbound/outbound.h"

namespace corvane::engine {

asio::awaitable<void> relay(Conn& a, Conn& b);

}  // namespace corvane::engine
