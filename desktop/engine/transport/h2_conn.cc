/*
 * Presents one HTTP/2 request stream over an inner Conn as a Conn, using nghttp2, and in gRPC mode
 * wraps the body in gRPC messages whose field 1 carries the bytes. open sets up a shared Session,
 * sends the settings and the request headers, then spawns pump, which reads the inner Conn, feeds
 * nghttp2 and flushes its replies, and optionally keepAlive. The nghttp2 callbacks fill Session
 * state, and notify() wakes readSome and writeAll, which wait on it in loops. writeAll queues body
 * bytes that readBody hands to nghttp2, and readSome hands back window credit only as the reader
 * drains the response.
 */
#include "engine/transport/h2_conn.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::engine::transport {
namespace {

// Size of the buffer pump reads the inner Conn into.
constexpr size_t kReadChunk = 32 * 1024;
// Used both as the stream initial window in SETTINGS and as the connection-level local window.
constexpr int32_t kWindow = 1 << 20;
// Request body bytes queued before writeAll waits for the peer's window.
constexpr size_t kMaxQueued = 256 * 1024;
// Largest slice of writeAll data put into a single gRPC message.
constexpr size_t kMaxHunk = 32 * 1024;

// Base-128 varint, low 7 bits first, high bit set on every byte but the last; e.g. 300 gives 0xAC
// 0x02.
void putVarint(std::vector<std::byte>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(std::byte(static_cast<uint8_t>(v) | 0x80));
    v >>= 7;
  }
  out.push_back(std::byte(static_cast<uint8_t>(v)));
}

// A varint at in[pos]; advances pos. Nothing when malformed or cut short.
std::optional<uint64_t> getVarint(std::span<const std::byte> in, size_t& pos) {
  // Reads at most ten bytes (shift 0 to 63); pos stays advanced past what was read even when this
  // returns nothing.
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && pos < in.size(); shift += 7) {
    uint8_t b = std::to_integer<uint8_t>(in[pos++]);
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  return std::nullopt;
}

}  // namespace

// Writes flag 0 (uncompressed), a 4-byte big-endian length, then tag 0x0a (field 1,
// length-delimited), the varint size and the data; e.g. 3 bytes give 00 00000005 0a 03 followed by
// the data.
void appendGrpcHunk(std::vector<std::byte>& out, std::span<const std::byte> data) {
  std::vector<std::byte> varint;
  putVarint(varint, data.size());
  size_t len = 1 + varint.size() + data.size();
  out.push_back(std::byte{0});
  for (int i = 3; i >= 0; i--) out.push_back(std::byte(static_cast<uint8_t>(len >> (8 * i))));
  out.push_back(std::byte{0x0a});
  out.insert(out.end(), varint.begin(), varint.end());
  out.insert(out.end(), data.begin(), data.end());
}

// Consumes every whole message in `in` and appends the payload of each field-1 length-delimited
// field to out, several per message being concatenated; returns the bytes consumed so the caller
// keeps any partial tail.
Result<size_t> takeGrpcHunks(std::span<const std::byte> in, std::vector<std::byte>& out) {
  size_t used = 0;
  while (in.size() - used >= 5) {
    auto m = in.subspan(used);
    if (m[0] != std::byte{0}) return Error{"grpc: compressed messages are not supported"};
    size_t len = 0;
    for (int i = 1; i <= 4; i++) len = len << 8 | std::to_integer<uint8_t>(m[i]);
    // Message not complete yet: stop without counting it, so it is parsed again once more bytes
    // arrive.
    if (m.size() < 5 + len) break;
    auto msg = m.subspan(5, len);
    size_t pos = 0;
    while (pos < msg.size()) {
      auto key = getVarint(msg, pos);
      if (!key) return Error{"grpc: malformed message"};
      uint64_t field = *key >> 3, wire = *key & 7;
      if (wire == 2) {
        auto n = getVarint(msg, pos);
        // Compared against the remaining length instead of adding to pos, so a huge length cannot
        // overflow the check.
        if (!n || *n > msg.size() - pos) return Error{"grpc: malformed message"};
        if (field == 1) out.insert(out.end(), msg.begin() + pos, msg.begin() + pos + *n);
        pos += *n;
      } else if (wire == 0) {
        if (!getVarint(msg, pos)) return Error{"grpc: malformed message"};
      } else if (wire == 1 || wire == 5) {
        // fixed64 and fixed32 fields are skipped by size; groups and unknown wire types fail.
        pos += wire == 1 ? 8 : 4;
        if (pos > msg.size()) return Error{"grpc: malformed message"};
      } else {
        return Error{"grpc: malformed message"};
      }
    }
    used += 5 + len;
  }
  return used;
}

