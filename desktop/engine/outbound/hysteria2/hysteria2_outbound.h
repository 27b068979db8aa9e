// The hysteria2 outbound: one QUIC connection to the server, authenticated
// once, carries every TCP stream and UDP session. A connection that ended
// (idle loss, a network change, a server restart) is replaced by the next
// dial, and dials made meanwhile wait for it within the dial time limit.
#pragma once

#include <chrono>
#include <memory>
#include <random>

#include <asio/steady_timer.hpp>

#include "engine/instance/outbound_registry.h"
#include "engine/outbound/direct/dialer.h"
#include "engine/outbound/hysteria2/hysteria2_link.h"
#include "engine/outbound/hysteria2/hysteria2_ports.h"

namespace corvane::engine {

class Hysteria2 : public Outbound {
 public:
  // The connection attempt under way, if any.
  struct Attempt {
    // Waiters share the timer, so its expiry is set once: resetting it would
    // cancel the others' waits.
    explicit Attempt(asio::any_io_executor executor)
        : ended(std::move(executor), asio::steady_timer::time_point::max()) {}
    bool connecting = false;
    asio::steady_timer ended;  // cancelled when an attempt ends
  };

  static Result<std::unique_ptr<Outbound>> create(const OutboundOptions& options,
                                                  const OutboundEnv& env);
  ~Hysteria2() override;

  std::string_view type() const override { return "hysteria2"; }
  const std::string& tag() const override { return tag_; }
  asio::awaitable<Result<std::unique_ptr<Conn>>> dialTcp(Destination dest) override;
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> dialUdp(Destination dest) override;

 private:
  Hysteria2(std::string tag, const Hysteria2Outbound& options, asio::any_io_executor executor,
            Dialer dialer, hysteria2::PortSet ports, quic::ClientConfig config,
            std::chrono::nanoseconds dialLimit);
  bool allows(Network n) const;
  // The live link; connects when there is none, or waits for the dial that does.
  asio::awaitable<Result<std::shared_ptr<hysteria2::Link>>> awaitLink();
  // A new connection, authenticated.
  asio::awaitable<Result<std::shared_ptr<hysteria2::Link>>> connect();
  // A stream or session on the link; the dials put the time limit around them.
  asio::awaitable<Result<std::unique_ptr<Conn>>> openTcp(Destination dest);
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> openUdp();

  std::string tag_;
  asio::any_io_executor executor_;
  Dialer dialer_;
  std::string server_;
  hysteria2::PortSet ports_;
  std::chrono::nanoseconds hopInterval_;
  std::string password_;
  uint64_t upRate_;    // bytes/s; 0 = adaptive
  uint64_t downRate_;  // bytes/s announced to the server; 0 = unknown
  std::vector<Network> networks_;
  quic::ClientConfig config_;
  std::chrono::nanoseconds dialLimit_;
  std::mt19937_64 rng_;

  std::shared_ptr<hysteria2::Link> link_;
  std::shared_ptr<Attempt> attempt_;
};

}  // namespace corvane::engine
