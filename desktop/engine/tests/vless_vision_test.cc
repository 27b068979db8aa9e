// The vision flow: block bytes against fixtures, the inner-TLS detection on
// handshake records, the server's blocks taken apart whole and byte by byte,
// and a connection that pads, switches to direct copy and detaches the outer
// TLS in each direction at the right byte.
#include <gtest/gtest.h>

#include <deque>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/outbound/vless/vision_conn.h"
#include "engine/outbound/vless/vision_padding.h"

namespace corvane::engine::vless {
namespace {

using namespace std::string_view_literals;

const UserId kId = {0x57, 0x83, 0xa3, 0xe7, 0xe3, 0x73, 0x51, 0xcd,
                    0x86, 0x42, 0xc8, 0x37, 0x82, 0xb8, 0x07, 0xc5};
const std::string kIdHex = "5783a3e7e37351cd8642c83782b807c5";

// Spaces only group the bytes for reading and are dropped before parsing; each remaining pair of
// characters becomes one byte, so a trailing odd digit is ignored and an empty string gives no
// bytes.
std::vector<std::byte> unhex(std::string_view s) {
  std::vector<std::byte> out;
  std::string clean;
  for (char c : s)
    if (c != ' ') clean += c;
  for (size_t i = 0; i + 1 < clean.size(); i += 2)
    out.push_back(std::byte(std::stoi(clean.substr(i, 2), nullptr, 16)));
  return out;
}

// Lowercase, high nibble first, two characters per byte, so the results compare directly against
// the fixture strings.
std::string hex(std::span<const std::byte> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += digits[std::to_integer<int>(c) >> 4];
    s += digits[std::to_integer<int>(c) & 15];
  }
  return s;
}

// The string's own bytes with no terminator, for payloads and plain-text server replies.
std::vector<std::byte> text(std::string_view s) {
  auto b = std::as_bytes(std::span(s));
  return {b.begin(), b.end()};
}

// Joins the parts in the order given, so a whole scripted stream can be built from blocks and raw
// tails.
std::vector<std::byte> cat(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::byte> block(VisionCommand c, std::string_view content, size_t padding,
                             bool withId = false) {
  std::vector<std::byte> out;
  appendVisionBlock(out, withId ? &kId : nullptr, c, std::as_bytes(std::span(content)), padding);
  return out;
}

// A ServerHello record: session id of 32, the given suite, and the
// supported_versions extension for TLS 1.3 when asked.
std::vector<std::byte> serverHello(uint16_t suite, bool tls13) {
  // Keeps only the low byte, so a 16-bit length is written as (v >> 8, v) big-endian pairs.
  auto u8 = [](size_t v) { return static_cast<uint8_t>(v); };
  std::vector<uint8_t> ext = {0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20};
  // Fills the 32 bytes after the 8 listed ones, giving a 40-byte extension block.
  ext.resize(ext.size() + 32, 0x11);
  // Goes in front and adds 6 bytes, so the TLS 1.3 variant's extensions are 46 bytes.
  if (tls13) ext.insert(ext.begin(), {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  std::vector<uint8_t> body = {0x03, 0x03};
  body.resize(body.size() + 32, 0xaa);  // random
  body.push_back(32);
  body.resize(body.size() + 32, 0xbb);  // session id
  // Two suite bytes, a zero compression byte, then the extensions length, all big-endian.
  body.insert(body.end(), {u8(suite >> 8), u8(suite), 0x00, u8(ext.size() >> 8), u8(ext.size())});
  body.insert(body.end(), ext.begin(), ext.end());
  // The record length counts the 4-byte handshake header. For tls13 the body is 2+32+1+32+2+1+2+46
  // = 118, so the record length is 122 and the whole record is 127 bytes. Without tls13 the body
  // is 112 and the record 121 bytes.
  std::vector<uint8_t> record = {0x16, 0x03, 0x03, u8((body.size() + 4) >> 8), u8(body.size() + 4),
                                 0x02, 0x00, u8(body.size() >> 8), u8(body.size())};
  record.insert(record.end(), body.begin(), body.end());
  auto b = std::as_bytes(std::span(record));
  return {b.begin(), b.end()};
}

const auto kClientHello = unhex("1603010010 01 00000c 0303 0102030405060708090a0b");
const auto kAppData = unhex("1703030003 aabbcc 1703030001 dd");

TEST(VisionPadding, BlockBytes) {
  // The first block of the protocol notes: id, continue, no content, 1000 padding bytes.
  auto first = block(VisionCommand::padContinue, "", 1000, true);
  // The prefix is the id, command 00, content length 0000 and padding length 03e8, which is 1000.
  EXPECT_EQ(hex(std::span(first).first(21)), kIdHex + "00" "0000" "03e8");
  ASSERT_EQ(first.size(), 21u + 1000);
  // The padding bytes after the 21-byte prefix must all be zero.
  EXPECT_TRUE(std::all_of(first.begin() + 21, first.end(), [](std::byte b) { return b == std::byte{0}; }));
  EXPECT_EQ(hex(block(VisionCommand::padDirect, "hi", 1)), "02" "0002" "0001" "6869" "00");
}

// The cases bear out one rule. Below 900 content bytes with long padding, padding = r % 500 + 900
// - content (100, r 7 gives 807). Otherwise it is r % 256 (300 gives 44). Either way it is capped
// so that content + padding + 21 stays within 8192 (8170 allows 1, 8171 allows 0).
TEST(VisionPadding, PaddingLength) {
  struct Case {
    size_t content;
    bool longPadding;
    uint32_t r;
    size_t want;
  } cases[] = {
      {0, true, 0, 900},        // long padding lifts a block to at least 900
      {0, true, 499, 1399},     // ... and at most 1399
      {0, true, 500, 900},      // r is taken modulo 500
      {100, true, 7, 807},      // C + P = 907
      {899, true, 0, 1},
      {900, true, 1000, 1000 % 256},  // long padding only below 900 bytes
      {10, false, 300, 300 % 256},
      {8170, false, 255, 1},    // never past 8192 with id and block header
      {8171, false, 255, 0},
      {9000, false, 255, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(visionPaddingLength(c.content, c.longPadding, c.r), c.want)
        << c.content << " " << c.longPadding << " " << c.r;
}

TEST(VisionPadding, Split) {
  std::vector<std::byte> big(20000, std::byte{0x41});
  auto sizes = [](std::span<const std::byte> b) {
    std::vector<size_t> out;
    for (auto p : visionSplit(b)) out.push_back(p.size());
    return out;
  };
  // 8170 bytes plus the 21-byte block prefix is 8191, so the span leaves as one piece.
  EXPECT_EQ(sizes(std::span(big).first(8170)), (std::vector<size_t>{8170}));
  // No record start: halves of 4096 until what is left fits.
  EXPECT_EQ(sizes(big), (std::vector<size_t>{4096, 4096, 4096, 7712}));
  // At the last application-data record start a block can hold.
  big[5000] = std::byte{0x17}, big[5001] = std::byte{0x03}, big[5002] = std::byte{0x03};
  big[9000] = std::byte{0x17}, big[9001] = std::byte{0x03}, big[9002] = std::byte{0x03};
  // Starts lie at 5000 and 9000; 9000 is past what a block holds, so the first cut is at 5000. The
  // next start is 4000 further on, which gives 4000. The 11000 left has no start, so 4096 comes
  // off and 6904 fits.
  EXPECT_EQ(sizes(big), (std::vector<size_t>{5000, 4000, 4096, 6904}));
  // A record start within the first 22 bytes does not count.
  std::vector<std::byte> early(9000, std::byte{0});
  early[10] = std::byte{0x17}, early[11] = std::byte{0x03}, early[12] = std::byte{0x03};
  // The start at offset 10 is ignored, so 9000 splits like plain data: 4096, then 4904.
  EXPECT_EQ(sizes(early), (std::vector<size_t>{4096, 4904}));
}

TEST(VisionPadding, Detection) {
  // hello13 is 127 bytes and its extensions length sits at offsets 79 and 80. The cut at 80 in the
  // two-buffer case splits that field, so visionFilter must carry a partial record from one call
  // to the next.
  auto hello13 = serverHello(0x1301, true);
  auto hello13ccm8 = serverHello(0x1305, true);
  auto hello12 = serverHello(0xc02f, false);
  struct Case {
    std::string name;
    std::vector<std::vector<std::byte>> buffers;
    bool isTls, isTls12, direct;
    int budget;
    uint16_t cipher;
  } cases[] = {
      {"client hello", {kClientHello}, true, false, false, 7, 0},
      {"tls 1.3", {kClientHello, hello13}, true, true, true, 0, 0x1301},
      {"tls 1.3 with CCM_8", {hello13ccm8}, true, true, false, 0, 0x1305},
      {"tls 1.2", {hello12}, true, true, false, 0, 0xc02f},
      {"server hello across two buffers",
       {std::vector<std::byte>(hello13.begin(), hello13.begin() + 80),
        std::vector<std::byte>(hello13.begin() + 80, hello13.end())},
       true, true, true, 0, 0x1301},
      {"plain text", {text("GET / HTTP/1.1\r\n"), text("HTTP/1.1 200 OK\r\n")}, false, false, false, 6, 0},
      {"budget spent", std::vector<std::vector<std::byte>>(8, text("x")), false, false, false, 0, 0},
      {"hello after the budget", [&] {
         // Eight one-byte buffers use up the budget of 8, so the ClientHello pushed next is never
         // examined.
         auto v = std::vector<std::vector<std::byte>>(8, text("x"));
         v.push_back(kClientHello);
         return v;
       }(), false, false, false, 0, 0},
  };
  // Each case starts from a fresh VisionTraffic and feeds its buffers in order. The rows show a
  // budget of 8 that drops by one per buffer fed, and reaches 0 once a ServerHello settles the
  // version.
  for (const auto& c : cases) {
    VisionTraffic t;
    for (const auto& b : c.buffers) visionFilter(t, b);
    EXPECT_EQ(t.isTls, c.isTls) << c.name;
    EXPECT_EQ(t.isTls12OrAbove, c.isTls12) << c.name;
    EXPECT_EQ(t.enableDirect, c.direct) << c.name;
    EXPECT_EQ(t.filterBudget, c.budget) << c.name;
    EXPECT_EQ(t.cipher, c.cipher) << c.name;
  }
}

TEST(VisionPadding, OnlyApplicationData) {
  struct Case {
    std::string hex;
    bool want;
  } cases[] = {
      {"1703030003aabbcc", true},
      {"1703030003aabbcc1703030001dd", true},
      {"1703030003aabb", false},            // record cut short
      {"1703030003aabbcc17", false},        // a header cut short
      {"1403030001011703030001dd", false},  // change_cipher_spec first
      {"1603030001dd", false},
      {"", false},
  };
  // An empty span is false, so at least one whole record is needed.
  for (const auto& c : cases) EXPECT_EQ(onlyApplicationData(unhex(c.hex)), c.want) << c.hex;
}

// Each case runs once whole and once a byte at a time, and both runs must give the same output and
// phase. So the unpadder must keep a partial id, block header or content between feeds.
TEST(VisionPadding, Unpadding) {
  using Phase = VisionUnpadder::Phase;
  // Only the first 5 bytes feed the case where the id diverges; there the bytes held while
  // matching must come out as plain data, not be dropped.
  auto idBytes = unhex(kIdHex);
  struct Case {
    std::string name;
    std::vector<std::byte> stream;
    std::string want;
    Phase phase;
  } cases[] = {
      {"blocks then plain",
       cat({block(VisionCommand::padContinue, "hello", 3, true), block(VisionCommand::padContinue, "", 0),
            block(VisionCommand::padEnd, "abc", 2), text("tail")}),
       "helloabctail", Phase::plain},
      {"direct", cat({block(VisionCommand::padDirect, "x", 900, true), text("raw")}), "xraw",
       Phase::direct},
      {"still padding", cat({block(VisionCommand::padContinue, "ab", 5, true), unhex("00 0001")}), "ab",
       Phase::padded},
      {"server does not pad", text("HTTP/1.1 200 OK"), "HTTP/1.1 200 OK", Phase::plain},
      {"id prefix, then something else",
       cat({std::vector<std::byte>(idBytes.begin(), idBytes.begin() + 5), text("!")}),
       std::string(reinterpret_cast<const char*>(idBytes.data()), 5) + "!", Phase::plain},
      {"id alone", idBytes, "", Phase::padded},
  };
  for (const auto& c : cases) {
    for (bool byteWise : {false, true}) {
      // A fresh unpadder per run; state from the whole-stream pass must not leak into the
      // byte-wise pass.
      VisionUnpadder u(kId);
      std::vector<std::byte> out;
      if (byteWise) {
        // Each call sees a single byte, so a block header is never whole within one feed.
        for (auto b : c.stream) ASSERT_TRUE(u.feed(std::span(&b, 1), out).ok()) << c.name;
      } else {
        ASSERT_TRUE(u.feed(c.stream, out).ok()) << c.name;
      }
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), c.want)
          << c.name << (byteWise ? " byte-wise" : "");
      EXPECT_EQ(u.phase(), c.phase) << c.name;
    }
  }
  VisionUnpadder u(kId);
  std::vector<std::byte> out;
  // Command 3 follows a zero-length, zero-padding header; the command byte alone causes the error.
  auto bad = u.feed(cat({idBytes, unhex("03 0000 0000")}), out);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "vision: unknown block command 3");
}

// An outer connection that records writes and serves scripted reads, with
// each write and detach noted in order.
class ScriptedOuter : public Conn {
 public:
  // Each entry may take several reads when the caller's buffer is smaller; an empty deque reads as
  // 0 bytes.
  std::deque<std::vector<std::byte>> reads;
  std::vector<std::string> log;  // "tls:<hex>", "raw:<hex>", "detach-write", "detach-read"
  // Set by VisionRun's DirectCopy callbacks, and it switches later log entries from "tls:" to
  // "raw:".
  bool writeDetached = false;
  bool readDetached = false;
  bool failWrites = false;  // writes fail after a turn of the loop, as a reset socket's do

  asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) override {
    if (reads.empty()) co_return size_t{0};
    auto& next = reads.front();
    size_t n = std::min(buf.size(), next.size());
    std::memcpy(buf.data(), next.data(), n);
    // Drops the bytes just served so a short buffer resumes inside the same entry.
    next.erase(next.begin(), next.begin() + static_cast<ptrdiff_t>(n));
    // Only a drained entry is popped, so one read never spans two scripted entries.
    if (next.empty()) reads.pop_front();
    co_return n;
  }
  asio::awaitable<Status> writeAll(std::span<const std::byte> data) override {
    if (failWrites) {
      // Yields once to the executor before failing, so the error comes back after a suspension as
      // it would from a socket.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return Error{"tls: write: Connection reset by peer, in the middle of the stream"};
    }
    log.push_back((writeDetached ? "raw:" : "tls:") + hex(data));
    co_return Status{};
  }
  asio::awaitable<Status> shutdownWrite() override { co_return Status{}; }
  void close() override {}
};

struct VisionRun {
  asio::io_context io;
  ScriptedOuter* outer = nullptr;
  std::unique_ptr<VisionConn> conn;

  // outer is taken before the move so tests can script the ScriptedOuter that conn now owns.
  explicit VisionRun(std::string_view header) {
    auto o = std::make_unique<ScriptedOuter>();
    outer = o.get();
    // The first callback is logged as the write-side detach and the second as the read-side one.
    // Both go to the same log as the writes, so their order against the writes can be asserted.
    DirectCopy direct{[this] {
                        outer->writeDetached = true;
                        outer->log.push_back("detach-write");
                      },
                      [this] {
                        outer->readDetached = true;
                        outer->log.push_back("detach-read");
                      }};
    conn = std::make_unique<VisionConn>(io.get_executor(), std::move(o), std::move(direct), kId,
                                        unhex(header));
  }
  // Drives one operation to completion on the private io_context. restart() is needed because
  // run() leaves the context stopped after each call. The operation must finish with no pending
  // waits, or result is empty when dereferenced.
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(op)); },
        asio::detached);
    io.restart();
    io.run();
    return std::move(*result);
  }
  Status write(const std::vector<std::byte>& b) { return run(conn->writeAll(b)); }
  // Errors come back as "error: " plus their text, so failures and data compare as strings in one
  // table.
  std::string read() {
    std::vector<std::byte> buf(64 * 1024);
    auto n = run(conn->readSome(buf));
    if (!n) return "error: " + n.error().text;
    return hex(std::span(buf).first(*n));
  }
};

