#include "engine/outbound/vless/vision_conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::engine::vless {
namespace {

// One outer TLS record's worth of plaintext.
constexpr size_t kReadChunk = 16 * 1024;
// How long the header waits for a first payload to travel with; then it
// leaves with an empty padded block, as other clients' headers do.
constexpr std::chrono::milliseconds kIdleHeader{500};

uint32_t random32() {
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return r;
}

}  // namespace

VisionConn::VisionConn(asio::any_io_executor executor, std::unique_ptr<Conn> outer,
                       DirectCopy direct, const UserId& id, std::vector<std::byte> header)
    : outer_(std::move(outer)),
      direct_(std::move(direct)),
      id_(id),
      header_(std::move(header)),
      writeDone_(executor),
      firstWrite_(executor),
      unpadder_(id) {}

asio::awaitable<void> VisionConn::lockWrites() {
  while (writing_) {
    std::error_code ec;
    writeDone_.expires_at(asio::steady_timer::time_point::max());
    co_await writeDone_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  writing_ = true;
}

void VisionConn::unlockWrites() {
  writing_ = false;
  writeDone_.cancel();
}

asio::awaitable<Status> VisionConn::writePadded(std::span<const std::byte> data) {
  std::vector<std::byte> out = std::move(header_);
  header_.clear();
  auto pieces = visionSplit(data);
  bool appData = onlyApplicationData(data);
  VisionCommand command = VisionCommand::padContinue;
  size_t done = 0;
  for (size_t k = 0; k < pieces.size(); k++) {
    visionFilter(traffic_, pieces[k]);
    bool last = k + 1 == pieces.size();
    if (traffic_.isTls && appData) {
      // Only between whole inner records may the server stop unpadding; it
      // leaves the outer TLS when told to and the inner TLS 1.3 allows it.
      if (last)
        command = traffic_.enableDirect ? VisionCommand::padDirect : VisionCommand::padEnd;
    } else if (!traffic_.isTls12OrAbove && traffic_.filterBudget <= 1) {
      // The server stops looking one buffer before its budget runs out; end
      // padding here too, or it would read our next blocks as plain data.
      command = VisionCommand::padEnd;
    }
    // The first block the server reads starts with the user id.
    appendVisionBlock(out, idWritten_ ? nullptr : &id_, command, pieces[k],
                      visionPaddingLength(pieces[k].size(), traffic_.isTls, random32()));
    idWritten_ = true;
    done += pieces[k].size();
    if (command != VisionCommand::padContinue) break;
  }
  if (command != VisionCommand::padContinue) {
    writePadding_ = false;
    out.insert(out.end(), data.begin() + static_cast<ptrdiff_t>(done), data.end());
  }
  Status s = co_await outer_->writeAll(out);
  // The direct block is the last the outer TLS carries this way.
  if (s && command == VisionCommand::padDirect) direct_.detachWrite();
  co_return s;
}

asio::awaitable<Status> VisionConn::writeAll(std::span<const std::byte> data) {
  if (data.empty()) co_return Status{};
  firstWrite_.cancel();
  co_await lockWrites();
  // Two statements, not ?: between two co_awaits: GCC 12 destroys the chosen
  // branch's result twice, so a failed write's error was freed twice.
  Status s;
  if (writePadding_) s = co_await writePadded(data);
  else s = co_await outer_->writeAll(data);
  unlockWrites();
  co_return s;
}

asio::awaitable<Status> VisionConn::sendHeaderAlone() {
  co_await lockWrites();
  Status s;
  if (!header_.empty()) {
    std::vector<std::byte> out = std::move(header_);
    header_.clear();
    // An empty block with long padding hides how long the header is.
    appendVisionBlock(out, &id_, VisionCommand::padContinue, {},
                      visionPaddingLength(0, true, random32()));
    idWritten_ = true;
    s = co_await outer_->writeAll(out);
  }
  unlockWrites();
  co_return s;
}

asio::awaitable<Status> VisionConn::sendHeaderIdle() {
  if (header_.empty() || writing_) co_return Status{};
  std::error_code ec;
  firstWrite_.expires_after(kIdleHeader);
  co_await firstWrite_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return co_await sendHeaderAlone();
}

asio::awaitable<Result<bool>> VisionConn::fill() {
  scratch_.resize(kReadChunk);
  auto n = co_await outer_->readSome(scratch_);
  if (!n) co_return wrap("vless: read", n.error());
  if (*n == 0) {
    if (!responseRead_) co_return Error{"vless: server closed the connection before its response"};
    co_return false;
  }
  auto in = std::span<const std::byte>(scratch_).first(*n);
  while (!responseRead_ && !in.empty()) {
    response_.push_back(in.front());
    in = in.subspan(1);
    auto size = responseHeaderSize(response_);
    if (!size) co_return size.error();
    responseRead_ = *size == response_.size();
  }
  pending_.clear();
  pendingPos_ = 0;
  if (auto s = unpadder_.feed(in, pending_); !s) co_return s.error();
  visionFilter(traffic_, pending_);
  if (unpadder_.phase() == VisionUnpadder::Phase::direct && !readDetached_) {
    direct_.detachRead();
    readDetached_ = true;
  }
  co_return true;
}

asio::awaitable<Result<size_t>> VisionConn::readSome(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  if (auto s = co_await sendHeaderIdle(); !s) co_return s.error();
  for (;;) {
    if (pendingPos_ < pending_.size()) {
      size_t n = std::min(buf.size(), pending_.size() - pendingPos_);
      std::memcpy(buf.data(), pending_.data() + pendingPos_, n);
      pendingPos_ += n;
      co_return n;
    }
    auto phase = unpadder_.phase();
    if (responseRead_ &&
        (phase == VisionUnpadder::Phase::plain || phase == VisionUnpadder::Phase::direct)) {
      scratch_ = {};
      auto n = co_await outer_->readSome(buf);
      if (n && *n > 0) visionFilter(traffic_, buf.first(*n));
      co_return n;
    }
    auto more = co_await fill();
    if (!more) co_return more.error();
    if (!*more) co_return size_t{0};
  }
}

asio::awaitable<Status> VisionConn::shutdownWrite() {
  firstWrite_.cancel();
  if (auto s = co_await sendHeaderAlone(); !s) co_return s;
  co_return co_await outer_->shutdownWrite();
}

void VisionConn::close() {
  outer_->close();
  firstWrite_.cancel();
  writeDone_.cancel();
}

}  // namespace corvane::engine::vless
