/*
 * Authenticates a QUIC connection and runs the shared Link over it. authenticate sets the
 * connection's send rate from the server's answer, and closes the connection if authentication
 * fails. Link::start spawns receive, which routes each parsed datagram by session id to the Inbox
 * returned by openSession. Inboxes are held as weak pointers, so a session ends when its owner
 * drops it. close and the end of receive both call endSessions to wake readers. hop migrates the
 * connection to new server ports on a timer.
 */
#include "engine/outbound/hysteria2/hysteria2_link.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/log/engine_log.h"


namespace corvane::engine::hysteria2 {
namespace {

// QUIC's H3_NO_ERROR, which the server expects on an ordinary close.
constexpr uint64_t kCloseNormal = 0x100;
// QUIC application close code of a refused authentication.
constexpr uint64_t kCloseAuthFailed = 0x101;

}  // namespace

asio::awaitable<Result<AuthResult>> authenticate(quic::Connection& connection,
                                                 const std::string& where,
                                                 const std::string& password, uint64_t upRate,
                                                 uint64_t downRate) {
  auto headers = authHeaders(password, downRate);
  auto response = co_await connection.h3Request("POST", kAuthAuthority, kAuthPath, std::move(headers));
  if (!response) {
    // A failed request also closes the connection with the authentication-failure code.
    connection.close(kCloseAuthFailed, "");
    co_return wrap("hysteria2: authenticate at " + where, response.error());
  }
  auto auth = evaluateAuth(response->status, response->headers);
  if (!auth) {
    connection.close(kCloseAuthFailed, "");
    co_return auth.error();
  }
  // The rate before this was the client's alone; the server may lower it or
  // hand congestion control back to BBR.
  connection.setSendRate(sendRate(upRate, *auth));
  co_return *auth;
}

Link::Link(asio::any_io_executor executor, std::shared_ptr<quic::Connection> connection,
           AuthResult auth, asio::ip::address server)
    : executor_(executor),
      connection_(std::move(connection)),
      auth_(auth),
      server_(server),
      hopTimer_(executor) {}

Link::~Link() {
  // A Link dropped while open closes the connection in the normal way.
  if (!connection_->closed()) connection_->close(kCloseNormal, "");
}

void Link::start() {
  // Without UDP support from the server no receive loop runs, and the inboxes never get packets.
  if (!auth_.udp) return;
  // The captured shared_ptr keeps the Link alive for as long as receive runs.
  asio::co_spawn(executor_, [self = shared_from_this()]() { return self->receive(); },
                 asio::detached);
}

std::shared_ptr<Inbox> Link::openSession() {
  // Pruning expired sessions first means that only live sessions count toward kMaxSessions.
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = it->second.expired() ? sessions_.erase(it) : std::next(it);
  if (sessions_.size() >= kMaxSessions) return nullptr;
  auto inbox = std::make_shared<Inbox>(executor_);
  while (sessions_.count(nextSession_) > 0 || nextSession_ == 0) nextSession_++;
  inbox->id = nextSession_++;
  // A session opened on a closed link starts out ended, so its reader does not wait forever.
  inbox->ended = closed();
  sessions_[inbox->id] = inbox;
  return inbox;
}

void Link::closeSession(uint32_t id) { sessions_.erase(id); }

void Link::endSessions() {
  for (auto& [id, weak] : sessions_) {
    if (auto inbox = weak.lock()) {
      inbox->ended = true;
      // Cancelling ready wakes a waiting reader, which then sees ended.
      inbox->ready.cancel();
    }
  }
  sessions_.clear();
}

void Link::close() {
  hopTimer_.cancel();
  if (!connection_->closed()) connection_->close(kCloseNormal, "");
  endSessions();
}

asio::awaitable<void> Link::receive() {
  // The server keeps datagrams within the limit this client advertises.
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await connection_->receiveDatagram(buf);
    if (!n) break;
    auto message = parseUdpMessage(std::span(buf).first(*n));
    // Datagrams that fail to parse, and those naming an unknown session, are dropped.
    if (!message) continue;
    auto it = sessions_.find(message->header.sessionId);
    if (it == sessions_.end()) continue;
    auto inbox = it->second.lock();
    if (!inbox) {
      sessions_.erase(it);
      continue;
    }
    auto packet = inbox->reassembler.add(*message);
    if (!packet) continue;
    inbox->bytes += packet->payload.size();
    inbox->packets.push_back(std::move(*packet));
    // The oldest packets go first: a 129th queued packet pushes out the first, and so does a total
    // above 64 KiB.
    while (inbox->packets.size() > kInboxPackets || inbox->bytes > kInboxBytes) {
      inbox->bytes -= inbox->packets.front().payload.size();
      inbox->packets.pop_front();
    }
    inbox->ready.cancel();
  }
  // Once the connection stops delivering datagrams, every session is ended.
  endSessions();
}

asio::awaitable<void> Link::hop(std::chrono::nanoseconds interval,
                                std::function<uint16_t()> nextPort) {
  // The captured shared_ptr keeps hopTimer_ and the connection alive for the whole loop.
  auto self = shared_from_this();
  while (!closed()) {
    std::error_code ec;
    hopTimer_.expires_after(interval);
    co_await hopTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // close() cancels the timer, which sets ec and ends the loop.
    if (ec || closed()) break;
    asio::ip::udp::endpoint next(server_, nextPort());
    // A failed migration is only logged, and the next interval tries again.
    if (auto s = co_await connection_->migrate(next); !s)
      logAt(LogLevel::warn,
            "hysteria2: hop to port " + std::to_string(next.port()) + ": " + s.error().text);
  }
}

}  // namespace corvane::engine::hysteria2
