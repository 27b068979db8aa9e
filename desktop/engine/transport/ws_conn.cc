/*
 * Turns a byte stream into WebSocket binary frames and the server's frames back into bytes over an
 * upgraded Conn. Every frame goes out through sendFrame, which lets one frame onto inner at a time
 * using writing_ and the writeDone_ timer. readSome also calls sendFrame to answer pings and close
 * frames, so those replies queue behind data writes. Incoming bytes collect in in_ from inPos_,
 * and payloadLeft_ carries a data frame's remaining length across reads.
 */
#include "engine/transport/ws_conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::engine::transport {
namespace {

constexpr size_t kMaxFramePayload = 64 * 1024;
constexpr size_t kMaxControlPayload = 125;
constexpr size_t kReadChunk = 32 * 1024;

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

}  // namespace

WsConn::WsConn(asio::any_io_executor executor, std::unique_ptr<Conn> inner,
               std::vector<std::byte> early)
    : inner_(std::move(inner)), writeDone_(std::move(executor)), in_(std::move(early)) {
  // The mask stream is seeded from the system generator, with a value derived from this object's
  // address if that fails.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&maskState_), sizeof maskState_) != 1)
    maskState_ = reinterpret_cast<uintptr_t>(this) ^ 0x9e3779b97f4a7c15ULL;
  // xorshift maps zero to zero, so the low bit is forced on to keep the state nonzero.
  maskState_ |= 1;
}

asio::awaitable<Status> WsConn::sendFrame(uint8_t opcode, std::span<const std::byte> payload) {
  // A waiter sleeps on a timer set never to expire and is woken by the cancel after a write. It
  // loops because several waiters may wake and only the first takes writing_.
  while (writing_) {
    std::error_code ec;
    writeDone_.expires_at(asio::steady_timer::time_point::max());
    co_await writeDone_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  writing_ = true;
  // Masks only have to be unpredictable to scripts in a browser; a xorshift
  // stream seeded from the system generator serves a client of our own.
  maskState_ ^= maskState_ << 13;
  maskState_ ^= maskState_ >> 7;
  maskState_ ^= maskState_ << 17;
  uint8_t mask[4];
  std::memcpy(mask, &maskState_, 4);

  size_t n = payload.size();
  // 14 bytes cover the largest header: 2 fixed, 8 extended length and 4 mask. A 300-byte payload
  // takes the 126 form, so h ends at 8 and 308 bytes are written.
  out_.resize(14 + n);
  uint8_t* p = reinterpret_cast<uint8_t*>(out_.data());
  size_t h = 0;
  p[h++] = 0x80 | opcode;
  if (n < 126) {
    p[h++] = 0x80 | static_cast<uint8_t>(n);
  } else if (n <= 0xffff) {
    p[h++] = 0x80 | 126;
    p[h++] = static_cast<uint8_t>(n >> 8);
    p[h++] = static_cast<uint8_t>(n);
  } else {
    p[h++] = 0x80 | 127;
    for (int i = 7; i >= 0; i--) p[h++] = static_cast<uint8_t>(uint64_t(n) >> (8 * i));
  }
  std::memcpy(p + h, mask, 4);
  h += 4;
  const auto* src = reinterpret_cast<const uint8_t*>(payload.data());
  uint8_t* dst = p + h;
  uint64_t wide;
  // Repeating the 4-byte mask in a 64-bit word lets the loop xor 8 bytes at a time; the tail is
  // masked byte by byte.
  std::memcpy(&wide, mask, 4);
  std::memcpy(reinterpret_cast<uint8_t*>(&wide) + 4, mask, 4);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= wide;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; i++) dst[i] = src[i] ^ mask[i & 3];
  Status s = co_await inner_->writeAll(std::span(out_.data(), h + n));
  // A buffer grown past twice the frame limit is released, so one large frame does not keep its
  // memory.
  if (out_.capacity() > 2 * kMaxFramePayload) out_ = {};
  writing_ = false;
  writeDone_.cancel();
  co_return s;
}

asio::awaitable<Status> WsConn::writeAll(std::span<const std::byte> data) {
  if (closed_) co_return Error{"websocket: connection closed"};
  while (!data.empty()) {
    // A 150000-byte write goes out as frames of 65536, 65536 and 18928 bytes.
    size_t n = std::min(data.size(), kMaxFramePayload);
    if (auto s = co_await sendFrame(kBinary, data.first(n)); !s) co_return s;
    data = data.subspan(n);
  }
  co_return Status{};
}

