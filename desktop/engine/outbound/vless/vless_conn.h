// A VLESS stream over an established connection. The request header leaves
// with the first payload (or before the first read, for protocols where the
// server speaks first); the response header is checked and stripped.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "engine/outbound/outbound.h"
#include "engine/outbound/read_ahead.h"

namespace corvane::engine::vless {

class VlessConn : public Conn {
 public:
  VlessConn(asio::any_io_executor executor, std::unique_ptr<Conn> inner,
            std::vector<std::byte> header);

  asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) override;
  asio::awaitable<Status> writeAll(std::span<const std::byte> data) override;
  asio::awaitable<Status> shutdownWrite() override;
  void close() override;

 private:
  // Sends the header alone unless it has left already.
  asio::awaitable<Status> sendHeader();
  asio::awaitable<Status> readResponse(std::span<std::byte> scratch);

  std::unique_ptr<Conn> inner_;
  std::vector<std::byte> header_;  // empty once sent
  bool headerSending_ = false;
  asio::steady_timer headerSent_;
  bool responseRead_ = false;
  ReadAhead early_;                // response bytes that followed the header
};

}  // namespace corvane::engine::vless
