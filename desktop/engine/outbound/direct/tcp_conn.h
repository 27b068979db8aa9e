// A Conn over a connected TCP socket.
#pragma once

#include <asio/ip/tcp.hpp>

#include "engine/outbound/outbound.h"

namespace corvane::engine {

class TcpConn : public Conn {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) override;
  asio::awaitable<Status> writeAll(std::span<const std::byte> data) override;
  asio::awaitable<Status> shutdownWrite() override;
  void close() override;
  asio::ip::tcp::socket* plainSocket() override { return &socket_; }

  // For protocols that run over the raw socket (TLS and the like).
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace corvane::engine
