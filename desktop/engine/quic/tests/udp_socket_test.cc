#include "engine/quic/udp_socket.h"

#include <net/if.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace corvane::engine::quic {
namespace {

int intOption(int fd, int option) {
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(fd, SOL_SOCKET, option, &v, &len);
  return v;
}

// Every QUIC socket must carry the engine's mark and binding, or the kill
// switch drops the tunnel; its buffers must hold a burst at speed.
TEST(UdpSocket, CarriesMarkDeviceAndLargeBuffers) {
  asio::io_context io;
  asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), 443);
  auto s = UdpSocket::open(io.get_executor(), server, SocketOptions{0x2a5, "lo", 8 << 20});
  ASSERT_TRUE(s) << s.error().text;
  int fd = s->socket().native_handle();
  EXPECT_EQ(intOption(fd, SO_MARK), 0x2a5);
  char device[IF_NAMESIZE] = {};
  socklen_t len = sizeof device;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, &len), 0);
  EXPECT_STREQ(device, "lo");
  // As root the limits of net.core do not apply; the kernel doubles the figure.
  EXPECT_GE(intOption(fd, SO_RCVBUF), 8 << 20);
  EXPECT_GE(intOption(fd, SO_SNDBUF), 8 << 20);
  EXPECT_NE(s->local().text().find("0.0.0.0:"), std::string::npos) << s->local().text();

  auto bad = UdpSocket::open(io.get_executor(), server, SocketOptions{0, "no-such-if0", 0});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("bind to interface no-such-if0"), std::string::npos) << bad.error().text;
}

// The dial fields reuse_addr and inet4/inet6_bind_address: the source of the
// server's family is bound, the other family's ignored, a foreign one named.
TEST(UdpSocket, BindsTheSourceOfTheServersFamilyAndReusesAddresses) {
  asio::io_context io;
  asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), 443);
  SocketOptions options;
  options.reuseAddress = true;
  options.source4 = asio::ip::make_address("127.0.0.2");
  options.source6 = asio::ip::make_address("::1");
  auto s = UdpSocket::open(io.get_executor(), server, options);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(intOption(s->socket().native_handle(), SO_REUSEADDR), 1);
  EXPECT_TRUE(s->local().text().starts_with("127.0.0.2:")) << s->local().text();

  auto plain = UdpSocket::open(io.get_executor(), server, SocketOptions{});
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(intOption(plain->socket().native_handle(), SO_REUSEADDR), 0);

  options.source4 = asio::ip::make_address("192.0.2.77");
  auto foreign = UdpSocket::open(io.get_executor(), server, options);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().text.find("bind 192.0.2.77: "), std::string::npos) << foreign.error().text;
}

// Batches of equal segments and a short tail arrive as the datagrams they
// were, whether the kernel segments them or they go one by one.
TEST(UdpSocket, BatchesArriveAsSeparateDatagrams) {
  for (bool segmentation : {false, true}) {
    SCOPED_TRACE(segmentation);
    asio::io_context io;
    asio::ip::udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    auto a = UdpSocket::open(io.get_executor(), any, SocketOptions{0, "", 0, segmentation});
    auto b = UdpSocket::open(io.get_executor(), any, SocketOptions{0, "", 0, segmentation});
    ASSERT_TRUE(a && b);
    auto to = SocketAddress::from(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                          b->socket().local_endpoint().port()));
    std::vector<std::byte> data(5 * 1200 + 300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = std::byte(i / 1200 + 1);
    auto sent = a->send(to, data, 1200, 6);
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(*sent, 6u);
    std::vector<size_t> sizes;
    for (int tries = 0; tries < 100 && sizes.size() < 6; ++tries) {
      auto got = b->receive();
      ASSERT_TRUE(got) << got.error().text;
      for (auto& r : *got) {
        sizes.push_back(r.data.size());
        EXPECT_EQ(r.data.front(), std::byte(sizes.size()));
      }
      if (got->empty()) ::usleep(1000);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1200, 1200, 1200, 1200, 1200, 300}));
  }
}

}  // namespace
}  // namespace corvane::engine::quic
