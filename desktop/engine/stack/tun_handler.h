// What the packet stack hands its traffic to: in the engine the router, in
// tests a plain relay. Both calls run on the stack's event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "common/result.h"
#include "engine/outbound/outbound.h"
#include "engine/stack/packet.h"

namespace corvane::engine::stack {

// The far side of a UDP session and how long it may stay idle, or a refusal
// that the client is told of.
struct UdpRoute {
  std::unique_ptr<PacketConn> conn;  // null with unreachable
  // Answer the first datagram with ICMP "port unreachable" and drop the session.
  bool unreachable = false;
  // Overrides the stack's udp_timeout for this session when set.
  std::optional<std::chrono::steady_clock::duration> idleTimeout;
};

class TunHandler {
 public:
  virtual ~TunHandler() = default;
  // A TCP connection from the device, already accepted by the kernel. The
  // handler owns the socket; source and destination are the ones the client
  // used, before translation.
  virtual asio::awaitable<void> serveTcp(asio::ip::tcp::socket socket, Endpoint source,
                                         Endpoint destination) = 0;
  // The far side of a new UDP session. first is the session's first datagram,
  // for handlers that choose by content (DNS, QUIC); the stack sends it
  // itself once the session is open.
  virtual asio::awaitable<Result<UdpRoute>> openUdp(
      Endpoint source, Endpoint destination, std::span<const uint8_t> first) = 0;
};

}  // namespace corvane::engine::stack