// Shared by H2Conn, pump and keepAlive through shared_ptr, so it lives until the last of them
// exits; the destructor frees the nghttp2 session.
struct H2Conn::Session {
  // changed is declared before keepAliveTimer, so it is built from e before e is moved into
  // keepAliveTimer.
  explicit Session(asio::any_io_executor e) : changed(e), keepAliveTimer(std::move(e)) {}
  ~Session() { nghttp2_session_del(h2); }

  std::unique_ptr<Conn> inner;
  nghttp2_session* h2 = nullptr;
  // -1 until the request is submitted; every callback ignores frames of any other stream id.
  int32_t stream = -1;
  bool grpc = false;
  asio::steady_timer changed;  // cancelled whenever the state below moves
  bool flushing = false;
  std::vector<std::byte> sendBuf;

  std::vector<std::byte> up;  // request body not yet framed
  // Read offset into up; readBody resets both once up is fully drained.
  size_t upPos = 0;
  // upDeferred is set when readBody returned DEFERRED, and the next writer must resume the
  // stream's data.
  bool upEnd = false, upDeferred = false;

  std::vector<std::byte> raw;   // grpc response bytes not yet parsed
  std::vector<std::byte> down;  // response body for the reader
  size_t downPos = 0;
  size_t unconsumed = 0;        // received bytes not yet credited back to the server
  bool headersDone = false, remoteEnd = false, closed = false;
  int status = 0;
  std::string grpcStatus, grpcMessage;
  // Holds the first error only; later errors are dropped.
  std::optional<Error> failure;
  asio::steady_timer keepAliveTimer;
  std::chrono::steady_clock::time_point lastHeard = std::chrono::steady_clock::now();

  // Cancelling wakes every current waiter, but a cancel with no waiter is lost, so callers recheck
  // their condition before each wait().
  void notify() { changed.cancel(); }
  asio::awaitable<void> wait() {
    std::error_code ec;
    changed.expires_at(asio::steady_timer::time_point::max());
    co_await changed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Cancelling keepAliveTimer lets keepAlive see the failure and leave its loop.
  void fail(Error e) {
    if (!failure) failure = std::move(e);
    keepAliveTimer.cancel();
    notify();
  }

  // One flusher at a time; a nested call returns at once, and the running loop picks its frames up
  // because it repeats mem_send until nothing is left. A caller that returned early therefore has
  // no guarantee its bytes were written.
  asio::awaitable<void> flush() {
    if (flushing) co_return;
    flushing = true;
    for (;;) {
      sendBuf.clear();
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(h2, &data);
        if (n < 0) {
          fail(Error{std::string("http2: ") + nghttp2_strerror(static_cast<int>(n))});
          break;
        }
        if (n == 0) break;
        auto* b = reinterpret_cast<const std::byte*>(data);
        sendBuf.insert(sendBuf.end(), b, b + n);
        // Writes in batches of about 64 KiB instead of buffering everything nghttp2 yields.
        if (sendBuf.size() >= 64 * 1024) break;
      }
      if (sendBuf.empty() || failure) break;
      if (auto s = co_await inner->writeAll(sendBuf); !s) {
        fail(wrap("http2", s.error()));
        break;
      }
      // mem_send may have drained up through readBody, so writers held back by kMaxQueued can go
      // on.
      notify();
    }
    // Assigning an empty vector also drops the buffer's capacity between flushes.
    sendBuf = {};
    flushing = false;
  }

