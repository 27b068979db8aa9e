/*
 * Serves the control interface over HTTP/1.1 on the instance's loop. acceptLoop takes connections
 * up to maxConnections and spawns serve for each one. serve reads requests one after another,
 * answers preflights, checks the secret and passes the rest to ControlApi. A plain reply keeps the
 * connection open while keep-alive lasts, while a stream reply takes the connection over as
 * chunked HTTP or WebSocket frames. Each connection has one Watchdog, and every read and write
 * phase arms its timer, so a stalled phase closes the socket. State is shared by the accept loop,
 * every session and the loop's canceller, which runs stop.
 */
#include "engine/control/control_server.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/text.h"
#include "engine/control/websocket.h"
#include "engine/log/engine_log.h"

namespace corvane::engine::control {

using asio::ip::tcp;
using Socket = std::shared_ptr<tcp::socket>;

struct ControlServer::State {
  State(ControlSettings s, ControlEnv e, tcp::acceptor a)
      : settings(std::move(s)), api(std::move(e)), acceptor(std::move(a)) {}
  ControlSettings settings;
  ControlApi api;
  tcp::acceptor acceptor;
  bool stopped = false;
  uint64_t nextId = 1;
  // These are weak references, so a finished connection frees its socket. stop locks each entry to
  // close the sockets still open, and acceptLoop prunes expired entries before counting them.
  std::map<uint64_t, std::weak_ptr<tcp::socket>> sessions;
};

namespace {

using State = ControlServer::State;
constexpr auto kRedirect = [](std::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };

// Closes the connection when a phase outlives its time; one per connection.
class Watchdog {
 public:
  explicit Watchdog(Socket socket) : socket_(std::move(socket)), timer_(socket_->get_executor()) { disarm(); }
  void arm(std::chrono::milliseconds d) { timer_.expires_after(d); }
  void disarm() { timer_.expires_at(asio::steady_timer::time_point::max()); }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  // Setting a new expiry with arm or disarm cancels the pending wait, which then completes early.
  // The expiry test tells that apart from a real timeout, and only a real timeout closes the
  // socket, which fails whatever read or write the connection was awaiting.
  static asio::awaitable<void> run(std::shared_ptr<Watchdog> self) {
    while (!self->stopped_) {
      std::error_code ec;
      co_await self->timer_.async_wait(kRedirect(ec));
      if (self->stopped_) break;
      if (self->timer_.expiry() <= asio::steady_timer::clock_type::now()) {
        self->socket_->close(ec);
        break;
      }
    }
  }

 private:
  Socket socket_;
  asio::steady_timer timer_;
  bool stopped_ = false;
};

// Lets one writer at a time onto a socket shared by a stream's two halves.
class WriteGate {
 public:
  explicit WriteGate(asio::any_io_executor ex) : wake_(ex) {}
  // A waiter parks on a timer that never expires. unlock cancels that timer, and the woken waiter
  // loops to test busy_ again before it takes the gate.
  asio::awaitable<void> lock() {
    while (busy_) {
      std::error_code ec;
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kRedirect(ec));
    }
    busy_ = true;
  }
  void unlock() {
    busy_ = false;
    wake_.cancel();
  }

