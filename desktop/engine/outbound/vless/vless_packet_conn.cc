/*
 * Carries datagrams over one VLESS stream. writePacket frames each datagram with appendDatagram
 * and puts any unsent request header in front of it. readPacket sends that header itself when no
 * write has gone out yet, skips the server's response header once, then parses datagrams out of
 * in_. in_ and inPos_ keep received bytes between calls. send makes concurrent writers take turns
 * through writing_ and the writeDone_ timer.
 */
#include "engine/outbound/vless/vless_packet_conn.h"

#include <cstring>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::engine::vless {
namespace {

// in_ grows by this much before each readSome and is then cut back to what actually arrived.
constexpr size_t kReadChunk = 16 * 1024;

}  // namespace

// An empty header sets responseRead_ from the start, because the stream below then strips the
// response header itself.
VlessPacketConn::VlessPacketConn(asio::any_io_executor executor, std::unique_ptr<Conn> inner,
                                 std::vector<std::byte> header, Framing framing,
                                 Destination target)
    : inner_(std::move(inner)),
      header_(std::move(header)),
      framing_(framing),
      target_(std::move(target)),
      responseRead_(header_.empty()),
      writeDone_(std::move(executor)) {}

// Writers take turns: a reader may send the header while a writer sends a datagram.
asio::awaitable<Status> VlessPacketConn::send(std::vector<std::byte>& bytes) {
  // The timer never expires, so only the cancel after a write ends the wait. The loop checks
  // writing_ again because one cancel wakes every waiter.
  while (writing_) {
    std::error_code ec;
    writeDone_.expires_at(asio::steady_timer::time_point::max());
    co_await writeDone_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  writing_ = true;
  Status s = co_await inner_->writeAll(bytes);
  writing_ = false;
  writeDone_.cancel();
  co_return s;
}

asio::awaitable<Status> VlessPacketConn::writePacket(std::span<const std::byte> data,
                                                     const Destination& to) {
  if (data.empty()) co_return Status{};
  if (framing_ == Framing::plain && (to.host != target_.host || to.port != target_.port))
    co_return Error{"vless: this UDP session only reaches " + target_.host + ":" +
                    std::to_string(target_.port)};
  // Moving the header into this datagram's bytes means it leaves exactly once; clear puts the
  // moved-from header_ into a known empty state.
  std::vector<std::byte> bytes = std::move(header_);
  header_.clear();
  // Only the frame that opens the XUDP session is marked New. xudpOpened_ is set after
  // appendDatagram succeeds, so a refused datagram leaves the next one as the opener.
  bool first = framing_ == Framing::xudp && !xudpOpened_;
  if (auto s = appendDatagram(bytes, framing_, data, to, first); !s) co_return s;
  xudpOpened_ = xudpOpened_ || first;
  co_return co_await send(bytes);
}

asio::awaitable<Result<PacketConn::Packet>> VlessPacketConn::readPacket(std::span<std::byte> buf) {
  // A reader that starts before any write must send the header itself, or the server never
  // answers.
  if (!header_.empty()) {
    std::vector<std::byte> header = std::move(header_);
    header_.clear();
    if (auto s = co_await send(header); !s) co_return s.error();
  }
  for (;;) {
    auto view = std::span<const std::byte>(in_).subspan(inPos_);
    if (!responseRead_) {
      auto size = responseHeaderSize(view);
      if (!size) co_return size.error();
      // A size of 0 means the response header is still incomplete, so control falls through to
      // read more.
      if (*size > 0) {
        inPos_ += *size;
        responseRead_ = true;
        continue;
      }
    } else {
      auto d = parseDatagram(view, framing_);
      if (!d) co_return d.error();
      if (d->consumed > 0) {
        inPos_ += d->consumed;
        if (d->end) co_return Error{"vless: server ended the UDP session"};
        if (!d->carriesData) continue;
        if (d->size > buf.size()) continue;  // does not fit: dropped, as a socket would truncate
        std::memcpy(buf.data(), view.data() + d->offset, d->size);
        co_return Packet{d->size, d->from.value_or(target_)};
      }
    }
    // Keep the unparsed tail at the front, then read more behind it.
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(inPos_));
    inPos_ = 0;
    size_t had = in_.size();
    in_.resize(had + kReadChunk);
    auto n = co_await inner_->readSome(std::span(in_).subspan(had));
    if (!n) co_return wrap("vless: read", n.error());
    // The buffer is cut back to the bytes that arrived. A read of 0 bytes is end of stream.
    in_.resize(had + *n);
    if (*n == 0)
      co_return Error{responseRead_ ? "vless: server closed the UDP session"
                                    : "vless: server closed the connection before its response"};
  }
}

void VlessPacketConn::close() {
  inner_->close();
  writeDone_.cancel();
}

}  // namespace corvane::engine::vless
