/*
 * Implements the server side of the control interface's WebSocket framing. It computes the
 * handshake accept value from a client key using SHA-1 and base64. Outgoing frames are written
 * unmasked and final, with the shortest length form. Incoming masked client frames are decoded one
 * at a time from the front of a buffer. The decoder consumes nothing until a whole frame is
 * present; on a fault it reports a close code a caller can pass to wsCloseFrame, and on success
 * `used` tells how far to advance before the next frame.
 */
#include "engine/control/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace corvane::engine::control {
namespace {

// The GUID every server appends to the client's key.
constexpr std::string_view kHandshakeGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Opcodes 0 to 2 are data frames and 8 to 10 control frames; 3 to 7 and 11 to 15 are refused.
bool knownOpcode(uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

WsDecoded fault(uint16_t code, std::string reason) {
  WsDecoded d;
  d.state = WsDecoded::State::fault;
  d.closeCode = code;
  d.reason = std::move(reason);
  return d;
}

}  // namespace

std::string wsAcceptKey(std::string_view key) {
  std::string text = std::string(key) + std::string(kHandshakeGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The buffer is sized for base64 of the 20-byte digest: 4 * ((20 + 2) / 3) = 28 characters. It
  // is then trimmed to the length EVP_EncodeBlock reports.
  std::string out(4 * ((SHA_DIGEST_LENGTH + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, SHA_DIGEST_LENGTH);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string wsEncodeFrame(WsOpcode opcode, std::string_view payload) {
  std::string out;
  // The 0x80 sets FIN. No mask bit is set in the second byte, since server frames go unmasked.
  out.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(opcode)));
  size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(126);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  out.append(payload);
  return out;
}

std::string wsCloseFrame(uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  // Two code bytes plus at most 123 reason bytes keep the payload at 125, the most a control frame
  // may carry.
  payload.append(reason.substr(0, 123));
  return wsEncodeFrame(WsOpcode::close, payload);
}

WsDecoded wsDecodeFrame(std::span<const uint8_t> b, size_t maxPayload) {
  // Fewer than two bytes yields the default result, needMore with used 0.
  if (b.size() < 2) return {};
  bool fin = (b[0] & 0x80) != 0;
  uint8_t op = b[0] & 0x0f;
  // The mask 0x70 covers the three reserved bits.
  if ((b[0] & 0x70) != 0) return fault(1002, "reserved bits set");
  if (!knownOpcode(op)) return fault(1002, "unknown opcode");
  if ((b[1] & 0x80) == 0) return fault(1002, "client frame not masked");
  uint64_t len = b[1] & 0x7f;
  size_t at = 2;
  if (len == 126) {
    if (b.size() < 4) return {};
    len = (uint64_t{b[2]} << 8) | b[3];
    at = 4;
  } else if (len == 127) {
    if (b.size() < 10) return {};
    len = 0;
    for (size_t i = 2; i < 10; i++) len = (len << 8) | b[i];
    at = 10;
  }
  bool control = op >= 8;
  // This is checked before the size bound, so an oversized ping faults with 1002, not 1009.
  if (control && (len > 125 || !fin)) return fault(1002, "bad control frame");
  // The bound is checked before waiting for the payload. A huge declared length therefore faults
  // at once, and at + 4 + len on the next line stays small.
  if (len > maxPayload) return fault(1009, "frame too big");
  // A missing mask or payload byte means needMore, and nothing is consumed.
  if (b.size() < at + 4 + len) return {};
  const uint8_t* mask = &b[at];
  at += 4;
  WsDecoded d;
  d.state = WsDecoded::State::frame;
  d.opcode = static_cast<WsOpcode>(op);
  d.fin = fin;
  d.payload.resize(len);
  for (size_t i = 0; i < len; i++) d.payload[i] = static_cast<char>(b[at + i] ^ mask[i % 4]);
  d.used = at + len;
  return d;
}

}  // namespace corvane::engine::control