 private:
  bool busy_ = false;
  asio::steady_timer wake_;
};

bool sameSecret(std::string_view given, std::string_view secret) {
  // Digests of equal length, so the comparison's time says nothing of either.
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

bool isUpgrade(const HttpRequest& r) {
  return r.headerHas("connection", "upgrade") && r.headerHas("upgrade", "websocket");
}

// An empty secret lets every request through. Otherwise, for "Authorization: bearer abc", the
// scheme matches in any letter case and "abc" is compared. When a Bearer header is present it
// decides alone: a wrong one does not fall back to the query token.
bool authorized(const ControlSettings& s, const HttpRequest& r) {
  if (s.secret.empty()) return true;
  std::string auth = r.header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.size() > kBearer.size() && equalFold(auth.substr(0, kBearer.size()), kBearer))
    return sameSecret(std::string_view(auth).substr(kBearer.size()), s.secret);
  // Browsers cannot set headers on a WebSocket: the token rides the query.
  if (isUpgrade(r))
    if (auto it = r.query.find("token"); it != r.query.end()) return sameSecret(it->second, s.secret);
  return false;
}

// Otherwise Vary: Origin is added and the origin is echoed only when it is listed verbatim. An
// unlisted origin gets no Allow-Origin header, so the browser withholds the response.
void addCors(const ControlSettings& s, const HttpRequest& r, HttpResponse& out) {
  const auto& list = s.allowOrigins;
  if (list.empty() || std::find(list.begin(), list.end(), "*") != list.end()) {
    out.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return;
  }
  std::string origin = r.header("origin");
  out.headers.emplace_back("Vary", "Origin");
  if (!origin.empty() && std::find(list.begin(), list.end(), origin) != list.end())
    out.headers.emplace_back("Access-Control-Allow-Origin", origin);
}

// Preflights are answered before authorization, since a browser's preflight carries no
// Authorization header. Max-Age lets the browser reuse the answer for 300 seconds.
HttpResponse preflight(const ControlSettings& s, const HttpRequest& r) {
  HttpResponse out = emptyResponse(204);
  addCors(s, r, out);
  out.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  out.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization");
  out.headers.emplace_back("Access-Control-Max-Age", "300");
  if (s.allowPrivateNetwork && equalFold(r.header("access-control-request-private-network"), "true"))
    out.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  return out;
}

// The watchdog bounds the whole write: if it outlasts limit, the socket is closed, the write fails
// and false comes back.
asio::awaitable<bool> writeAll(tcp::socket& socket, Watchdog& dog, std::string_view bytes,
                               std::chrono::milliseconds limit) {
  dog.arm(limit);
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes), kRedirect(ec));
  dog.disarm();
  co_return !ec;
}

// Reads until the client goes away; what it sends on a chunked stream means nothing.
asio::awaitable<void> drainUntilClosed(tcp::socket& socket) {
  char buf[1024];
  for (;;) {
    std::error_code ec;
    co_await socket.async_read_some(asio::buffer(buf), kRedirect(ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> chunkedStream(tcp::socket& socket, Watchdog& dog, const ControlLimits& limits,
                                    HttpResponse head, StreamNext next) {
  using namespace asio::experimental::awaitable_operators;
  head.headers.emplace_back("Content-Type", "application/json");
  if (!co_await writeAll(socket, dog, writeChunkedHead(head), limits.writeTime)) co_return;
  auto writer = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto message = co_await next();
      if (!message) break;
      // Each message ends in a newline so a reader can split the body into JSON lines. A failed
      // write ends the stream without the terminating chunk.
      if (!co_await writeAll(socket, dog, writeChunk(*message + "\n"), limits.writeTime)) co_return;
    }
    co_await writeAll(socket, dog, writeChunk(""), limits.writeTime);
  };
  // The || operator ends both halves as soon as one finishes. A client that disconnects fails the
  // drain, which cancels the writer even while it waits on next(). A stream that ends writes the
  // empty chunk and cancels the drain.
  co_await (writer() || drainUntilClosed(socket));
}

asio::awaitable<void> wsStream(tcp::socket& socket, Watchdog& dog, const ControlLimits& limits,
                               const HttpRequest& r, HttpResponse head, StreamNext next) {
  using namespace asio::experimental::awaitable_operators;
  std::string key = r.header("sec-websocket-key");
  // Only version 13 with a key is accepted. A failed handshake gets a 400, and the connection
  // ends.
  if (key.empty() || r.header("sec-websocket-version") != "13") {
    HttpResponse refused = messageResponse(400, "bad WebSocket handshake");
    co_await writeAll(socket, dog, writeResponse(refused, false), limits.writeTime);
    co_return;
  }
  head.status = 101;
  head.headers.emplace_back("Upgrade", "websocket");
  head.headers.emplace_back("Connection", "Upgrade");
  head.headers.emplace_back("Sec-WebSocket-Accept", wsAcceptKey(key));
  if (!co_await writeAll(socket, dog, writeResponse(head, true), limits.writeTime)) co_return;
  // The writer and reader both write frames (messages, pongs and closes). The gate keeps two
  // async_writes from interleaving their bytes.
  WriteGate gate(socket.get_executor());
  auto send = [&](std::string frame) -> asio::awaitable<bool> {
    co_await gate.lock();
    bool ok = co_await writeAll(socket, dog, frame, limits.writeTime);
    gate.unlock();
    co_return ok;
  };
  auto writer = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto message = co_await next();
      if (!message) break;
      if (!co_await send(wsEncodeFrame(WsOpcode::text, *message))) co_return;
    }
    co_await send(wsCloseFrame(1000, ""));
  };
  auto reader = [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf;
    uint8_t chunk[4096];
    for (;;) {
      // Frames are decoded from buf before more is read, so several frames that arrive in one read
      // are all handled. A decode fault answers with its close code and ends the connection.
      WsDecoded d = wsDecodeFrame(buf, limits.maxFrame);
      if (d.state == WsDecoded::State::fault) {
        co_await send(wsCloseFrame(d.closeCode, d.reason));
        co_return;
      }
      if (d.state == WsDecoded::State::frame) {
        buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(d.used));
        if (d.opcode == WsOpcode::close) {
          // A close is answered with the client's status code (the payload's first two bytes). It
          // ends the reader, and through || the writer as well.
          co_await send(wsEncodeFrame(WsOpcode::close, d.payload.substr(0, 2)));
          co_return;
        }
        if (d.opcode == WsOpcode::ping && !co_await send(wsEncodeFrame(WsOpcode::pong, d.payload)))
          co_return;
        // Any other frame is dropped once its bytes are consumed.
        continue;
      }
      std::error_code ec;
      size_t n = co_await socket.async_read_some(asio::buffer(chunk), kRedirect(ec));
      if (ec) co_return;
      buf.insert(buf.end(), chunk, chunk + n);
    }
  };
  co_await (writer() || reader());
}

