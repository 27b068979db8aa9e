// The grpc transport against a small HTTP/2 server written here (cleartext,
// prior knowledge): the request names the service, every chunk travels as a
// gRPC message holding a Hunk, and the VLESS stream inside echoes back; an
// idle connection is pinged, and one whose server falls silent ends.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/outbound/vless/vless_outbound.h"
#include "engine/tests/test_options.h"
#include "engine/tests/vless_fixture.h"

namespace corvane::engine {
namespace {

using namespace corvane::testing;

// One connection, one stream: reads hunks, strips the 26-byte VLESS request
// (IPv4 destination), answers the response header and echoes the rest, one
// hunk per received chunk. A frozen server stops reading and writing (PINGs
// included) once it has echoed something.
class GrpcEchoServer {
 public:
  // Serves one connection only: the thread accepts once, runs serve and closes. The destructor
  // sets stopping_ and shuts down the listener, which releases a frozen serve loop or a blocked
  // accept before the join.
  explicit GrpcEchoServer(bool freezeAfterEcho = false) : freeze_(freezeAfterEcho) {
    listen_ = bindLoopback(&port_, SOCK_STREAM, 4);
    thread_ = std::thread([this] {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    });
  }
  ~GrpcEchoServer() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  // Header values the client sent, written by the server thread and read by the test only after
  // the connection has been closed and the loop drained.
  std::string path, contentType, method;

 private:
  static int onHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t* n, size_t nl,
                      const uint8_t* v, size_t vl, uint8_t, void* user) {
    auto* self = static_cast<GrpcEchoServer*>(user);
    std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
    if (name == ":path") self->path = value;
    if (name == ":method") self->method = value;
    if (name == "content-type") self->contentType = value;
    return 0;
  }
  static int onFrame(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<GrpcEchoServer*>(user);
    // Only the first HEADERS frame opens the one stream this server handles; the response (200,
    // application/grpc) is sent at once and its body is pulled from out_ by readBody.
    if (f->hd.type != NGHTTP2_HEADERS || self->stream_ >= 0) return 0;
    self->stream_ = f->hd.stream_id;
    nghttp2_nv nva[] = {
        {(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)"content-type", (uint8_t*)"application/grpc", 12, 16, NGHTTP2_NV_FLAG_NONE}};
    nghttp2_data_provider body{};
    body.read_callback = readBody;
    nghttp2_submit_response(s, self->stream_, nva, 2, &body);
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t, const uint8_t* d, size_t n, void* user) {
    auto* self = static_cast<GrpcEchoServer*>(user);
    self->in_.append(reinterpret_cast<const char*>(d), n);
    // gRPC message: flag, 4-byte length, then field 1 (0x0a), varint length, data.
    while (self->in_.size() >= 5) {
      // The message length is big-endian. A message is decoded only when all 5 + len bytes are
      // buffered; partial data waits in in_ for the next DATA chunk.
      size_t len = (uint8_t(self->in_[1]) << 24) | (uint8_t(self->in_[2]) << 16) |
                   (uint8_t(self->in_[3]) << 8) | uint8_t(self->in_[4]);
      if (self->in_.size() < 5 + len) break;
      std::string msg = self->in_.substr(5, len);
      self->in_.erase(0, 5 + len);
      // pos starts at 1 to skip the field tag byte; then a base-128 varint gives the data length,
      // 7 bits per byte, low bits first, with the high bit marking continuation.
      size_t pos = 1, dataLen = 0;
      for (int shift = 0;; shift += 7) {
        uint8_t b = uint8_t(msg[pos++]);
        dataLen |= size_t(b & 0x7f) << shift;
        if (!(b & 0x80)) break;
      }
      std::string data = msg.substr(pos, dataLen);
      // The first 26 bytes of data, gathered across hunks if needed, are the VLESS request and are
      // not echoed. Two zero bytes go back as the response header before any echoed data.
      if (!self->headerSeen_) {
        self->vless_ += data;
        if (self->vless_.size() < 26) continue;
        data = self->vless_.substr(26);
        self->headerSeen_ = true;
        self->queueHunk(std::string("\0\0", 2));
      }
      if (!data.empty()) self->queueHunk(data);
    }
    return 0;
  }
  void queueHunk(const std::string& data) {
    std::string varint;
    // Encodes the hunk: varint data length, the tag byte, then a 4-byte big-endian length after a
    // zero flag byte. For 300 bytes the varint is 0xac 0x02, and the message length is 1 + 2 + 300
    // = 303.
    for (size_t v = data.size(); ; v >>= 7) {
      varint += char((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
      if (v < 0x80) break;
    }
    size_t len = 1 + varint.size() + data.size();
    out_ += '\0';
    for (int i = 3; i >= 0; i--) out_ += char(len >> (8 * i));
    out_ += '\x0a' + varint + data;
    // readBody deferred the stream while out_ was empty; the serve loop sees this flag and resumes
    // it.
    resume_ = true;
  }
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t*,
                          nghttp2_data_source*, void* user) {
    auto* self = static_cast<GrpcEchoServer*>(user);
    // Deferring pauses the body without ending the stream; nghttp2 will not call again until
    // nghttp2_session_resume_data.
    if (self->out_.empty()) return NGHTTP2_ERR_DEFERRED;
    size_t n = std::min(length, self->out_.size());
    std::memcpy(buf, self->out_.data(), n);
    self->out_.erase(0, n);
    return static_cast<ssize_t>(n);
  }

  void serve(int fd) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session* s;
    nghttp2_session_server_new(&s, cb, this);
    // nghttp2 keeps its own copy of the callbacks, so the set can be freed once the session
    // exists. The empty SETTINGS frame is the server's connection preface.
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0);
    char buf[16384];
    for (;;) {
      // Resuming before mem_send lets hunks queued by the last read go out in the same pass.
      if (resume_ && stream_ >= 0) {
        resume_ = false;
        nghttp2_session_resume_data(s, stream_);
      }
      const uint8_t* data;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(s, &data)) > 0)
        if (::send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL) != n) goto done;
      // A frozen server stops only after the header was answered and everything queued has been
      // sent. From then on it reads nothing, so the client's PINGs go unanswered until the
      // destructor sets stopping_.
      if (freeze_ && headerSeen_ && out_.empty()) {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        break;
      }
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got <= 0 || nghttp2_session_mem_recv(s, reinterpret_cast<uint8_t*>(buf),
                                               static_cast<size_t>(got)) < 0)
        break;
    }
  done:
    nghttp2_session_del(s);
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  int32_t stream_ = -1;
  std::string in_, out_, vless_;
  bool headerSeen_ = false, resume_ = false;
  bool freeze_ = false;
  std::atomic<bool> stopping_{false};
};

