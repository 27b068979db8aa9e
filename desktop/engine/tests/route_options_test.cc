// route-options on connections from the TUN device, end to end in a namespace
// of the test's own: the device takes 198.51.100.0/24, and the rules send each
// address to servers on loopback that only the overrides name. The servers
// report what arrived: the sender's port, which datagrams got through, and
// how the client's ClientHello was cut into segments and records.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/tests/echo_server.h"
#include "engine/tests/loopback.h"
#include "engine/tests/netns_fixture.h"
#include "engine/tests/tls_hello_capture.h"

namespace corvane::engine {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

constexpr std::string_view kName = "filtered.example";

bool readable(int fd, std::chrono::milliseconds timeout = 5s) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

sockaddr_in address(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Answers each datagram twice: "stray" from a second socket, then
// "<payload>:<sender's port>" from the one it was sent to.
class UdpPortEcho {
 public:
  UdpPortEcho() : fd_(bindLoopback(&port_, SOCK_DGRAM)), stray_(bindLoopback(&strayPort_, SOCK_DGRAM)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (!readable(fd_, 50ms)) continue;
        char buf[512];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) continue;
        std::string answer = std::string(buf, size_t(n)) + ":" + std::to_string(ntohs(from.sin_port));
        ::sendto(stray_, "stray", 5, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    });
  }
  ~UdpPortEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(stray_);
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0, strayPort_ = 0;
  int fd_, stray_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads one ClientHello per connection and answers "ok": the handshake
// records it came in, in order, for the test to look into.
class HelloServer {
 public:
  HelloServer() : listen_(bindLoopback(&port_)) {
    thread_ = std::thread([this] {
      for (int fd; (fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::vector<std::string> got = readHello(fd);
        {
          std::lock_guard lock(mu_);
          records_ = std::move(got);
        }
        (void)::send(fd, "ok", 2, MSG_NOSIGNAL);
        ::close(fd);
      }
    });
  }
  ~HelloServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  // Record bodies until they hold the whole handshake message.
  static std::vector<std::string> readHello(int fd) {
    std::string bytes, message;
    std::vector<std::string> records;
    size_t at = 0;
    auto whole = [&message] {
      if (message.size() < 4) return false;
      size_t length = size_t(uint8_t(message[1])) << 16 | size_t(uint8_t(message[2])) << 8 |
                      size_t(uint8_t(message[3]));
      return message.size() >= 4 + length;
    };
    while (!whole()) {
      if (bytes.size() - at >= 5) {
        size_t length = uint8_t(bytes[at + 3]) << 8 | uint8_t(bytes[at + 4]);
        if (bytes.size() - at - 5 >= length) {
          if (bytes[at] != 22) return records;
          records.push_back(bytes.substr(at + 5, length));
          message += records.back();
          at += 5 + length;
          continue;
        }
      }
      if (!readable(fd)) return records;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return records;
      bytes.append(buf, size_t(n));
    }
    return records;
  }

  uint16_t port_ = 0;
  int listen_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> records_;
};

// Sends message, the first `first` bytes apart from the rest when given, and
// reads until want bytes came back.
std::string tcpExchange(const std::string& ip, uint16_t port, const std::string& message, size_t want,
                        size_t first = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = address(ip, port);
  auto sent = [fd](std::string_view part) {
    return ::send(fd, part.data(), part.size(), MSG_NOSIGNAL) == ssize_t(part.size());
  };
  std::string got;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (ok && first > 0) {
    ok = sent(std::string_view(message).substr(0, first));
    std::this_thread::sleep_for(50ms);
  }
  if (ok && sent(std::string_view(message).substr(first))) {
    while (got.size() < want && readable(fd)) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return got;
}

// A UDP client socket of the test's, bound once so that every send belongs to
// the same session.
class UdpClient {
 public:
  UdpClient() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpClient() { ::close(fd_); }
  // Sends message to ip:9 and collects datagrams from there until the echo
  // ("<message>:<port>") comes; every one of them, in order.
  std::vector<std::string> exchange(const std::string& ip, const std::string& message) {
    sockaddr_in to = address(ip, 9);
    ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<std::string> got;
    while (readable(fd_)) {
      char buf[512];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0) break;
      if (from.sin_addr.s_addr != to.sin_addr.s_addr || from.sin_port != to.sin_port) {
        got.push_back("from elsewhere");
        continue;
      }
      got.emplace_back(buf, size_t(n));
      if (got.back().rfind(message + ":", 0) == 0) break;
    }
    return got;
  }

 private:
  int fd_;
};

// The engine's port as the echo reports it, from the last datagram.
std::string senderPort(const std::vector<std::string>& got) {
  if (got.empty()) return "";
  return got.back().substr(got.back().find(':') + 1);
}

std::string document(uint16_t tcp, uint16_t udp, uint16_t hello) {
  std::string t = std::to_string(tcp), u = std::to_string(udp), h = std::to_string(hello);
  return R"({
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "cvro0", "address": ["172.19.0.1/30"],
                "auto_route": true, "route_address": ["198.51.100.0/24"], "udp_timeout": "5m"}],
  "outbounds": [{"type": "direct", "tag": "direct"}],
  "route": {"rules": [
    {"ip_cidr": "198.51.100.1/32", "action": "route-options", "override_address": "127.0.0.1", "override_port": )" + t + R"(},
    {"ip_cidr": "198.51.100.2/32", "action": "route-options", "override_address": "localhost"},
    {"ip_cidr": "198.51.100.2/32", "outbound": "direct", "override_port": )" + t + R"(},
    {"ip_cidr": "198.51.100.3/32", "action": "route-options", "udp_timeout": "1s"},
    {"ip_cidr": ["198.51.100.3/32", "198.51.100.4/32"], "outbound": "direct",
     "override_address": "127.0.0.1", "override_port": )" + u + R"(},
    {"ip_cidr": "198.51.100.5/32", "outbound": "direct", "override_address": "127.0.0.1",
     "override_port": )" + u + R"(, "udp_connect": true},
    {"ip_cidr": "198.51.100.6/32", "action": "sniff"},
    {"ip_cidr": ["198.51.100.6/32", "198.51.100.7/32"], "action": "route-options",
     "override_address": "127.0.0.1", "override_port": )" + h + R"(},
    {"port": 1, "outbound": "direct", "tls_fragment": true, "tls_fragment_fallback_delay": "100ms"},
    {"port": 2, "outbound": "direct", "tls_record_fragment": true},
    {"port": 3, "outbound": "direct", "tls_fragment": true, "tls_record_fragment": true}
  ], "final": "direct"}
})";
}

class RouteOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = parseOptions(document(tcp.port(), udp.port(), hello.port()));
    ASSERT_TRUE(options) << options.error().text;
    auto made = Instance::create(*options, Context::background());
    ASSERT_TRUE(made) << made.error().text;
    instance = std::move(*made);
    Status started = instance->start();
    ASSERT_TRUE(started) << started.error().text;
  }
  void TearDown() override {
    if (instance) {
      EXPECT_TRUE(instance->close());
    }
  }

  NetNs ns{"cvro"};
  EnterNetNs inside{ns};
  EchoServer tcp;
  UdpPortEcho udp;
  HelloServer hello;
  std::unique_ptr<Instance> instance;
};

TEST_F(RouteOptions, OverridesSendConnectionsElsewhere) {
  // An address, and a name looked up the way the direct outbound names hosts.
  for (std::string ip : {"198.51.100.1", "198.51.100.2"}) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(tcpExchange(ip, 80, "hello", 5), "hello");
  }
  EXPECT_EQ(tcp.peers(), (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));

  // Replies read as from the address the client sent to; a connected socket
  // takes none but the peer's.
  UdpClient plain, connected;
  auto got = plain.exchange("198.51.100.4", "a");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "stray");
  EXPECT_EQ(got[1].substr(0, 2), "a:");
  got = connected.exchange("198.51.100.5", "b");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(0, 2), "b:");
}

// The stack looks for idle sessions every 5 s: a session of 1 s must be gone
// after 8 s, while one under the inbound's 5 min goes on.
TEST_F(RouteOptions, UdpTimeoutEndsAnIdleSessionEarly) {
  UdpClient shortLived, longLived;
  std::string shortPort = senderPort(shortLived.exchange("198.51.100.3", "s"));
  std::string longPort = senderPort(longLived.exchange("198.51.100.4", "l"));
  ASSERT_FALSE(shortPort.empty());
  ASSERT_FALSE(longPort.empty());
  std::this_thread::sleep_for(8s);
  EXPECT_NE(senderPort(shortLived.exchange("198.51.100.3", "s")), shortPort)
      << "the 1 s session still had its socket";
  EXPECT_EQ(senderPort(longLived.exchange("198.51.100.4", "l")), longPort)
      << "the inbound's session ended";
}

// The client's own ClientHello, sniffed by a rule or read for the cut alone,
// reaches the server in pieces: no segment or record carries the name whole,
// and the relay goes on after it (the server's answer comes back). The client
// sends its first bytes apart, so the hello must be gathered before the cut.
TEST_F(RouteOptions, TheClientsHelloIsCutIntoSegmentsAndRecords) {
  const auto flight = openSslHello(std::string(kName));
  const std::string helloText(reinterpret_cast<const char*>(flight.data()), flight.size());
  struct Case {
    uint16_t port;
    bool segments, records;
  };
  for (std::string ip : {"198.51.100.6", "198.51.100.7"}) {
    for (Case c : {Case{1, true, false}, Case{2, false, true}, Case{3, true, true}}) {
      SCOPED_TRACE(::testing::Message() << ip << " segments " << c.segments << " records " << c.records);
      SegmentCapture capture(hello.port());
      EXPECT_EQ(tcpExchange(ip, c.port, helloText, 2, 10), "ok");
      size_t helloSegments = 0;
      for (const std::string& p : capture.payloads()) {
        if (c.segments) {
          EXPECT_EQ(p.find(kName), std::string::npos) << "a segment carries the name whole";
        }
        if (p.find("filtered") != std::string::npos || p.find(".example") != std::string::npos) helloSegments++;
      }
      EXPECT_EQ(helloSegments, c.segments ? 2u : 1u);
      auto records = hello.records();
      EXPECT_EQ(records.size(), c.records ? 2u : 1u);
      for (const std::string& r : records) {
        if (c.records) {
          EXPECT_EQ(r.find(kName), std::string::npos) << "a record carries the name whole";
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvane::engine