// After a refusal: the answer must not be lost to a reset, which closing
// with the client's bytes unread would send, so the rest is read and dropped
// for a moment first.
asio::awaitable<void> lingeringClose(tcp::socket& socket, Watchdog& dog) {
  std::error_code ec;
  // Shutting down the send side places the FIN after the answer. The reads then run until the
  // client closes, an error occurs, 256 KiB arrive, or the one-second watchdog closes the socket.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  dog.arm(std::chrono::seconds(1));
  char buf[4096];
  for (size_t total = 0; total < 256 * 1024;) {
    size_t n = co_await socket.async_read_some(asio::buffer(buf), kRedirect(ec));
    if (ec) break;
    total += n;
  }
}

// Reads one request head into r and its body into body; the answer that
// refuses it instead, or nothing when the connection ended first.
struct Refusal {
  int status;
  std::string text;
};
using ReadOutcome = std::variant<std::monostate, Refusal, bool>;

// buf carries bytes between calls, so bytes read past one request stay for the next. While buf is
// empty the idle limit applies. The first byte of a request switches to the request limit, which
// then covers the head and body together.
asio::awaitable<ReadOutcome> readRequest(tcp::socket& socket, Watchdog& dog, const ControlLimits& limits,
                                         std::string& buf, HttpRequest& r, std::string& body) {
  char chunk[4096];
  dog.arm(buf.empty() ? limits.idleTime : limits.requestTime);
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // This check runs before each read, so buf can exceed maxHeader by up to one 4096-byte read
    // before the refusal.
    if (buf.size() > limits.maxHeader) co_return Refusal{431, "request header too large"};
    std::error_code ec;
    size_t n = co_await socket.async_read_some(asio::buffer(chunk), kRedirect(ec));
    if (ec) co_return std::monostate{};
    if (buf.empty()) dog.arm(limits.requestTime);
    buf.append(chunk, n);
  }
  // The head may end inside that last read, so its own length is checked again.
  if (end + 4 > limits.maxHeader) co_return Refusal{431, "request header too large"};
  auto parsed = parseRequestHead(std::string_view(buf).substr(0, end + 4));
  if (!parsed) co_return Refusal{400, parsed.error().text};
  r = std::move(*parsed);
  buf.erase(0, end + 4);
  // Transfer codings are not decoded, so Content-Length alone frames a body.
  if (!r.header("transfer-encoding").empty()) co_return Refusal{411, "a body needs Content-Length"};
  std::string length = r.header("content-length");
  size_t want = 0;
  if (!length.empty()) {
    // Allowing at most nine digits keeps stoul in range: the largest value, 999999999, is then
    // compared with maxBody. An empty value counts as no body.
    if (length.size() > 9 || length.find_first_not_of("0123456789") != std::string::npos)
      co_return Refusal{400, "bad Content-Length"};
    want = std::stoul(length);
    if (want > limits.maxBody) co_return Refusal{413, "request body too large"};
  }
  while (buf.size() < want) {
    std::error_code ec;
    size_t n = co_await socket.async_read_some(asio::buffer(chunk), kRedirect(ec));
    if (ec) co_return std::monostate{};
    buf.append(chunk, n);
  }
  // Bytes after the body stay in buf as the start of the next request.
  body = buf.substr(0, want);
  buf.erase(0, want);
  dog.disarm();
  co_return true;
}

