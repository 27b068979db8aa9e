/*
 * TcpConn wraps a QUIC stream on which the request has already been sent. The first readSome calls
 * readResponse, which collects bytes until parseTcpResponse finds a whole response, with one
 * deadline at answerBy. Bytes that arrive after the response are kept in early_ and handed out
 * before any further stream reads. A refusal is stored in refused_ and returned by every later
 * read and write.
 */
#include "engine/outbound/hysteria2/hysteria2_conn.h"

#include <cstring>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/outbound/hysteria2/hysteria2_wire.h"

namespace corvane::engine::hysteria2 {
namespace {

// The longest response: status, two 8-byte varints, message and padding.
constexpr size_t kMaxResponse = 1 + 8 + kMaxMessage + 8 + kMaxPadding;
// The read buffer grows by this many bytes on each step.
constexpr size_t kReadChunk = 4096;
// HTTP/3's H3_NO_ERROR: the connection ends without a fault of its peer's.
constexpr uint64_t kCloseNormal = 0x100;

}  // namespace

TcpConn::TcpConn(std::unique_ptr<Conn> stream, std::shared_ptr<quic::Connection> connection,
                 Destination dest, std::chrono::steady_clock::time_point answerBy)
    : stream_(std::move(stream)),
      connection_(std::move(connection)),
      dest_(std::move(dest)),
      answerBy_(answerBy) {}

asio::awaitable<Status> TcpConn::readResponse() {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::byte> in;
  for (;;) {
    // A parse error ends the read. An empty result means more bytes are needed. Otherwise the
    // response carries the count of bytes it consumed.
    auto parsed = parseTcpResponse(in);
    if (!parsed) co_return parsed.error();
    if (*parsed) {
      const TcpResponse& r = **parsed;
      if (!r.ok) {
        refused_ = Error{"hysteria2: server could not connect to " + formatAddress(dest_) + ": " +
                         r.message};
        co_return *refused_;
      }
      // Bytes past r.consumed are already the stream's data.
      early_.assign(in.begin() + static_cast<std::ptrdiff_t>(r.consumed), in.end());
      responded_ = true;
      co_return Status{};
    }
    // No response is longer than kMaxResponse, so a buffer holding that much plus one more chunk
    // without a complete parse is an error.
    if (in.size() >= kMaxResponse + kReadChunk)
      co_return Error{"hysteria2: response of more than " + std::to_string(in.size()) + " bytes"};
    size_t have = in.size();
    in.resize(have + kReadChunk);
    // The timer expires at the absolute answerBy, so every pass of the loop shares one deadline
    // instead of restarting it.
    asio::steady_timer timer(co_await asio::this_coro::executor, answerBy_);
    // The || operator finishes with whichever operation completes first and cancels the other; the
    // variant index tells which one won.
    auto read = co_await (stream_->readSome(std::span(in).subspan(have)) ||
                          timer.async_wait(asio::use_awaitable));
    if (read.index() == 1) {
      // A server that answers nothing within the dial's limit is taken for
      // gone: without this the connection would wait for QUIC's idle time-out,
      // and the next dial reconnects instead of queueing on a dead connection.
      connection_->close(kCloseNormal, "no response to a TCP request");
      co_return Error{"hysteria2: no response to the request for " + formatAddress(dest_) +
                      " within the dial time-out"};
    }
    auto& n = std::get<0>(read);
    if (!n) co_return n.error();
    if (*n == 0) co_return Error{"hysteria2: stream ended before the server's response"};
    // Shrinking to the bytes actually read keeps the unfilled end of the chunk out of the next
    // parse.
    in.resize(have + *n);
  }
}

asio::awaitable<Result<size_t>> TcpConn::readSome(std::span<std::byte> buf) {
  if (refused_) co_return *refused_;
  if (!responded_)
    if (auto s = co_await readResponse(); !s) co_return s.error();
  // Early bytes are returned before the stream is read. For example, 10 early bytes and a 4-byte
  // buf give reads of 4, 4 and 2, and only then the stream.
  if (earlyPos_ < early_.size()) {
    size_t n = std::min(buf.size(), early_.size() - earlyPos_);
    std::memcpy(buf.data(), early_.data() + earlyPos_, n);
    earlyPos_ += n;
    if (earlyPos_ == early_.size()) {
      early_.clear();
      earlyPos_ = 0;
    }
    co_return n;
  }
  co_return co_await stream_->readSome(buf);
}

asio::awaitable<Status> TcpConn::writeAll(std::span<const std::byte> data) {
  // Writes may go out before the response arrives, so data can follow the request, but not once
  // the server has refused.
  if (refused_) co_return *refused_;
  co_return co_await stream_->writeAll(data);
}

asio::awaitable<Status> TcpConn::shutdownWrite() { co_return co_await stream_->shutdownWrite(); }

void TcpConn::close() { stream_->close(); }

}  // namespace corvane::engine::hysteria2
