// The address translation table of the system stack's TCP path. A connection
// from a client to a remote server is given a port on the stack's peer
// address; the kernel then sees a connection from peer:port to the stack's
// listener, and the table maps the port back to the original pair.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "engine/stack/packet.h"

namespace corvane::engine::stack {

using Clock = std::chrono::steady_clock;

struct TcpNatEntry {
  Endpoint client;  // who opened the connection
  Endpoint server;  // where it was headed
  uint16_t port = 0;
  Clock::time_point lastSeen;
  bool clientFin = false;
  bool serverFin = false;
  // The client's sequence number just past its FIN: the one a reset must
  // carry to end the kernel's TIME_WAIT of the translated pair.
  uint32_t clientEnd = 0;
  // Set by a reset or by a FIN from both sides; the entry lingers a while
  // for the last acknowledgements, then goes.
  bool closing = false;
  Clock::time_point closingSince;
};

class TcpNat {
 public:
  TcpNat(uint16_t firstPort, uint16_t lastPort) : first_(firstPort), last_(lastPort), next_(firstPort) {}

  // A packet from the client side. A SYN without ACK opens an entry (or a new
  // one when the old one for this pair is closing); other packets need one.
  // Null when there is none or no port is free. end: the sequence number
  // past the packet (its payload and FIN).
  TcpNatEntry* fromClient(const Endpoint& client, const Endpoint& server, uint8_t flags,
                          Clock::time_point now, uint32_t end = 0);
  // A packet from the listener towards peer:port.
  TcpNatEntry* fromListener(uint16_t port, uint8_t flags, Clock::time_point now);
  // The entry of a port, for a connection the listener accepted.
  const TcpNatEntry* find(uint16_t port) const;

  // Drops entries idle longer than idle and closing ones older than linger;
  // returns those dropped that ended with a FIN from both sides (the
  // listener's side may hold their pair in TIME_WAIT, refusing the port's
  // next connection for a minute).
  std::vector<TcpNatEntry> expire(Clock::time_point now, Clock::duration idle,
                                  Clock::duration linger);
  size_t size() const { return byPort_.size(); }

 private:
  using Pair = std::tuple<asio::ip::address, uint16_t, asio::ip::address, uint16_t>;
  static Pair pairOf(const Endpoint& client, const Endpoint& server) {
    return {client.address, client.port, server.address, server.port};
  }
  void observe(TcpNatEntry& e, uint8_t flags, bool fromClient, Clock::time_point now,
               uint32_t end = 0);
  TcpNatEntry* open(const Endpoint& client, const Endpoint& server, Clock::time_point now);

  uint16_t first_, last_, next_;
  std::map<uint16_t, TcpNatEntry> byPort_;
  std::map<Pair, uint16_t> byPair_;
};

}  // namespace corvane::engine::stack
