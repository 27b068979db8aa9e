/*
 * Exercises TcpNat, which gives each client/server pair a port from a fixed inclusive range.
 * fromClient opens an entry only on a SYN and otherwise finds the pair's entry. fromListener finds
 * an entry by its port and, like fromClient, updates its closing state from the TCP flags. expire
 * drops entries that are idle too long or that have lingered long enough after closing, and
 * returns those that ended with FINs from both sides. Every call takes an explicit time point
 * counted from t0, so the tests drive expiry by passing their own clock values.
 */
#include "engine/stack/tcp_nat.h"

#include <gtest/gtest.h>

namespace corvane::engine::stack {
namespace {

using namespace std::chrono_literals;

const Endpoint kClient{asio::ip::make_address("172.19.0.1"), 40000};
const Endpoint kServer{asio::ip::make_address("198.51.100.7"), 443};
const Clock::time_point t0{};

TEST(TcpNat, SynOpensTranslationBothDirectionsFind) {
  // Ports 10000 through 10009 inclusive give ten translations.
  TcpNat nat(10000, 10009);
  // A plain ACK for a pair that has no entry yet only looks up, so it returns null.
  EXPECT_EQ(nat.fromClient(kClient, kServer, tcpflag::ack, t0), nullptr)
      << "a packet of an unknown connection must not open a translation";
  TcpNatEntry* e = nat.fromClient(kClient, kServer, tcpflag::syn, t0);
  ASSERT_NE(e, nullptr);
  EXPECT_GE(e->port, 10000);
  EXPECT_LE(e->port, 10009);
  EXPECT_EQ(nat.fromClient(kClient, kServer, tcpflag::ack, t0), e);
  // A repeated SYN for an open pair returns the same entry instead of taking a second port.
  EXPECT_EQ(nat.fromClient(kClient, kServer, tcpflag::syn, t0), e) << "a retransmitted SYN";
  EXPECT_EQ(nat.fromListener(e->port, tcpflag::syn | tcpflag::ack, t0), e);
  ASSERT_NE(nat.find(e->port), nullptr);
  EXPECT_EQ(nat.find(e->port)->server, kServer);
  // Only one port is in use here, so the next port up has no entry.
  EXPECT_EQ(nat.fromListener(static_cast<uint16_t>(e->port + 1), tcpflag::ack, t0), nullptr);

  Endpoint otherClient{kClient.address, 40001};
  TcpNatEntry* other = nat.fromClient(otherClient, kServer, tcpflag::syn, t0);
  ASSERT_NE(other, nullptr);
  // A different client port is a different pair and gets its own port.
  EXPECT_NE(other->port, nat.find(e->port)->port);
}

TEST(TcpNat, ExpiryAfterCloseIdleAndExhaustion) {
  // A range of exactly two ports, so two open entries exhaust it.
  TcpNat nat(10000, 10001);
  uint16_t finished = nat.fromClient(kClient, kServer, tcpflag::syn, t0)->port;
  // The trailing 4242 is kept as the entry's clientEnd, which expire hands back later.
  nat.fromClient(kClient, kServer, tcpflag::fin | tcpflag::ack, t0, 4242);
  nat.fromListener(finished, tcpflag::ack, t0);
  EXPECT_FALSE(nat.find(finished)->closing) << "one FIN leaves the other direction open";
  // The listener's FIN at t0+1s completes both directions, so closing is set and the linger starts
  // from this time.
  nat.fromListener(finished, tcpflag::fin | tcpflag::ack, t0 + 1s);
  EXPECT_TRUE(nat.find(finished)->closing);

  Endpoint reset{kClient.address, 40001};
  uint16_t resetPort = nat.fromClient(reset, kServer, tcpflag::syn, t0)->port;
  // A third pair finds no free port and gets null.
  EXPECT_EQ(nat.fromClient({kClient.address, 40002}, kServer, tcpflag::syn, t0), nullptr)
      << "both ports are taken";
  // A reset at t0+2s marks the second entry as closing without any FIN exchange.
  nat.fromListener(resetPort, tcpflag::rst, t0 + 2s);

  // With a linger of 10s, the FIN-closed entry ends at 1s+10s=11s and the reset one at 2s+10s=12s,
  // so neither has gone at 5s.
  EXPECT_TRUE(nat.expire(t0 + 5s, 1h, 10s).empty());
  EXPECT_EQ(nat.size(), 2u) << "closed translations linger for the last acknowledgements";
  // At 11s only the FIN-closed entry is past its linger; the reset one has until 12s.
  auto ended = nat.expire(t0 + 11s, 1h, 10s);
  EXPECT_EQ(nat.find(finished), nullptr);
  EXPECT_NE(nat.find(resetPort), nullptr);
  // Closed by both FINs: returned with the client's end, for the reset that
  // frees the port's pair from TIME_WAIT.
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].port, finished);
  EXPECT_EQ(ended[0].clientEnd, 4242u);
  // The reset entry goes at 12s but is not returned, because it has no TIME_WAIT to clear.
  EXPECT_TRUE(nat.expire(t0 + 12s, 1h, 10s).empty()) << "a reset one leaves no TIME_WAIT";
  EXPECT_EQ(nat.size(), 0u);

  Endpoint idle{kClient.address, 40003};
  uint16_t idlePort = nat.fromClient(idle, kServer, tcpflag::syn, t0 + 20s)->port;
  // The ACK at 50s moves the entry's last activity forward from the SYN at 20s.
  nat.fromClient(idle, kServer, tcpflag::ack, t0 + 50s);
  // At 109s the entry has been idle 59s, one second under the 60s limit.
  nat.expire(t0 + 50s + 59s, 60s, 10s);
  EXPECT_NE(nat.find(idlePort), nullptr) << "traffic keeps a translation alive";
  // At 110s the idle time equals the limit and the entry is removed.
  nat.expire(t0 + 50s + 60s, 60s, 10s);
  EXPECT_EQ(nat.find(idlePort), nullptr);
}

TEST(TcpNat, NewSynOnClosingPairGetsFreshPort) {
  TcpNat nat(10000, 10009);
  uint16_t old = nat.fromClient(kClient, kServer, tcpflag::syn, t0)->port;
  // A client RST marks the pair's entry as closing while it still holds its port.
  nat.fromClient(kClient, kServer, tcpflag::rst, t0 + 1s);
  // A SYN for a pair whose entry is closing opens a new entry on another port instead of reusing
  // the closing one.
  TcpNatEntry* fresh = nat.fromClient(kClient, kServer, tcpflag::syn, t0 + 2s);
  ASSERT_NE(fresh, nullptr);
  uint16_t freshPort = fresh->port;
  EXPECT_NE(freshPort, old);
  // The old entry closed at 1s, so at 30s it is well past the 10s linger.
  nat.expire(t0 + 30s, 1h, 10s);
  EXPECT_EQ(nat.find(old), nullptr);
  EXPECT_EQ(nat.fromClient(kClient, kServer, tcpflag::ack, t0 + 30s)->port, freshPort)
      << "expiring the old translation must not unmap the new one";
}

}  // namespace
}  // namespace corvane::engine::stack