  // nghttp2 callbacks run inside mem_recv; after each chunk, waiters are woken and flush sends
  // what nghttp2 queued in reply (settings acks, window updates, ping acks).
  static asio::awaitable<void> pump(std::shared_ptr<Session> s) {
    std::vector<std::byte> buf(kReadChunk);
    while (!s->failure && !s->closed) {
      auto n = co_await s->inner->readSome(buf);
      if (!n) {
        s->fail(wrap("http2", n.error()));
        break;
      }
      if (*n == 0) {
        s->fail(Error{"http2: server closed the connection"});
        break;
      }
      // Any received byte counts as life for keepAlive, not only a PING ack.
      s->lastHeard = std::chrono::steady_clock::now();
      ssize_t rv = nghttp2_session_mem_recv(s->h2, reinterpret_cast<const uint8_t*>(buf.data()), *n);
      if (rv < 0) {
        s->fail(Error{std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv))});
        break;
      }
      s->notify();
      co_await s->flush();
    }
  }

  // Pings a connection the server has been silent on for ka.idle, and fails
  // it when the silence outlasts ka.pingTimeout after the PING. Each
  // connection carries exactly one stream, so there is never a connection
  // without one to keep (permit_without_stream has nothing to permit).
  static asio::awaitable<void> keepAlive(std::shared_ptr<Session> s, H2KeepAlive ka) {
    using Clock = std::chrono::steady_clock;
    std::error_code ec;
    while (!s->failure && !s->closed) {
      // Recomputed each pass because pump keeps moving lastHeard while the timer sleeps.
      Clock::time_point due = s->lastHeard + ka.idle;
      if (Clock::now() < due) {
        s->keepAliveTimer.expires_at(due);
        co_await s->keepAliveTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      Clock::time_point sent = Clock::now();
      nghttp2_submit_ping(s->h2, NGHTTP2_FLAG_NONE, nullptr);
      co_await s->flush();
      s->keepAliveTimer.expires_at(sent + ka.pingTimeout);
      co_await s->keepAliveTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (s->failure || s->closed) break;
      // Nothing heard since the PING went out, e.g. idle 30s, pingTimeout 10s: silent for 40s
      // after the last byte.
      if (s->lastHeard < sent) {
        s->fail(Error{"http2: no answer to a ping"});
        // Closing the inner Conn also ends pump's pending read.
        s->inner->close();
      }
    }
  }

  // nghttp2 callbacks.
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    auto* s = static_cast<Session*>(user);
    if (id != s->stream) return 0;
    auto* b = reinterpret_cast<const std::byte*>(data);
    // Counts wire bytes, gRPC framing included, since window credit is owed for those too;
    // readSome returns it.
    s->unconsumed += len;
    if (!s->grpc) {
      s->down.insert(s->down.end(), b, b + len);
      return 0;
    }
    s->raw.insert(s->raw.end(), b, b + len);
    auto used = takeGrpcHunks(s->raw, s->down);
    if (!used) {
      // Set directly, not through fail(); the callback failure makes mem_recv fail, and pump's
      // fail() then keeps this first error.
      s->failure = used.error();
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    s->raw.erase(s->raw.begin(), s->raw.begin() + static_cast<ptrdiff_t>(*used));
    return 0;
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* s = static_cast<Session*>(user);
    if (frame->hd.stream_id != s->stream) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    // Headers and trailers both pass here, so later values replace earlier ones; a non-numeric
    // status reads as 0.
    if (n == ":status") s->status = std::atoi(v.c_str());
    if (n == "grpc-status") s->grpcStatus = v;
    if (n == "grpc-message") s->grpcMessage = v;
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    if (frame->hd.stream_id != s->stream) return 0;
    // Set by the first HEADERS frame on the stream, trailers included.
    if (frame->hd.type == NGHTTP2_HEADERS) s->headersDone = true;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->remoteEnd = true;
    return 0;
  }
  // Called for any stream close; a non-zero code is recorded unless an earlier failure exists, and
  // wakeup is left to the caller of nghttp2.
  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* s = static_cast<Session*>(user);
    if (id != s->stream) return 0;
    s->remoteEnd = true;
    if (code != NGHTTP2_NO_ERROR && !s->failure)
      s->failure = Error{std::string("http2: stream reset: ") + nghttp2_http2_strerror(code)};
    return 0;
  }
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* s = static_cast<Session*>(user);
    size_t n = std::min(length, s->up.size() - s->upPos);
    if (n > 0) {
      std::memcpy(buf, s->up.data() + s->upPos, n);
      s->upPos += n;
      if (s->upPos == s->up.size()) {
        s->up.clear();
        s->upPos = 0;
      }
      return static_cast<ssize_t>(n);
    }
    // Empty queue: end the request only after shutdownWrite set upEnd, otherwise park the stream
    // until writeAll or shutdownWrite resumes it.
    if (s->upEnd) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    s->upDeferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
};

asio::awaitable<Result<std::unique_ptr<Conn>>> H2Conn::open(std::unique_ptr<Conn> inner,
                                                            H2Request r, H2KeepAlive keepAlive) {
  auto executor = co_await asio::this_coro::executor;
  auto s = std::make_shared<Session>(executor);
  s->inner = std::move(inner);
  s->grpc = r.grpc;

  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Session::onData);
  nghttp2_session_callbacks_set_on_header_callback(cb, Session::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Session::onFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Session::onClose);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Window updates follow the reader, so a slow reader slows the server.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // s.get() becomes the callbacks' user pointer; Session owns h2, so the pointer outlives every
  // callback.
  int rv = nghttp2_session_client_new2(&s->h2, cb, s.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    s->inner->close();
    co_return Error{std::string("http2: ") + nghttp2_strerror(rv)};
  }
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow}};
  nghttp2_submit_settings(s->h2, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(s->h2, NGHTTP2_FLAG_NONE, 0, kWindow);

  // Pseudo-headers go first; other names are lowercased and host is dropped, since :authority
  // carries it.
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", r.method}, {":scheme", r.scheme}, {":authority", r.authority}, {":path", r.path}};
  if (r.grpc) {
    fields.emplace_back("content-type", "application/grpc");
    fields.emplace_back("te", "trailers");
  }
  for (const auto& [name, values] : r.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "host") continue;
    for (const auto& v : values) fields.emplace_back(lower, v);
  }
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                   n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider body{};
  body.read_callback = Session::readBody;
  s->stream = nghttp2_submit_request(s->h2, nullptr, nva.data(), nva.size(), &body, nullptr);
  if (s->stream < 0) {
    s->inner->close();
    co_return Error{std::string("http2: ") + nghttp2_strerror(s->stream)};
  }
  // Sends the preface, SETTINGS and request HEADERS before pump starts; failing here closes the
  // inner Conn as the other error paths do.
  co_await s->flush();
  if (s->failure) {
    s->inner->close();
    co_return *s->failure;
  }
  asio::co_spawn(executor, Session::pump(s), asio::detached);
  // A zero idle turns keepalive off.
  if (keepAlive.idle.count() > 0)
    asio::co_spawn(executor, Session::keepAlive(s, keepAlive), asio::detached);
  co_return std::unique_ptr<Conn>(new H2Conn(std::move(s)));
}

