#include "engine/outbound/vless/vision_padding.h"

#include <algorithm>

namespace corvane::engine::vless {
namespace {

uint8_t at(std::span<const std::byte> b, size_t i) { return std::to_integer<uint8_t>(b[i]); }
uint16_t be16(std::span<const std::byte> b, size_t i) {
  return static_cast<uint16_t>(at(b, i) << 8 | at(b, i + 1));
}

bool startsRecord(std::span<const std::byte> b, size_t i, uint8_t type) {
  return i + 3 <= b.size() && at(b, i) == type && at(b, i + 1) == 0x03 && at(b, i + 2) == 0x03;
}

// Content of the largest block: the limit less the id and the block header.
constexpr size_t kMaxContent = kVisionBlockMax - 16 - kVisionBlockHeader;

}  // namespace

void visionFilter(VisionTraffic& t, std::span<const std::byte> b) {
  if (t.filterBudget <= 0 || b.empty()) return;
  t.filterBudget--;
  const size_t n = b.size();
  // The server looks for the same two handshake starts: a ClientHello marks
  // the traffic as TLS, a 1.2-style ServerHello record says which TLS.
  if (n >= 6 && at(b, 0) == 0x16 && at(b, 1) == 0x03 && at(b, 5) == 0x01) {
    t.isTls = true;
  } else if (n >= 6 && startsRecord(b, 0, 0x16) && at(b, 5) == 0x02) {
    t.isTls = t.isTls12OrAbove = true;
    t.remainingServerHello = size_t{be16(b, 3)} + 5;
    // Record and handshake headers, version and random put the session id length at 43.
    if (n >= 79) {
      size_t sid = at(b, 43);
      if (44 + sid + 2 <= n) t.cipher = be16(b, 44 + sid);
    }
  }
  if (t.remainingServerHello == 0) return;
  size_t look = std::min(t.remainingServerHello, n);
  static constexpr std::byte kTls13[] = {std::byte{0x00}, std::byte{0x2b}, std::byte{0x00},
                                         std::byte{0x02}, std::byte{0x03}, std::byte{0x04}};
  auto window = b.first(look);
  if (std::search(window.begin(), window.end(), std::begin(kTls13), std::end(kTls13)) !=
      window.end()) {
    // Direct copy only for the suites the server also lets through: TLS 1.3's
    // without CCM_8.
    t.enableDirect = t.cipher >= 0x1301 && t.cipher <= 0x1304;
    t.remainingServerHello = 0;
    t.filterBudget = 0;
    return;
  }
  t.remainingServerHello -= look;
  if (t.remainingServerHello == 0) t.filterBudget = 0;  // TLS 1.2: nothing more to learn
}

bool onlyApplicationData(std::span<const std::byte> b) {
  size_t i = 0;
  while (i < b.size()) {
    if (b.size() - i < 5 || !startsRecord(b, i, 0x17)) return false;
    size_t len = be16(b, i + 3);
    if (b.size() - i - 5 < len) return false;
    i += 5 + len;
  }
  return !b.empty();
}

size_t visionPaddingLength(size_t content, bool longPadding, uint32_t r) {
  // The server reads any P; these ranges are what a peer's traffic looks like.
  size_t p = content < 900 && longPadding ? r % 500 + 900 - content : r % 256;
  size_t room = content < kMaxContent ? kMaxContent - content : 0;
  return std::min(p, room);
}

std::vector<std::span<const std::byte>> visionSplit(std::span<const std::byte> b) {
  std::vector<std::span<const std::byte>> pieces;
  // The server reads blocks into 8 KiB buffers, so no block may exceed that.
  while (b.size() >= kMaxContent) {
    size_t cut = 4096;
    for (size_t i = kMaxContent - 1; i > 21; i--) {
      if (startsRecord(b, i, 0x17)) {
        cut = i;
        break;
      }
    }
    pieces.push_back(b.first(cut));
    b = b.subspan(cut);
  }
  if (!b.empty()) pieces.push_back(b);
  return pieces;
}

void appendVisionBlock(std::vector<std::byte>& out, const UserId* id, VisionCommand command,
                       std::span<const std::byte> content, size_t padding) {
  if (id)
    for (uint8_t v : *id) out.push_back(std::byte{v});
  out.push_back(std::byte{static_cast<uint8_t>(command)});
  out.push_back(std::byte(content.size() >> 8));
  out.push_back(std::byte(content.size() & 0xff));
  out.push_back(std::byte(padding >> 8));
  out.push_back(std::byte(padding & 0xff));
  out.insert(out.end(), content.begin(), content.end());
  out.insert(out.end(), padding, std::byte{0});
}

Status VisionUnpadder::feed(std::span<const std::byte> in, std::vector<std::byte>& out) {
  size_t i = 0;
  while (i < in.size()) {
    if (phase_ == Phase::plain || phase_ == Phase::direct) {
      out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(i), in.end());
      return {};
    }
    if (phase_ == Phase::probing) {
      // A padding server starts its first block with our id; any other start
      // means it does not pad, and what it sent is plain content.
      while (i < in.size() && heldSize_ < id_.size() &&
             std::to_integer<uint8_t>(in[i]) == id_[heldSize_])
        held_[heldSize_++] = in[i++];
      if (heldSize_ == id_.size()) {
        phase_ = Phase::padded;
        heldSize_ = 0;
      } else if (i < in.size()) {
        phase_ = Phase::plain;
        out.insert(out.end(), held_.begin(), held_.begin() + static_cast<ptrdiff_t>(heldSize_));
        heldSize_ = 0;
      }
      continue;
    }
    if (!inBlock_) {
      while (i < in.size() && heldSize_ < kVisionBlockHeader) held_[heldSize_++] = in[i++];
      if (heldSize_ < kVisionBlockHeader) return {};
      auto header = std::span<const std::byte>(held_).first(kVisionBlockHeader);
      uint8_t command = at(header, 0);
      if (command > 2) return Error{"vision: unknown block command " + std::to_string(command)};
      command_ = static_cast<VisionCommand>(command);
      content_ = be16(header, 1);
      padding_ = be16(header, 3);
      heldSize_ = 0;
      inBlock_ = true;
    } else if (content_ > 0) {
      size_t take = std::min(content_, in.size() - i);
      out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(i),
                 in.begin() + static_cast<ptrdiff_t>(i + take));
      i += take;
      content_ -= take;
    } else {
      size_t skip = std::min(padding_, in.size() - i);
      i += skip;
      padding_ -= skip;
    }
    if (inBlock_ && content_ == 0 && padding_ == 0) {
      inBlock_ = false;
      // After its end block the server writes plain bytes; after a direct
      // block it writes outside the outer TLS.
      if (command_ == VisionCommand::padEnd) phase_ = Phase::plain;
      if (command_ == VisionCommand::padDirect) phase_ = Phase::direct;
    }
  }
  return {};
}

}  // namespace corvane::engine::vless
