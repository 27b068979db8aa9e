/*
 * Tests tcp_ping against local listeners. A bound, listening socket answers within 2 seconds both
 * by numeric address and by name, while a closed port and a host string with an embedded NUL fail.
 * A listener whose accept queue is full lets a ping run only until its time-out.
 */
#include "lib/tcp_ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "support/https_server.h"

namespace corvane::app {
namespace {

TEST(TcpPingTest, LoopbackListenerAnswersAndClosedPortDoesNot) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Binding port 0 lets the kernel choose the port, which getsockname reads back.
  uint16_t port = ntohs(addr.sin_port);

  auto ms = tcp_ping("127.0.0.1", port);
  ASSERT_TRUE(ms);
  EXPECT_LT(*ms, 2000u);
  EXPECT_TRUE(tcp_ping("localhost", port)) << "names go through the resolver";
  close(fd);

  EXPECT_FALSE(tcp_ping("127.0.0.1", uint16_t(testing::closedPort())));
  EXPECT_FALSE(tcp_ping(std::string("127.0.0.1\0x", 11), port));
}

// A listener whose accept queue is full drops further handshakes, so the
// connect neither succeeds nor fails: only the time-out ends it.
TEST(TcpPingTest, UnansweredConnectEndsAtTheTimeout) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Backlog 0 with no accept calls keeps the queue as small as the kernel allows.
  ASSERT_EQ(listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Every answered ping stays in the accept queue until it fills.
  int answered = 0;
  while (answered < 16 && tcp_ping("127.0.0.1", ntohs(addr.sin_port), std::chrono::milliseconds(100))) answered++;
  ASSERT_LT(answered, 16) << "the accept queue never filled";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tcp_ping("127.0.0.1", ntohs(addr.sin_port), std::chrono::milliseconds(100)));
  // Failing no sooner than 100 ms shows the time-out ended the connect, not a refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  close(fd);
}

}  // namespace
}  // namespace corvane::app