// Block header fields of a padded write: id (when first), command, content length.
struct Written {
  std::string prefix;  // bytes before the first block
  std::vector<std::pair<int, size_t>> blocks;  // command, content size
  size_t padding = 0;  // padding of the first block
  std::string after;   // bytes after the last block
};
// Skips the 4-character "tls:" or "raw:" tag, then reads 5-byte block headers: command, content
// length and padding length, big-endian. It keeps walking while the command is 0 (continue) and
// bytes remain, and stops at the first other command.
Written parseWritten(std::string_view logLine, size_t prefixLen, bool withId) {
  auto b = unhex(logLine.substr(4));
  Written w;
  w.prefix = hex(std::span(b).first(prefixLen));
  // The id, when present, sits between the prefix and the first block.
  size_t i = prefixLen + (withId ? 16 : 0);
  for (bool first = true;; first = false) {
    int cmd = std::to_integer<int>(b[i]);
    size_t c = std::to_integer<size_t>(b[i + 1]) << 8 | std::to_integer<size_t>(b[i + 2]);
    size_t p = std::to_integer<size_t>(b[i + 3]) << 8 | std::to_integer<size_t>(b[i + 4]);
    if (first) w.padding = p;
    w.blocks.push_back({cmd, c});
    // Advances past header, content and padding to the next block.
    i += 5 + c + p;
    if (cmd != 0 || i >= b.size()) break;
  }
  w.after = hex(std::span(b).subspan(i));
  return w;
}