TEST(VlessGrpc, StreamTravelsInHunks) {
  NetNs ns{"cvv"};
  EnterNetNs inside{ns};
  GrpcEchoServer server;
  asio::io_context io;
  OutboundEnv env{io.get_executor(), {}, [](std::string_view) { return nullptr; }};
  VlessOutbound v = testVless("127.0.0.1", server.port(), false);
  GrpcTransport g;
  g.service_name = "cvv.Svc";
  v.transport = TransportOptions{"grpc", g};
  auto out = Vless::create(OutboundOptions{"vless", "proxy", v}, env);
  ASSERT_TRUE(out.ok()) << out.error().text;
  Destination to{"127.0.0.1", 9};
  auto conn = runAwaitable(io, (*out)->dialTcp(to));
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  // Larger than one hunk, so it is split and joined again.
  std::string text(100000, 'x');
  // A repeating alphabet, so a lost, doubled or reordered chunk makes the comparison fail.
  for (size_t i = 0; i < text.size(); i++) text[i] = char('a' + i % 26);
  ASSERT_TRUE(runAwaitable(io, (*conn)->writeAll(std::as_bytes(std::span(text)))).ok());
  std::string got;
  std::vector<std::byte> buf(8192);
  while (got.size() < text.size()) {
    auto n = runAwaitable(io, (*conn)->readSome(buf));
    ASSERT_TRUE(n.ok() && *n > 0) << (n.ok() ? "eof" : n.error().text);
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_TRUE(got == text);
  (*conn)->close();
  // Draining the loop lets the close finish before the header values written by the server thread
  // are compared.
  io.restart();
  io.run();
  EXPECT_EQ(server.method, "POST");
  EXPECT_EQ(server.path, "/cvv.Svc/Tun");
  EXPECT_EQ(server.contentType, "application/grpc");
}

TEST(VlessGrpc, IdleConnectionsArePingedAndASilentServerEndsThem) {
  using namespace std::chrono_literals;
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent server" : "answering server");
    NetNs ns{"cvv"};
    EnterNetNs inside{ns};
    GrpcEchoServer server(silent);
    asio::io_context io;
    OutboundEnv env{io.get_executor(), {}, [](std::string_view) { return nullptr; }};
    VlessOutbound v = testVless("127.0.0.1", server.port(), false);
    GrpcTransport g;
    g.service_name = "cvv.Svc";
    // Short timeouts: an idle stream is pinged after 100 ms, and the connection fails if no answer
    // comes within 200 ms. The wait below allows up to 30 runs of 50 ms, about 1.5 s.
    g.idle_timeout = 100ms;
    g.ping_timeout = 200ms;
    v.transport = TransportOptions{"grpc", g};
    auto out = Vless::create(OutboundOptions{"vless", "proxy", v}, env);
    ASSERT_TRUE(out.ok()) << out.error().text;
    auto conn = runAwaitable(io, (*out)->dialTcp(Destination{"127.0.0.1", 9}));
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    std::string hello = "hello";
    ASSERT_TRUE(runAwaitable(io, (*conn)->writeAll(std::as_bytes(std::span(hello)))).ok());
    std::vector<std::byte> buf(64);
    auto n = runAwaitable(io, (*conn)->readSome(buf));
    ASSERT_TRUE(n.ok() && *n == hello.size());
    // Nothing more comes: only the health check decides how the read ends.
    std::optional<Result<size_t>> ended;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { ended.emplace(co_await (*conn)->readSome(buf)); },
        asio::detached);
    io.restart();
    for (int i = 0; i < 30 && !ended; ++i) io.run_for(50ms);
    if (silent) {
      ASSERT_TRUE(ended);
      ASSERT_FALSE(ended->ok());
      EXPECT_EQ(ended->error().text, "http2: no answer to a ping");
    } else {
      // nghttp2 acknowledges PINGs by itself, so the answering server keeps the read pending
      // through every health check in that window.
      EXPECT_FALSE(ended) << "answered pings keep an idle stream open through many health checks";
    }
    (*conn)->close();
    // Runs the loop to completion so the pending read and the transport's work end before the next
    // round's namespace and server.
    io.restart();
    io.run();
  }
}

}  // namespace
}  // namespace corvane::engine
