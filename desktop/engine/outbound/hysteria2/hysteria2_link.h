// One authenticated QUIC connection to the server, shared by every stream and
// UDP session of an outbound, with the datagrams it receives handed to the
// session they name.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "engine/outbound/hysteria2/hysteria2_auth.h"
#include "engine/outbound/hysteria2/hysteria2_fragment.h"
#include "engine/quic/quic_connection.h"

namespace corvane::engine::hysteria2 {

// Packets waiting for one UDP session's reader.
struct Inbox {
  explicit Inbox(asio::any_io_executor executor)
      : ready(std::move(executor), asio::steady_timer::time_point::max()) {}
  uint32_t id = 0;
  Reassembler reassembler;
  std::deque<Reassembler::Packet> packets;  // oldest dropped beyond the limits below
  size_t bytes = 0;                         // payload bytes in packets
  asio::steady_timer ready;                 // cancelled when a packet arrives or the link ends
  bool ended = false;                       // the link is gone
};

// Packets and bytes a session keeps for a slow reader, and sessions a link
// carries: a server can make a link hold at most their product.
inline constexpr size_t kInboxPackets = 128;
inline constexpr size_t kInboxBytes = 64 << 10;
inline constexpr size_t kMaxSessions = 1024;

class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(asio::any_io_executor executor, std::shared_ptr<quic::Connection> connection,
       AuthResult auth, asio::ip::address server);
  ~Link();

  const asio::any_io_executor& executor() const { return executor_; }
  quic::Connection& connection() { return *connection_; }
  std::shared_ptr<quic::Connection> sharedConnection() { return connection_; }
  const AuthResult& auth() const { return auth_; }
  const asio::ip::address& server() const { return server_; }
  bool closed() const { return connection_->closed(); }
  std::string closeReason() const { return connection_->closeReason(); }

  // Starts handing out received datagrams; once, on the loop.
  void start();
  // A new UDP session, or null when the link carries kMaxSessions already.
  std::shared_ptr<Inbox> openSession();
  void closeSession(uint32_t id);
  // Ends the connection and wakes every waiting reader.
  void close();

  // Moves the connection to another server port every interval until it ends.
  asio::awaitable<void> hop(std::chrono::nanoseconds interval, std::function<uint16_t()> nextPort);

 private:
  asio::awaitable<void> receive();
  void endSessions();

  asio::any_io_executor executor_;
  std::shared_ptr<quic::Connection> connection_;
  AuthResult auth_;
  asio::ip::address server_;
  std::map<uint32_t, std::weak_ptr<Inbox>> sessions_;
  uint32_t nextSession_ = 1;
  asio::steady_timer hopTimer_;
};

}  // namespace corvane::engine::hysteria2