TEST(VisionConn, InnerTls13GoesDirectBothWays) {
  const std::string header = "00" + kIdHex + "12 0a10 78746c732d727072782d766973696f6e 01 01bb 02 0b 6578616d706c652e636f6d";
  VisionRun r(header);
  // The ClientHello leaves with the header, in one long-padded block after the id.
  ASSERT_TRUE(r.write(kClientHello).ok());
  ASSERT_EQ(r.outer->log.size(), 1u);
  // The first write carries the request header as its prefix, then the id and a single block.
  auto first = parseWritten(r.outer->log[0], unhex(header).size(), true);
  EXPECT_EQ(first.prefix, hex(unhex(header)));
  EXPECT_EQ(first.blocks, (std::vector<std::pair<int, size_t>>{{0, kClientHello.size()}}));
  // Long padding lifts the first block to at least 900 bytes of content plus padding.
  EXPECT_GE(first.padding + kClientHello.size(), 900u);
  // The 32 hex characters right after the header's hex are the id, 4 characters in from the "tls:"
  // tag.
  EXPECT_EQ(r.outer->log[0].substr(4 + 2 * unhex(header).size(), 32), kIdHex);

  // Response header, then the server's padded ServerHello.
  auto hello = serverHello(0x1301, true);
  // "0000" is a response header of version 0 with no addons; the server's id and one padded block
  // follow. The read must strip all three and give back only the ServerHello.
  r.outer->reads.push_back(cat({unhex("0000"), unhex(kIdHex),
                                block(VisionCommand::padContinue,
                                      std::string_view(reinterpret_cast<const char*>(hello.data()), hello.size()), 40)}));
  EXPECT_EQ(r.read(), hex(hello));

  // Application data only: the last block says direct, then the outer TLS is left.
  ASSERT_TRUE(r.write(kAppData).ok());
  auto second = parseWritten(r.outer->log[1], 0, false);
  EXPECT_EQ(second.blocks, (std::vector<std::pair<int, size_t>>{{2, kAppData.size()}}));
  EXPECT_EQ(r.outer->log[2], "detach-write");
  ASSERT_TRUE(r.write(kAppData).ok());
  // After the detach, bytes reach the outer connection unwrapped.
  EXPECT_EQ(r.outer->log[3], "raw:" + hex(kAppData));

  // The server's direct block and the raw bytes behind it in the same read.
  r.outer->reads.push_back(cat({block(VisionCommand::padDirect, "\x17\x03\x03\x00\x01z"sv, 7), text("RAW")}));
  r.outer->reads.push_back(text("MORE"));
  EXPECT_EQ(r.read(), "1703030001" "7a" + hex(text("RAW")));
  EXPECT_EQ(r.outer->log.back(), "detach-read");
  // The next scripted entry passes through untouched.
  EXPECT_EQ(r.read(), hex(text("MORE")));
}

