/*
 * Answers DNS queries locally instead of sending them on. DnsHijackConn is a packet connection:
 * writePacket waits for the shared DNS client's answer and queues it. readPacket waits on a timer
 * that never expires until an answer or close cancels it, and every packet it returns names the
 * original destination as its sender. serveDnsOverTcp reads two-byte length-prefixed messages from
 * a TCP socket, starting with bytes already read. It writes each answer back with the same framing
 * until a read or write fails.
 */
#include "engine/router/dns_hijack.h"

#include <algorithm>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace corvane::engine {
namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

DnsHijackConn::DnsHijackConn(asio::any_io_executor executor,
                             std::shared_ptr<dns::DnsClient> client, ConnectionInfo connection)
    : client_(std::move(client)),
      connection_(std::move(connection)),
      ready_(executor, std::chrono::steady_clock::time_point::max()) {}

asio::awaitable<Result<PacketConn::Packet>> DnsHijackConn::readPacket(std::span<std::byte> buf) {
  while (answers_.empty() && !closed_) co_await ready_.async_wait(kAwait);
  if (closed_) co_return Error{"dns: session closed"};
  dns::Bytes answer = std::move(answers_.front());
  answers_.pop_front();
  // An answer longer than buf is cut to fit; n reports the bytes copied.
  size_t n = std::min(buf.size(), answer.size());
  std::memcpy(buf.data(), answer.data(), n);
  const auto& d = connection_.destination;
  // The reply seems to come from the address the query was sent to.
  co_return Packet{n, Destination{d.address.to_string(), d.port}};
}

asio::awaitable<Status> DnsHijackConn::writePacket(std::span<const std::byte> data,
                                                   const Destination& to) {
  auto query = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  dns::Bytes answer = co_await client_->answer(query, connection_);
  // close may run while the answer is pending; the answer is then dropped.
  if (closed_) co_return Error{"dns: session closed"};
  // An empty answer queues nothing, so that query gets no reply.
  if (!answer.empty()) {
    answers_.push_back(std::move(answer));
    ready_.cancel_one();
  }
  co_return Status{};
}

void DnsHijackConn::close() {
  closed_ = true;
  // Wakes every waiting reader, and each one then returns the closed error.
  ready_.cancel();
}

asio::awaitable<void> serveDnsOverTcp(asio::ip::tcp::socket socket, std::vector<uint8_t> head,
                                      std::shared_ptr<dns::DnsClient> client,
                                      ConnectionInfo connection) {
  std::vector<uint8_t> buffered = std::move(head);
  // Fills buffered up to want bytes from the socket.
  auto fill = [&](size_t want) -> asio::awaitable<bool> {
    while (buffered.size() < want) {
      uint8_t chunk[4096];
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAwait);
      if (ec) co_return false;
      buffered.insert(buffered.end(), chunk, chunk + n);
    }
    co_return true;
  };
  for (;;) {
    if (!co_await fill(2)) co_return;
    // Big-endian length: bytes 0x01 0x2C give 300.
    size_t length = static_cast<size_t>(buffered[0] << 8 | buffered[1]);
    if (!co_await fill(2 + length)) co_return;
    dns::Bytes query(buffered.begin() + 2, buffered.begin() + 2 + static_cast<ptrdiff_t>(length));
    // Bytes past this message stay buffered for the next one.
    buffered.erase(buffered.begin(), buffered.begin() + 2 + static_cast<ptrdiff_t>(length));
    dns::Bytes answer = co_await client->answer(query, connection);
    // No answer means no reply; the loop goes on to the next query.
    if (answer.empty()) continue;
    dns::Bytes framed(2 + answer.size());
    framed[0] = static_cast<uint8_t>(answer.size() >> 8);
    framed[1] = static_cast<uint8_t>(answer.size());
    std::copy(answer.begin(), answer.end(), framed.begin() + 2);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(framed), kAwait);
    if (ec) co_return;
  }
}

}  // namespace corvane::engine
