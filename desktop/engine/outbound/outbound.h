// The engine's internal outbound interface. Outbounds live on the instance's
// event loop and speak in Asio coroutines; cancellation arrives through the
// awaiting coroutine's cancellation slot, or by close().
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "common/result.h"
#include "engine/engine.h"

namespace corvane::engine {

// A connected byte stream. readSome and writeAll must end soon after a
// terminal cancellation: a blocking Stream cancels them when its caller's
// context is done and waits for them, since they use the caller's buffer.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads some bytes; 0 means end of stream.
  virtual asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) = 0;
  virtual asio::awaitable<Status> writeAll(std::span<const std::byte> data) = 0;
  // Ends the sending side; reading goes on.
  virtual asio::awaitable<Status> shutdownWrite() = 0;
  // Aborts pending operations and releases the connection.
  virtual void close() = 0;
  // The kernel TCP socket when the connection's bytes are exactly the
  // socket's (no framing, no encryption, nothing else watching it), else
  // null. A relay may take such a socket over and move bytes in the kernel.
  virtual asio::ip::tcp::socket* plainSocket() { return nullptr; }
};

// A datagram session towards one or many destinations.
class PacketConn {
 public:
  struct Packet {
    size_t size = 0;
    Destination from;
  };
  virtual ~PacketConn() = default;
  virtual asio::awaitable<Result<Packet>> readPacket(std::span<std::byte> buf) = 0;
  virtual asio::awaitable<Status> writePacket(std::span<const std::byte> data,
                                              const Destination& to) = 0;
  virtual void close() = 0;
};

class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual std::string_view type() const = 0;
  virtual const std::string& tag() const = 0;
  virtual asio::awaitable<Result<std::unique_ptr<Conn>>> dialTcp(Destination dest) = 0;
  virtual asio::awaitable<Result<std::unique_ptr<PacketConn>>> dialUdp(Destination dest) = 0;
};

}  // namespace corvane::engine
