/*
 * Keeps TCP translations in two maps: byPort_ owns each entry under its assigned port, and byPair_
 * points from the client/server pair to that port. fromClient finds or opens an entry by pair, and
 * fromListener finds one by port. Both pass through observe, which stamps activity and marks the
 * entry closing on a reset or a FIN from both sides. expire erases entries that are idle or have
 * lingered long enough.
 */
#include "engine/stack/tcp_nat.h"

namespace corvane::engine::stack {

TcpNatEntry* TcpNat::fromClient(const Endpoint& client, const Endpoint& server, uint8_t flags,
                                Clock::time_point now, uint32_t end) {
  // Only a bare SYN opens an entry; a SYN-ACK or other packet with no entry yields null.
  bool opening = (flags & tcpflag::syn) && !(flags & tcpflag::ack);
  auto it = byPair_.find(pairOf(client, server));
  TcpNatEntry* e = it == byPair_.end() ? nullptr : &byPort_.at(it->second);
  // The closing entry keeps its port until it expires; the new SYN gets a fresh port and byPair_
  // is repointed to it.
  if (opening && (e == nullptr || e->closing)) e = open(client, server, now);
  if (e != nullptr) observe(*e, flags, true, now, end);
  return e;
}

TcpNatEntry* TcpNat::fromListener(uint16_t port, uint8_t flags, Clock::time_point now) {
  auto it = byPort_.find(port);
  if (it == byPort_.end()) return nullptr;
  observe(it->second, flags, false, now);
  return &it->second;
}

const TcpNatEntry* TcpNat::find(uint16_t port) const {
  auto it = byPort_.find(port);
  return it == byPort_.end() ? nullptr : &it->second;
}

void TcpNat::observe(TcpNatEntry& e, uint8_t flags, bool fromClient, Clock::time_point now,
                     uint32_t end) {
  e.lastSeen = now;
  if (flags & tcpflag::fin) (fromClient ? e.clientFin : e.serverFin) = true;
  if ((flags & tcpflag::fin) && fromClient) e.clientEnd = end;
  bool ended = (flags & tcpflag::rst) || (e.clientFin && e.serverFin);
  if (ended && !e.closing) {
    e.closing = true;
    e.closingSince = now;
  }
}

TcpNatEntry* TcpNat::open(const Endpoint& client, const Endpoint& server, Clock::time_point now) {
  // Ports are tried round-robin from next_, each once: with first 40000 and last 40002, span is 3.
  size_t span = static_cast<size_t>(last_ - first_) + 1;
  for (size_t tried = 0; tried < span; ++tried) {
    uint16_t port = next_;
    next_ = next_ == last_ ? first_ : static_cast<uint16_t>(next_ + 1);
    if (byPort_.count(port)) continue;
    TcpNatEntry& e = byPort_[port];
    e.client = client;
    e.server = server;
    e.port = port;
    e.lastSeen = now;
    byPair_[pairOf(client, server)] = port;
    return &e;
  }
  return nullptr;
}

std::vector<TcpNatEntry> TcpNat::expire(Clock::time_point now, Clock::duration idle,
                                        Clock::duration linger) {
  std::vector<TcpNatEntry> finished;
  for (auto it = byPort_.begin(); it != byPort_.end();) {
    const TcpNatEntry& e = it->second;
    // Closing entries are timed from closingSince, others from lastSeen.
    bool gone = e.closing ? now - e.closingSince >= linger : now - e.lastSeen >= idle;
    if (!gone) {
      ++it;
      continue;
    }
    // A newer entry may have taken over the pair; leave its mapping alone.
    auto pair = byPair_.find(pairOf(e.client, e.server));
    if (pair != byPair_.end() && pair->second == e.port) byPair_.erase(pair);
    // Copied before the erase, since e refers into byPort_.
    if (e.clientFin && e.serverFin) finished.push_back(e);
    it = byPort_.erase(it);
  }
  return finished;
}

}  // namespace corvane::engine::stack
