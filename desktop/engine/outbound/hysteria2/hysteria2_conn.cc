#include "engine/outbound/hysteria2/hysteria2_conn.h"

#include <cstring>

#include "engine/outbound/hysteria2/hysteria2_wire.h"

namespace corvane::engine::hysteria2 {
namespace {

// The longest response: status, two 8-byte varints, message and padding.
constexpr size_t kMaxResponse = 1 + 8 + kMaxMessage + 8 + kMaxPadding;
constexpr size_t kReadChunk = 4096;

}  // namespace

TcpConn::TcpConn(std::unique_ptr<Conn> stream, std::shared_ptr<quic::Connection> connection,
                 Destination dest)
    : stream_(std::move(stream)), connection_(std::move(connection)), dest_(std::move(dest)) {}

asio::awaitable<Status> TcpConn::readResponse() {
  std::vector<std::byte> in;
  for (;;) {
    auto parsed = parseTcpResponse(in);
    if (!parsed) co_return parsed.error();
    if (*parsed) {
      const TcpResponse& r = **parsed;
      if (!r.ok) {
        refused_ = Error{"hysteria2: server could not connect to " + formatAddress(dest_) + ": " +
                         r.message};
        co_return *refused_;
      }
      early_.assign(in.begin() + static_cast<std::ptrdiff_t>(r.consumed), in.end());
      responded_ = true;
      co_return Status{};
    }
    if (in.size() >= kMaxResponse + kReadChunk)
      co_return Error{"hysteria2: response of more than " + std::to_string(in.size()) + " bytes"};
    size_t have = in.size();
    in.resize(have + kReadChunk);
    auto n = co_await stream_->readSome(std::span(in).subspan(have));
    if (!n) co_return n.error();
    if (*n == 0) co_return Error{"hysteria2: stream ended before the server's response"};
    in.resize(have + *n);
  }
}

asio::awaitable<Result<size_t>> TcpConn::readSome(std::span<std::byte> buf) {
  if (refused_) co_return *refused_;
  if (!responded_)
    if (auto s = co_await readResponse(); !s) co_return s.error();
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
  if (refused_) co_return *refused_;
  co_return co_await stream_->writeAll(data);
}

asio::awaitable<Status> TcpConn::shutdownWrite() { co_return co_await stream_->shutdownWrite(); }

void TcpConn::close() { stream_->close(); }

}  // namespace corvane::engine::hysteria2