asio::awaitable<Result<bool>> WsConn::need(size_t n) {
  while (in_.size() - inPos_ < n) {
    // Consumed bytes are dropped before growing, then the read goes into the tail. For example, 3
    // unread bytes at inPos_ 10 with n 14 become a 3-byte buffer grown to 32771.
    if (inPos_ > 0) {
      in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(inPos_));
      inPos_ = 0;
    }
    size_t had = in_.size();
    in_.resize(had + std::max(kReadChunk, n - had));
    auto got = co_await inner_->readSome(std::span(in_).subspan(had));
    if (!got) co_return got.error();
    in_.resize(had + *got);
    if (*got == 0) co_return false;
  }
  co_return true;
}

asio::awaitable<Result<size_t>> WsConn::readSome(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  // Consumes frames until one has payload left; an empty data frame leaves payloadLeft_ zero and
  // the loop reads on. Text, binary and continuation frames all feed the stream, so message
  // boundaries are not kept.
  while (payloadLeft_ == 0) {
    auto more = co_await need(2);
    if (!more) co_return wrap("websocket", more.error());
    if (!*more) co_return size_t{0};
    auto* h = reinterpret_cast<const uint8_t*>(in_.data() + inPos_);
    uint8_t opcode = h[0] & 0x0f;
    bool masked = h[1] & 0x80;
    uint64_t len = h[1] & 0x7f;
    size_t headLen = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);
    more = co_await need(headLen);
    if (!more) co_return wrap("websocket", more.error());
    if (!*more) co_return Error{"websocket: truncated frame"};
    // need may erase or reallocate in_, so the header pointer is taken again.
    h = reinterpret_cast<const uint8_t*>(in_.data() + inPos_);
    if (len == 126) len = uint64_t(h[2]) << 8 | h[3];
    if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; i++) len = len << 8 | h[2 + i];
    }
    if (masked) co_return Error{"websocket: masked frame from server"};
    inPos_ += headLen;
    if (opcode == kBinary || opcode == kText || opcode == kContinuation) {
      payloadLeft_ = len;
      continue;
    }
    if (opcode != kClose && opcode != kPing && opcode != kPong)
      co_return Error{"websocket: unknown opcode " + std::to_string(opcode)};
    if (len > kMaxControlPayload) co_return Error{"websocket: control frame too long"};
    more = co_await need(len);
    if (!more) co_return wrap("websocket", more.error());
    if (!*more) co_return Error{"websocket: truncated frame"};
    std::vector<std::byte> body(in_.begin() + static_cast<ptrdiff_t>(inPos_),
                                in_.begin() + static_cast<ptrdiff_t>(inPos_ + len));
    inPos_ += len;
    if (opcode == kClose) {
      if (!closed_) {
        closed_ = true;
        // A close frame is echoed once with at most its two-byte status; either way the reader
        // sees end of stream.
        co_await sendFrame(kClose, body.size() >= 2 ? std::span(body).first(2) : std::span(body));
      }
      co_return size_t{0};
    }
    // Pongs are dropped; a ping gets a pong with the same body until a close has been seen or
    // sent.
    if (opcode == kPing && !closed_)
      if (auto s = co_await sendFrame(kPong, body); !s) co_return s.error();
  }
  if (inPos_ == in_.size()) {
    // Nothing buffered: read straight into the caller's buffer.
    size_t want = static_cast<size_t>(std::min<uint64_t>(payloadLeft_, buf.size()));
    auto got = co_await inner_->readSome(buf.first(want));
    if (!got) co_return wrap("websocket", got.error());
    // A zero-byte read while payload remains means the stream ended mid-frame.
    if (*got == 0) co_return Error{"websocket: truncated frame"};
    payloadLeft_ -= *got;
    co_return *got;
  }
  size_t n = static_cast<size_t>(
      std::min<uint64_t>({payloadLeft_, buf.size(), in_.size() - inPos_}));
  std::memcpy(buf.data(), in_.data() + inPos_, n);
  inPos_ += n;
  payloadLeft_ -= n;
  // A drained buffer is reset so the next read can take the direct path.
  if (inPos_ == in_.size()) {
    in_.clear();
    inPos_ = 0;
  }
  co_return n;
}

asio::awaitable<Status> WsConn::shutdownWrite() {
  // closed_ stops a second close frame from going out and makes later writeAll calls fail.
  if (closed_) co_return Status{};
  closed_ = true;
  const std::byte normal[2] = {std::byte{0x03}, std::byte{0xe8}};
  co_return co_await sendFrame(kClose, normal);
}

void WsConn::close() {
  inner_->close();
  // Cancelling the timer wakes any writer waiting its turn.
  writeDone_.cancel();
}

}  // namespace corvane::engine::transport