TEST(VisionConn, PlainTrafficEndsPaddingWithinTheBudget) {
  VisionRun r("00" + kIdHex + "12 0a10 78746c732d727072782d766973696f6e 03");
  size_t padded = 0;
  for (int i = 0; i < 10; i++) ASSERT_TRUE(r.write(text("datagram")).ok());
  int ended = -1;
  for (size_t i = 0; i < r.outer->log.size(); i++) {
    ASSERT_EQ(r.outer->log[i].substr(0, 4), "tls:");
    if (ended >= 0) {
      EXPECT_EQ(r.outer->log[i], "tls:" + hex(text("datagram"))) << i;
      continue;
    }
    // The first write's prefix is 1 version + 16 id + 1 addon length + 18 addon bytes + 1 command
    // = 37 bytes, followed by the id.
    auto w = parseWritten(r.outer->log[i], i == 0 ? 19 + 18 : 0, i == 0);
    ASSERT_EQ(w.blocks.size(), 1u);
    padded++;
    if (w.blocks[0].first == 1) ended = static_cast<int>(i);
    else EXPECT_EQ(w.blocks[0].first, 0);
  }
  // The budget of 8 runs down one buffer per write; padding ends at 1 left.
  EXPECT_EQ(ended, 6);
  EXPECT_EQ(padded, 7u);
}