asio::awaitable<void> serve(std::shared_ptr<State> st, Socket socket) {
  const ControlLimits& limits = st->settings.limits;
  auto dog = std::make_shared<Watchdog>(socket);
  // The spawned run holds the watchdog, and through it the socket, until StopDog's stop lets it
  // end.
  asio::co_spawn(socket->get_executor(), Watchdog::run(dog), asio::detached);
  // However the connection ends, its watchdog goes too.
  struct StopDog {
    Watchdog& dog;
    ~StopDog() { dog.stop(); }
  } stopDog{*dog};
  std::string buf;
  for (;;) {
    HttpRequest r;
    std::string body;
    ReadOutcome got = co_await readRequest(*socket, *dog, limits, buf, r, body);
    if (std::holds_alternative<std::monostate>(got)) break;
    // A refusal goes out with Connection: close, followed by a lingering close, since the rest of
    // the request is unread and the connection cannot continue.
    if (auto* refused = std::get_if<Refusal>(&got)) {
      if (co_await writeAll(*socket, *dog,
                            writeResponse(messageResponse(refused->status, refused->text), false),
                            limits.writeTime))
        co_await lingeringClose(*socket, *dog);
      break;
    }
    // HTTP/1.0 always closes after the answer. HTTP/1.1 closes only when the client sends
    // Connection: close.
    bool keepAlive = !r.http10 && !r.headerHas("connection", "close");
    if (r.method == "OPTIONS") {
      if (!co_await writeAll(*socket, *dog, writeResponse(preflight(st->settings, r), keepAlive),
                             limits.writeTime) ||
          !keepAlive)
        break;
      continue;
    }
    // Only the headers of this response are used: the CORS set that every answer to this request
    // carries, including a 401 and a stream's head.
    HttpResponse cors = emptyResponse(200);
    addCors(st->settings, r, cors);
    if (!authorized(st->settings, r)) {
      HttpResponse refused = messageResponse(401, "Unauthorized");
      refused.headers.insert(refused.headers.end(), cors.headers.begin(), cors.headers.end());
      if (co_await writeAll(*socket, *dog, writeResponse(refused, false), limits.writeTime))
        co_await lingeringClose(*socket, *dog);
      break;
    }
    ApiReply reply = co_await st->api.handle(r, body);
    // A stream takes over the connection until it ends, so no further request is read on it.
    if (auto* next = std::get_if<StreamNext>(&reply)) {
      if (isUpgrade(r)) co_await wsStream(*socket, *dog, limits, r, std::move(cors), std::move(*next));
      else co_await chunkedStream(*socket, *dog, limits, std::move(cors), std::move(*next));
      break;
    }
    HttpResponse& out = std::get<HttpResponse>(reply);
    out.headers.insert(out.headers.end(), cors.headers.begin(), cors.headers.end());
    if (!co_await writeAll(*socket, *dog, writeResponse(out, keepAlive), limits.writeTime) || !keepAlive)
      break;
  }
  std::error_code ec;
  socket->close(ec);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
  auto ex = st->acceptor.get_executor();
  while (!st->stopped) {
    auto socket = std::make_shared<tcp::socket>(ex);
    std::error_code ec;
    co_await st->acceptor.async_accept(*socket, kRedirect(ec));
    // stop closes the acceptor, which fails the pending accept. Testing stopped first keeps that
    // failure from being handled as an accept error.
    if (st->stopped) break;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(kRedirect(ec));
      continue;
    }
    // Drop the entries of sessions that have ended.
    std::erase_if(st->sessions, [](const auto& e) { return e.second.expired(); });
    // At the limit (32 by default) a new connection is closed unanswered. Only sessions whose
    // socket is still held count toward the limit.
    if (st->sessions.size() >= st->settings.limits.maxConnections) {
      socket->close(ec);
      continue;
    }
    st->sessions.emplace(st->nextId++, socket);
    // A fault in one connection (out of memory, most likely) ends only that
    // connection, never the loop.
    asio::co_spawn(ex, serve(st, std::move(socket)), [](std::exception_ptr) {});
  }
}

