// What a local client sends the control interface: request heads, log
// levels and WebSocket frames. No input may crash the readers, a frame never claims
// more bytes than it was given, and its payload stays within the limit.
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/control/http_message.h"
#include "engine/control/log_levels.h"
#include "engine/control/websocket.h"

using namespace corvane::engine::control;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = parseRequestHead(text)) {
    (void)request->header("authorization");
    (void)request->headerHas("connection", "upgrade");
  }
  (void)parseStreamLevel(text);
  (void)streamLine(text);
  constexpr size_t kMaxPayload = 4096;
  std::span<const uint8_t> bytes(data, size);
  while (!bytes.empty()) {
    WsDecoded d = wsDecodeFrame(bytes, kMaxPayload);
    if (d.state != WsDecoded::State::frame) break;
    if (d.used == 0 || d.used > bytes.size() || d.payload.size() > kMaxPayload) __builtin_trap();
    bytes = bytes.subspan(d.used);
  }
  return 0;
}