// A failed write reaches the caller, padded or not, and ends nothing else:
// its text lives on the heap, where destroying it twice would end the process.
TEST(VisionConn, AFailedWriteIsReportedOnce) {
  const std::string want = "tls: write: Connection reset by peer, in the middle of the stream";
  VisionRun r("00" + kIdHex + "12 0a10 78746c732d727072782d766973696f6e 03");
  // The very first write fails, while it still carries the header and padding.
  r.outer->failWrites = true;
  auto padded = r.write(text("datagram"));
  ASSERT_FALSE(padded.ok());
  EXPECT_EQ(padded.error().text, want);
  r.outer->failWrites = false;
  for (int i = 0; i < 8; i++) ASSERT_TRUE(r.write(text("datagram")).ok());  // padding ends
  r.outer->failWrites = true;
  // With padding over, this write goes straight to the outer connection, and its error must still
  // come back with the same text.
  auto plain = r.write(text("datagram"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().text, want);
}

TEST(VisionConn, IdleHeaderAndHostileServer) {
  const std::string header = "00" + kIdHex + "12 0a10 78746c732d727072782d766973696f6e 01 0050 01 7f000001";
  {
    // Nothing to write: the header leaves alone with a long empty block.
    VisionRun r(header);
    // A read before any write must still send the header, as one empty block after the id. The
    // server's reply is plain bytes after "0000".
    r.outer->reads.push_back(unhex("0000"));
    r.outer->reads.push_back(text("hello"));
    EXPECT_EQ(r.read(), hex(text("hello")));
    ASSERT_EQ(r.outer->log.size(), 1u);
    auto w = parseWritten(r.outer->log[0], unhex(header).size(), true);
    EXPECT_EQ(w.blocks, (std::vector<std::pair<int, size_t>>{{0, 0}}));
    // Empty content with long padding lands in the 900 to 1399 range from the PaddingLength table.
    EXPECT_GE(w.padding, 900u);
    EXPECT_LT(w.padding, 1400u);
  }
  struct Case {
    std::string name;
    std::vector<std::byte> reply;
    std::string want;
  } cases[] = {
      {"bad version", unhex("01 00"), "error: vless: unexpected response version 1"},
      {"closed before the response", unhex("00"), "error: vless: server closed the connection before its response"},
      {"unknown command", cat({unhex("0000"), unhex(kIdHex), unhex("09 0000 0000")}),
       "error: vision: unknown block command 9"},
      {"block cut short", cat({unhex("0000"), unhex(kIdHex), unhex("00 0010 0000 41")}), "41"},
  };
  for (const auto& c : cases) {
    VisionRun r(header);
    // The write sends the header first so each reply is read as the answer to it.
    ASSERT_TRUE(r.write(text("x")).ok());
    r.outer->reads.push_back(c.reply);
    EXPECT_EQ(r.read(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::engine::vless