// Closing each live socket fails its pending read or write, which ends every serve loop. Setting
// stopped first makes acceptLoop exit instead of pausing.
void stop(State& st) {
  st.stopped = true;
  std::error_code ec;
  st.acceptor.close(ec);
  for (auto& [id, weak] : st.sessions)
    if (auto socket = weak.lock()) socket->close(ec);
}

}  // namespace

// The port follows the last colon, so "[::1]:9090" gives host "[::1]", which loses its brackets,
// and port "9090". The port needs one to five digits and a value of at most 65535, which keeps
// stoul safe. Loopback is tested only after both parts parse.
Result<tcp::endpoint> controllerEndpoint(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error{"missing port: " + std::string(text)};
  std::string host(text.substr(0, colon));
  std::string port(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Error{"not an IP address: " + std::string(text)};
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    return Error{"bad port: " + std::string(text)};
  if (!address.is_loopback()) return Error{"not a loopback address: " + std::string(text)};
  return tcp::endpoint(address, static_cast<uint16_t>(std::stoul(port)));
}

// Limits keep their defaults. An endpoint error is wrapped with the option's path.
Result<ControlSettings> controlSettings(const ClashApiOptions& o) {
  auto endpoint = controllerEndpoint(o.external_controller);
  if (!endpoint) return wrap("experimental.clash_api.external_controller", endpoint.error());
  ControlSettings s;
  s.listen = *endpoint;
  s.secret = o.secret;
  s.allowOrigins = o.access_control_allow_origin;
  s.allowPrivateNetwork = o.access_control_allow_private_network;
  return s;
}

// open, reuse_address, bind and listen run in order, each only if the previous step succeeded, and
// any failure names the address. Accepting starts later, in a task posted to the loop.
Result<std::shared_ptr<ControlServer>> ControlServer::start(ControlSettings settings, ControlEnv env) {
  auto loop = env.loop;
  tcp::acceptor acceptor(loop->executor());
  std::error_code ec;
  acceptor.open(settings.listen.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(settings.listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  std::string where = settings.listen.address().to_string() + ":" + std::to_string(settings.listen.port());
  if (ec) return Error{"clash_api: listen " + where + ": " + ec.message()};
  auto state = std::make_shared<State>(std::move(settings), std::move(env), std::move(acceptor));
  loop->post([state, loop = loop.get()] {
    // The canceller is registered first, so the loop's cancellation reaches stop. When
    // addCanceller answers 0, the accept loop is not started.
    if (loop->addCanceller([state] { stop(*state); }) == 0) return;
    asio::co_spawn(loop->executor(), acceptLoop(state), asio::detached);
  });
  logAt(LogLevel::info, "clash_api: serving on " + where);
  return std::shared_ptr<ControlServer>(new ControlServer(std::move(state)));
}

}  // namespace corvane::engine::control
