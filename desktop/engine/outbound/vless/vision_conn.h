// A VLESS stream with the vision flow, over the outer TLS connection. It
// sends the request header with the first padded block, strips the response
// header, pads its writes and unpads the server's until the inner traffic is
// known, and then, for inner TLS 1.3, lets each direction leave the outer
// TLS: the inner records travel as they are.
#pragma once

#include <functional>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "engine/outbound/outbound.h"
#include "engine/outbound/vless/vision_padding.h"

namespace corvane::engine::vless {

// How the outer TLS stops framing one direction (direct copy).
struct DirectCopy {
  std::function<void()> detachWrite;  // later writes reach the socket unencrypted
  std::function<void()> detachRead;   // later reads return the plaintext and raw bytes
                                      // already read, then the socket's bytes
};

class VisionConn : public Conn {
 public:
  // header is the request header with the vision flow in its addons.
  VisionConn(asio::any_io_executor executor, std::unique_ptr<Conn> outer, DirectCopy direct,
             const UserId& id, std::vector<std::byte> header);

  asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) override;
  asio::awaitable<Status> writeAll(std::span<const std::byte> data) override;
  asio::awaitable<Status> shutdownWrite() override;
  void close() override;

 private:
  // One writer at a time: the reader may send the header while data is written.
  asio::awaitable<void> lockWrites();
  void unlockWrites();
  // Pads data into blocks (all of it, or up to the block that ends padding)
  // and sends them, with the header when it has not left yet.
  asio::awaitable<Status> writePadded(std::span<const std::byte> data);
  // Sends the header with an empty block, unless it has left already.
  asio::awaitable<Status> sendHeaderAlone();
  // The same once nothing was written for a while.
  asio::awaitable<Status> sendHeaderIdle();
  // Reads from the outer conn until the response header is complete and
  // some content (or the end) is at hand.
  asio::awaitable<Result<bool>> fill();

  std::unique_ptr<Conn> outer_;
  DirectCopy direct_;
  UserId id_;
  std::vector<std::byte> header_;  // empty once sent
  VisionTraffic traffic_;
  bool idWritten_ = false;          // the first block carries the id
  bool writePadding_ = true;        // blocks still frame our writes
  bool writing_ = false;
  asio::steady_timer writeDone_;
  asio::steady_timer firstWrite_;   // fires when the idle wait before the header ends

  VisionUnpadder unpadder_;
  std::vector<std::byte> response_;  // response header bytes so far
  bool responseRead_ = false;
  bool readDetached_ = false;
  std::vector<std::byte> pending_;   // content ready for the reader
  size_t pendingPos_ = 0;
  std::vector<std::byte> scratch_;
};

}  // namespace corvane::engine::vless
