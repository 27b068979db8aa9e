// The vision flow's pure parts: watching the proxied bytes for an inner TLS
// handshake, framing the first writes as padded blocks, and taking the
// server's blocks apart. What each rule is for is what the server expects;
// vision_conn.h drives them over a connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "engine/outbound/vless/vless_wire.h"

namespace corvane::engine::vless {

// What both directions together have learned of the inner traffic.
struct VisionTraffic {
  int filterBudget = 8;             // buffers (both directions) still inspected
  bool isTls = false;               // a TLS handshake record was seen
  bool isTls12OrAbove = false;      // a ServerHello of version 1.2 or 1.3 was seen
  bool enableDirect = false;        // inner TLS 1.3 with a suite that may leave the outer TLS
  uint16_t cipher = 0;              // the ServerHello's cipher suite
  size_t remainingServerHello = 0;  // ServerHello bytes not yet inspected
};

// Inspects one buffer of proxied plaintext, either direction, while the budget lasts.
void visionFilter(VisionTraffic& traffic, std::span<const std::byte> buf);

// True when buf is one or more whole TLS application-data records and nothing else.
bool onlyApplicationData(std::span<const std::byte> buf);

enum class VisionCommand : uint8_t { padContinue = 0, padEnd = 1, padDirect = 2 };

// Block header: command, content length, padding length; the user id goes first once.
inline constexpr size_t kVisionBlockHeader = 5;
// No block, headers included, exceeds what the server reads at once.
inline constexpr size_t kVisionBlockMax = 8192;

// Padding for a block of content bytes: long padding lifts short blocks to
// 900..1399 bytes, else 0..255 bytes; never past the block limit. r is random.
size_t visionPaddingLength(size_t content, bool longPadding, uint32_t r);

// Cuts buf into pieces that fit a block: at the last application-data record
// start within a block when there is one, else in the middle.
std::vector<std::span<const std::byte>> visionSplit(std::span<const std::byte> buf);

// Appends one block, prefixed with id when given; the padding is zeros.
void appendVisionBlock(std::vector<std::byte>& out, const UserId* id, VisionCommand command,
                       std::span<const std::byte> content, size_t padding);

// Takes the server's byte stream apart: blocks while it pads, then the rest as is.
class VisionUnpadder {
 public:
  enum class Phase {
    probing,  // waiting to see whether the stream starts with the user id
    padded,   // inside blocks
    plain,    // blocks are over (end command, or the server does not pad)
    direct,   // blocks ended with direct: later bytes bypass the outer TLS
  };

  explicit VisionUnpadder(const UserId& id) : id_(id) {}

  // Appends to out the content that in carries; bytes after the last block
  // are content too. Fails on a command no server sends.
  Status feed(std::span<const std::byte> in, std::vector<std::byte>& out);
  Phase phase() const { return phase_; }

 private:
  UserId id_;
  Phase phase_ = Phase::probing;
  std::array<std::byte, 16> held_{};  // id or block header bytes seen so far
  size_t heldSize_ = 0;
  VisionCommand command_ = VisionCommand::padContinue;
  size_t content_ = 0;  // content bytes of the current block still to come
  size_t padding_ = 0;  // padding bytes of the current block still to come
  bool inBlock_ = false;
};

}  // namespace corvane::engine::vless
