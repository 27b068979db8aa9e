// A TCP connection through the server: a QUIC stream that began with the
// request. The server's response is read before the first data, so data can
// follow the request at once; it must come by answerBy, the end of the dial's
// time limit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "engine/outbound/outbound.h"
#include "engine/quic/quic_connection.h"

namespace corvane::engine::hysteria2 {

class TcpConn : public Conn {
 public:
  TcpConn(std::unique_ptr<Conn> stream, std::shared_ptr<quic::Connection> connection,
          Destination dest, std::chrono::steady_clock::time_point answerBy);

  asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) override;
  asio::awaitable<Status> writeAll(std::span<const std::byte> data) override;
  asio::awaitable<Status> shutdownWrite() override;
  void close() override;

 private:
  asio::awaitable<Status> readResponse();

  std::unique_ptr<Conn> stream_;
  std::shared_ptr<quic::Connection> connection_;  // outlives the stream
  Destination dest_;
  std::chrono::steady_clock::time_point answerBy_;
  bool responded_ = false;
  std::optional<Error> refused_;
  std::vector<std::byte> early_;  // data that came with the response
  size_t earlyPos_ = 0;
};

}  // namespace corvane::engine::hysteria2
