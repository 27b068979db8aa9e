// Through the TUN device: a client namespace runs the engine with auto_route
// and our vless outbound as the final one; a server namespace behind a veth
// pair runs v2ray's VLESS server and echo services on an address the client
// has no route to but the TUN's, so only v2ray can deliver to it. Plain
// sockets in the client must come back echoed.
#include <gtest/gtest.h>
#include <poll.h>

#include "engine/engine.h"
#include "engine/tests/vless_fixture.h"

namespace corvane::engine {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

// TCP and UDP echo both use this port on 203.0.113.10.
constexpr uint16_t kEchoPort = 7008;

sockaddr_in target() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kEchoPort);
  ::inet_pton(AF_INET, "203.0.113.10", &a.sin_addr);
  return a;
}

// Waits at most 5000ms; a timeout or poll error returns false.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}

// Echoes one TCP connection at a time on 203.0.113.10.
class TcpEcho {
 public:
  TcpEcho() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = target();
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(listen_, 4) < 0)
      throw std::runtime_error("echo listen");
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        // Accept fails once the destructor shuts the listening socket down, which ends the thread.
        if (fd < 0) return;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
          if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        ::close(fd);
      }
    });
  }
  ~TcpEcho() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }

 private:
  int listen_ = -1;
  std::thread thread_;
};

// Failures yield a short or empty string rather than an error; the test compares the result with
// message.
std::string tcpEcho(const std::string& message) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = target();
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == ssize_t(message.size())) {
    // Reading continues until the whole message is back, or until 5s pass with nothing to read.
    while (got.size() < message.size() && readable(fd)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// Sends one datagram and waits up to 5s for one reply; an empty string means no reply came.
std::string udpEcho(const std::string& message) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = target();
  std::string got;
  ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (readable(fd)) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(VlessTun, TcpAndUdpThroughTheTunReachV2ray) {
  NetNs client("cvv-c"), server("cvv-s");
  // Creates a veth pair and moves cvv-b into the server namespace.
  ASSERT_EQ(client.run("ip link add cvv-a type veth peer name cvv-b netns " + server.name()), 0);
  for (const auto& [ns, cmd] : std::vector<std::pair<const NetNs*, std::string>>{
           {&client, "ip addr add 192.0.2.1/24 dev cvv-a"},
           {&client, "ip link set cvv-a up"},
           {&server, "ip addr add 192.0.2.2/24 dev cvv-b"},
           {&server, "ip link set cvv-b up"},
           {&server, "ip addr add 203.0.113.10/32 dev lo"},
       }) {
    ASSERT_EQ(ns->run(cmd), 0) << cmd;
  }
  TestCa ca;
  std::optional<V2rayServer> v2ray;
  std::optional<TcpEcho> tcp;
  std::optional<UdpEchoServer> udp;
  {
    EnterNetNs in(server);
    v2ray.emplace(ca, R"(,"network":"tcp")", "0.0.0.0");
    tcp.emplace();
    udp.emplace("203.0.113.10", kEchoPort);
  }

  EnterNetNs in(client);
  // The test runs twice: once with an empty packet_encoding and once with "xudp".
  for (const char* encoding : {"", "xudp"}) {
    SCOPED_TRACE(encoding);
    std::string doc = R"({
      "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "cvv0",
                    "address": ["172.19.0.1/30"], "auto_route": true, "stack": "system"}],
      "outbounds": [{"type": "vless", "tag": "proxy", "server": "192.0.2.2", "server_port": )" +
                      std::to_string(v2ray->port()) + R"(, "uuid": ")" + kTestUuid +
                      R"(", "packet_encoding": ")" + encoding + R"(",
                     "tls": {"enabled": true, "server_name": "vless.test"}}],
      "route": {"final": "proxy", "default_mark": 20835}
    })";
    auto options = parseOptions(doc);
    ASSERT_TRUE(options) << options.error().text;
    auto instance = Instance::create(*options, Context::background());
    ASSERT_TRUE(instance) << instance.error().text;
    Status started = (*instance)->start();
    ASSERT_TRUE(started) << started.error().text;

    // 300000 bytes is more than one 65536-byte read on either side, so the echo takes several
    // rounds.
    std::string big(300000, 'v');
    EXPECT_TRUE(tcpEcho(big) == big);
    EXPECT_EQ(udpEcho("datagram through the tun"), "datagram through the tun");
    // Each instance is closed inside the loop, before the next encoding creates another one with
    // the same interface name.
    EXPECT_TRUE((*instance)->close());
  }
}

}  // namespace
}  // namespace corvane::engine
