// The server side of WebSocket (RFC 6455) as the control interface needs it:
// the handshake's accept value, unmasked frames out, masked frames in, with
// a bound on what a client may send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::engine::control {

enum class WsOpcode : uint8_t {
  continuation = 0,
  text = 1,
  binary = 2,
  close = 8,
  ping = 9,
  pong = 10,
};

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string wsAcceptKey(std::string_view key);

// One final, unmasked frame.
std::string wsEncodeFrame(WsOpcode opcode, std::string_view payload);
// A close frame carrying a status code and reason.
std::string wsCloseFrame(uint16_t code, std::string_view reason);

struct WsDecoded {
  enum class State { frame, needMore, fault } state = State::needMore;
  WsOpcode opcode = WsOpcode::text;
  bool fin = true;
  std::string payload;  // unmasked
  size_t used = 0;      // bytes of the input the frame took
  uint16_t closeCode = 0;  // with fault: 1002 (protocol) or 1009 (too big)
  std::string reason;      // with fault
};

// Decodes the client frame at the front of bytes. A client's frames must be
// masked; control frames carry at most 125 bytes, others at most maxPayload.
WsDecoded wsDecodeFrame(std::span<const uint8_t> bytes, size_t maxPayload);

}  // namespace corvane::engine::control
