// The control interface's parsers on hostile bytes: request heads and
// WebSocket frames as a client may send them; the log stream's levels.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "engine/control/http_message.h"
#include "engine/control/log_levels.h"
#include "engine/control/websocket.h"

namespace corvane::engine::control {
namespace {

// One well-formed head exercises percent-decoding in both path and query, a query key with no
// value, and header token lookup. Each refused head then must fail with exactly the listed error
// text.
TEST(ControlHttp, ParsesTargetsAndRefusesMalformedHeads) {
  auto r = parseRequestHead(
      "GET /proxies/a%20b/delay?url=http%3A%2F%2Fx%2F&timeout=50&x HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nConnection: keep-alive, Upgrade\r\n\r\n");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->segments, (std::vector<std::string>{"proxies", "a b", "delay"}));
  EXPECT_EQ(r->query.at("url"), "http://x/");
  EXPECT_EQ(r->query.at("timeout"), "50");
  EXPECT_EQ(r->query.at("x"), "");
  // The header holds "keep-alive, Upgrade", so the lookup has to find a token inside a comma list
  // and ignore the case of both name and token.
  EXPECT_TRUE(r->headerHas("connection", "upgrade"));
  EXPECT_FALSE(r->http10);

  // Each head breaks one rule: no version at all, a version the parser does not take, a target
  // without a leading slash, a non-hex escape in the path, a truncated escape in the query, a
  // header with no colon, and a character not allowed in a method.
  const std::pair<const char*, const char*> refused[] = {
      {"GET /\r\n\r\n", "bad request line"},
      {"GET / HTTP/2\r\n\r\n", "unsupported HTTP version"},
      {"GET x HTTP/1.1\r\n\r\n", "bad request target"},
      {"GET /%zz HTTP/1.1\r\n\r\n", "bad escape in path"},
      {"GET /?a=%4 HTTP/1.1\r\n\r\n", "bad escape in query"},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", "bad header line"},
      {"G(T / HTTP/1.1\r\n\r\n", "bad method"},
  };
  // The error text is compared exactly, so rewording a message in the parser breaks this test.
  for (const auto& [head, error] : refused) {
    auto bad = parseRequestHead(head);
    ASSERT_FALSE(bad) << head;
    EXPECT_EQ(bad.error().text, error) << head;
  }
}

// Builds a client frame with the given first byte, the mask bit set, and the fixed mask 1,2,3,4.
// Payloads of 126 bytes or more use the two-byte length form, which covers the 126- and 300-byte
// payloads used here.
std::vector<uint8_t> masked(uint8_t first, std::string_view payload) {
  std::vector<uint8_t> f = {first};
  const uint8_t mask[4] = {1, 2, 3, 4};
  if (payload.size() < 126) {
    f.push_back(static_cast<uint8_t>(0x80 | payload.size()));
  } else {
    f.push_back(0x80 | 126);
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size() & 0xff));
  }
  f.insert(f.end(), mask, mask + 4);
  // Each byte is XORed with the mask byte at i % 4: 'h' with 1, 'i' with 2, and the fifth byte
  // with 1 again.
  for (size_t i = 0; i < payload.size(); i++) f.push_back(static_cast<uint8_t>(payload[i]) ^ mask[i % 4]);
  return f;
}