// Spawned coroutines keep the Session alive until they notice the close or the failure.
H2Conn::~H2Conn() { close(); }

// Waits for the response headers; any status but 200 is an error, e.g. 404 gives "unexpected
// response status 404".
asio::awaitable<Result<size_t>> H2Conn::readSome(std::span<std::byte> buf) {
  Session& s = *s_;
  while (!s.headersDone && !s.failure && !s.remoteEnd) co_await s.wait();
  if (s.headersDone && s.status != 200)
    co_return Error{"http2: unexpected response status " + std::to_string(s.status)};
  while (s.downPos == s.down.size() && !s.failure && !s.remoteEnd) co_await s.wait();
  // Drained and ended: a transport failure comes before a non-zero grpc-status, and otherwise 0
  // marks the end of the body.
  if (s.downPos == s.down.size()) {
    if (s.failure) co_return *s.failure;
    if (!s.grpcStatus.empty() && s.grpcStatus != "0")
      co_return Error{"grpc: status " + s.grpcStatus + " " + s.grpcMessage};
    co_return size_t{0};
  }
  size_t n = std::min(buf.size(), s.down.size() - s.downPos);
  std::memcpy(buf.data(), s.down.data() + s.downPos, n);
  s.downPos += n;
  size_t credit = std::min(n, s.unconsumed);
  // Once down is empty, all outstanding credit is returned, including gRPC framing never seen by
  // the reader; e.g. a 100-byte hunk is 107 wire bytes: reading 60 credits 60, and reading 40 more
  // credits the remaining 47.
  if (s.downPos == s.down.size()) {
    s.down.clear();
    s.downPos = 0;
    credit = s.unconsumed;
  }
  if (credit > 0) {
    s.unconsumed -= credit;
    nghttp2_session_consume(s.h2, s.stream, credit);
    co_await s.flush();
  }
  co_return n;
}

// Success means the bytes were queued and a flush attempted, not that they reached the server.
asio::awaitable<Status> H2Conn::writeAll(std::span<const std::byte> data) {
  Session& s = *s_;
  while (!data.empty()) {
    while (s.up.size() - s.upPos >= kMaxQueued && !s.failure && !s.closed) co_await s.wait();
    if (s.failure) co_return *s.failure;
    if (s.closed || s.upEnd) co_return Error{"http2: stream closed"};
    size_t n = data.size();
    if (s.grpc) {
      n = std::min(n, kMaxHunk);
      appendGrpcHunk(s.up, data.first(n));
    } else {
      s.up.insert(s.up.end(), data.begin(), data.end());
    }
    data = data.subspan(n);
    if (s.upDeferred) {
      s.upDeferred = false;
      nghttp2_session_resume_data(s.h2, s.stream);
    }
    co_await s.flush();
  }
  co_return s.failure ? Status{*s.failure} : Status{};
}

// readBody ends the stream with EOF only after the bytes still queued in up have been taken.
asio::awaitable<Status> H2Conn::shutdownWrite() {
  Session& s = *s_;
  s.upEnd = true;
  if (s.upDeferred) {
    s.upDeferred = false;
    nghttp2_session_resume_data(s.h2, s.stream);
  }
  co_await s.flush();
  co_return s.failure ? Status{*s.failure} : Status{};
}

// Repeat calls do nothing; later writeAll calls fail with "stream closed", and the nghttp2 session
// is freed only with the Session.
void H2Conn::close() {
  if (s_->closed) return;
  s_->closed = true;
  s_->inner->close();
  s_->keepAliveTimer.cancel();
  s_->notify();
}

}  // namespace corvane::engine::transport
