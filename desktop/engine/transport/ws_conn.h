// A byte stream carried in WebSocket binary messages (client side: masked
// frames out, unmasked frames in; pings answered, close ends the stream).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "engine/outbound/outbound.h"

namespace corvane::engine::transport {

class WsConn : public Conn {
 public:
  // inner has finished the upgrade; early holds the bytes read past it.
  WsConn(asio::any_io_executor executor, std::unique_ptr<Conn> inner, std::vector<std::byte> early);

  asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) override;
  asio::awaitable<Status> writeAll(std::span<const std::byte> data) override;
  // Sends a close frame; the server answers with its own and the stream ends.
  asio::awaitable<Status> shutdownWrite() override;
  void close() override;

 private:
  asio::awaitable<Status> sendFrame(uint8_t opcode, std::span<const std::byte> payload);
  // Makes at least n bytes available at in_[inPos_..]; false at end of stream.
  asio::awaitable<Result<bool>> need(size_t n);

  std::unique_ptr<Conn> inner_;
  bool writing_ = false;
  asio::steady_timer writeDone_;
  std::vector<std::byte> out_;
  std::vector<std::byte> in_;
  size_t inPos_ = 0;
  uint64_t payloadLeft_ = 0;       // of the data frame being read
  bool closed_ = false;            // close frame seen or sent
  uint64_t maskState_;
};

}  // namespace corvane::engine::transport
