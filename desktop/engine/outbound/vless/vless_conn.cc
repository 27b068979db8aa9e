/*
 * Wraps an inner connection so the VLESS request header leaves at most once, either joined to the
 * first write or alone before the first read or a write shutdown, and strips the response header
 * from what reads return. sendHeader and writeAll share headerSending_ and the headerSent_ timer:
 * a writer that arrives while the header is in flight waits on the timer until sendHeader cancels
 * it. readSome sends the header first, then reads until the response header is complete and keeps
 * the bytes after it in early_.
 */
#include "engine/outbound/vless/vless_conn.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/outbound/vless/vless_wire.h"

namespace corvane::engine::vless {

VlessConn::VlessConn(asio::any_io_executor executor, std::unique_ptr<Conn> inner,
                     std::vector<std::byte> header)
    : inner_(std::move(inner)), header_(std::move(header)), headerSent_(std::move(executor)) {}

asio::awaitable<Status> VlessConn::sendHeader() {
  // A second caller while the header is in flight returns success at once without waiting for it.
  if (header_.empty() || headerSending_) co_return Status{};
  headerSending_ = true;
  std::vector<std::byte> header = std::move(header_);
  header_.clear();
  Status s = co_await inner_->writeAll(header);
  // Cleared and cancelled even when the write failed, so waiting writers wake; they then find
  // header_ empty and write their data alone.
  headerSending_ = false;
  headerSent_.cancel();
  co_return s;
}

asio::awaitable<Status> VlessConn::writeAll(std::span<const std::byte> data) {
  while (headerSending_) {
    std::error_code ec;
    // An expiry at max means only a cancel ends the wait; the cancel error is ignored and the loop
    // re-checks the flag.
    headerSent_.expires_at(asio::steady_timer::time_point::max());
    co_await headerSent_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (header_.empty()) co_return co_await inner_->writeAll(data);
  // Header and first payload in one write, so they share a record or segment.
  std::vector<std::byte> first = std::move(header_);
  header_.clear();
  first.insert(first.end(), data.begin(), data.end());
  co_return co_await inner_->writeAll(first);
}

// Accumulates reads until responseHeaderSize reports a nonzero size. For example, if 12 bytes
// arrive and the size is 2, the other 10 are held in early_ for later reads.
asio::awaitable<Status> VlessConn::readResponse(std::span<std::byte> scratch) {
  std::vector<std::byte> got;
  for (;;) {
    auto n = co_await inner_->readSome(scratch);
    if (!n) co_return wrap("vless: read response", n.error());
    if (*n == 0) co_return Error{"vless: server closed the connection before its response"};
    got.insert(got.end(), scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(*n));
    auto size = responseHeaderSize(got);
    if (!size) co_return size.error();
    if (*size > 0) {
      early_.hold({got.begin() + static_cast<ptrdiff_t>(*size), got.end()});
      responseRead_ = true;
      co_return Status{};
    }
  }
}

asio::awaitable<Result<size_t>> VlessConn::readSome(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  // The server cannot answer a request it has not seen, so a read before any write must push the
  // header out first.
  if (auto s = co_await sendHeader(); !s) co_return s.error();
  if (!responseRead_)
    if (auto s = co_await readResponse(buf); !s) co_return s.error();
  co_return co_await early_.read(*inner_, buf);
}

asio::awaitable<Status> VlessConn::shutdownWrite() {
  // Even with nothing written, the header still goes out before the write side closes.
  if (auto s = co_await sendHeader(); !s) co_return s;
  co_return co_await inner_->shutdownWrite();
}

void VlessConn::close() {
  // Cancelling the timer wakes a writer still waiting on the header.
  inner_->close();
  headerSent_.cancel();
}

}  // namespace corvane::engine::vless