TEST(ControlWebSocket, DecodesMaskedFramesAndRefusesWhatRfc6455Forbids) {
  // The handshake example of RFC 6455, section 1.3.
  EXPECT_EQ(wsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  // 0x89 is the FIN bit 0x80 plus opcode 9, ping.
  auto ping = masked(0x89, "hi");
  auto d = wsDecodeFrame(ping, 4096);
  ASSERT_EQ(d.state, WsDecoded::State::frame);
  EXPECT_EQ(d.opcode, WsOpcode::ping);
  EXPECT_EQ(d.payload, "hi");
  // The frame takes 2 header bytes, 4 mask bytes and 2 payload bytes, so used must be 8, the whole
  // input.
  EXPECT_EQ(d.used, ping.size());
  // Without its last payload byte the frame is incomplete. The decoder must then wait for more
  // bytes rather than fault or return a short payload.
  EXPECT_EQ(wsDecodeFrame(std::span(ping).first(ping.size() - 1), 4096).state,
            WsDecoded::State::needMore);

  // At 300 bytes, over 125, both the helper and the decoder take the 16-bit length path.
  std::string big(300, 'x');
  auto text = masked(0x81, big);
  EXPECT_EQ(wsDecodeFrame(text, 4096).payload, big);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t code;
  };
  // The cases break these rules in turn: the second byte lacks the mask bit 0x80; 0xc1 sets 0x40,
  // a reserved bit; opcode 3 is unknown; 0x09 is a ping without FIN; 126 bytes exceed the 125
  // allowed for control frames; and the 300-byte text frame is too long for the bound.
  std::vector<Case> faults = {
      {"unmasked", {0x81, 0x01, 'a'}, 1002},
      {"reserved bit", masked(0xc1, "a"), 1002},
      {"unknown opcode", masked(0x83, "a"), 1002},
      {"fragmented control", masked(0x09, "a"), 1002},
      {"control too long", masked(0x89, std::string(126, 'x')), 1002},
      {"over the bound", text, 1009},
      // A 64-bit length far beyond memory is refused before anything is kept.
      {"huge length", {0x82, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 1009},
  };
  for (const auto& c : faults) {
    // Only "over the bound" runs with a limit of 100, which its 300-byte frame exceeds; every
    // other case gets 4096, so it fails on its own rule.
    auto f = wsDecodeFrame(c.bytes, c.name == std::string("over the bound") ? 100 : 4096);
    EXPECT_EQ(f.state, WsDecoded::State::fault) << c.name;
    EXPECT_EQ(f.closeCode, c.code) << c.name;
  }

  // 70000 exceeds 0xffff, so the encoder must use the 127 marker and an 8-byte length. That gives
  // 1 + 1 + 8 = 10 header bytes. Byte 1 is exactly 127 because server frames carry no mask bit.
  std::string frame = wsEncodeFrame(WsOpcode::text, std::string(70000, 'y'));
  EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0x81);
  EXPECT_EQ(static_cast<uint8_t>(frame[1]), 127);
  EXPECT_EQ(frame.size(), 70000u + 10);
}

TEST(ControlLogLevels, LinesAndQueriesMapOntoTheDashboardsLevels) {
  // TRACE folds into debug, while FATAL and PANIC fold into error. A level is taken only as an
  // exact uppercase word followed by a space. "WARNING x", a lone "ERROR", lowercase "warn" and
  // the empty line all stay info, with their text untouched.
  const std::tuple<const char*, StreamLevel, const char*> lines[] = {
      {"TRACE x", StreamLevel::debug, "x"},
      {"DEBUG x", StreamLevel::debug, "x"},
      {"INFO 12:00:00.000 x", StreamLevel::info, "12:00:00.000 x"},
      {"WARN x", StreamLevel::warning, "x"},
      {"ERROR x", StreamLevel::error, "x"},
      {"FATAL x", StreamLevel::error, "x"},
      {"PANIC x", StreamLevel::error, "x"},
      {"WARNING x", StreamLevel::info, "WARNING x"},
      {"ERROR", StreamLevel::info, "ERROR"},
      {"warn x", StreamLevel::info, "warn x"},
      {"", StreamLevel::info, ""},
  };
  for (const auto& [text, level, rest] : lines) {
    StreamLine line = streamLine(text);
    EXPECT_EQ(line.level, level) << text;
    EXPECT_EQ(line.text, rest) << text;
  }
  // Query names are lowercase only and include "warning" and "silent", which lines never produce.
  // Empty, uppercase or unknown names give no level.
  const std::pair<const char*, std::optional<StreamLevel>> queries[] = {
      {"trace", StreamLevel::debug},    {"debug", StreamLevel::debug},
      {"info", StreamLevel::info},      {"warn", StreamLevel::warning},
      {"warning", StreamLevel::warning}, {"error", StreamLevel::error},
      {"fatal", StreamLevel::error},    {"panic", StreamLevel::error},
      {"silent", StreamLevel::silent},  {"", std::nullopt},
      {"INFO", std::nullopt},           {"verbose", std::nullopt},
  };
  for (const auto& [text, level] : queries) EXPECT_EQ(parseStreamLevel(text), level) << text;
}

}  // namespace
}  // namespace corvane::engine::control
