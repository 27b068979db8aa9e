// hijack-dns: queries the device sends are answered by the engine's DNS
// client instead of leaving, over UDP (a PacketConn that answers what is
// written to it) and over TCP (length-framed messages on the accepted socket).
#pragma once

#include <deque>
#include <memory>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "engine/dns/dns_client.h"
#include "engine/outbound/outbound.h"

namespace corvane::engine {

class DnsHijackConn : public PacketConn {
 public:
  DnsHijackConn(asio::any_io_executor executor, std::shared_ptr<dns::DnsClient> client,
                ConnectionInfo connection);

  asio::awaitable<Result<Packet>> readPacket(std::span<std::byte> buf) override;
  // Answers the query before returning, so one session's queries go in turn.
  asio::awaitable<Status> writePacket(std::span<const std::byte> data,
                                      const Destination& to) override;
  void close() override;

 private:
  std::shared_ptr<dns::DnsClient> client_;
  ConnectionInfo connection_;
  std::deque<dns::Bytes> answers_;
  asio::steady_timer ready_;
  bool closed_ = false;
};

// head: bytes already read from the socket (while sniffing).
asio::awaitable<void> serveDnsOverTcp(asio::ip::tcp::socket socket, std::vector<uint8_t> head,
                                      std::shared_ptr<dns::DnsClient> client,
                                      ConnectionInfo connection);

}  // namespace corvane::engine
