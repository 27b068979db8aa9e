/*
 * Adapts a connected asio TCP socket to the Conn interface. Reads return whatever arrives and
 * writes send every byte. Errors come back as Results built by socketError, with end of stream as
 * the only error treated as a normal result.
 */
#include "engine/outbound/direct/tcp_conn.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "engine/outbound/socket_errors.h"

namespace corvane::engine {

asio::awaitable<Result<size_t>> TcpConn::readSome(std::span<std::byte> buf) {
  std::error_code ec;
  size_t n = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
  // End of stream is returned as a 0-byte read, so 0 means the peer closed its side, unless buf
  // was empty.
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return socketError("read", ec);
  co_return n;
}

asio::awaitable<Status> TcpConn::writeAll(std::span<const std::byte> data) {
  std::error_code ec;
  // async_write keeps writing until every byte is sent or an error stops it.
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return socketError("write", ec);
  co_return Status{};
}

asio::awaitable<Status> TcpConn::shutdownWrite() {
  std::error_code ec;
  // Half close: no more data is sent, but reading can continue.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return socketError("shutdown", ec);
  co_return Status{};
}

void TcpConn::close() {
  std::error_code ec;
  // Errors are ignored, so close can be called more than once without failing.
  socket_.close(ec);
}

}  // namespace corvane::engine
