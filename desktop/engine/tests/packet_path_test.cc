// The packet path end to end: a client namespace runs the engine with
// auto_route and a direct outbound, a server namespace behind a veth pair
// runs TCP and UDP echo services on addresses that only its default route
// reaches. Connections from the client must pass the TUN device, and closing
// the instance must leave no route, rule or device behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/tests/netns_fixture.h"

namespace corvane::engine {
namespace {

using namespace std::chrono_literals;
using corvane::testing::EnterNetNs;
using corvane::testing::NetNs;

constexpr uint16_t kEchoPort = 7007;

sockaddr_storage socketAddress(const std::string& ip, uint16_t port, socklen_t& length) {
  sockaddr_storage s{};
  if (ip.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
    length = sizeof(sockaddr_in6);
  }
  return s;
}

std::string addressText(const sockaddr_storage& s) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (s.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// TCP echo on every address of the namespace it is started in, UDP echo on
// each given address (bound one by one, so that replies leave from the address
// the client sent to), all on kEchoPort. One thread serves everything.
class EchoServices {
 public:
  explicit EchoServices(const std::vector<std::string>& udpAddresses) {
    int off = 0, on = 1;
    socklen_t len;
    sockaddr_storage any = socketAddress("::", kEchoPort, len);
    tcp_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(tcp_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ok_ = ::bind(tcp_, reinterpret_cast<sockaddr*>(&any), len) == 0 && ::listen(tcp_, 16) == 0;
    for (const std::string& ip : udpAddresses) {
      sockaddr_storage at = socketAddress(ip, kEchoPort, len);
      int fd = ::socket(at.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ok_ = ok_ && ::bind(fd, reinterpret_cast<sockaddr*>(&at), len) == 0;
      udp_.push_back(fd);
    }
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~EchoServices() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : conns_) ::close(fd);
    for (int fd : udp_) ::close(fd);
    ::close(tcp_);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{tcp_, POLLIN, 0}};
      for (int u : udp_) fds.push_back({u, POLLIN, 0});
      for (int c : conns_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns_.push_back(c);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[65536];
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLen);
        if (n <= 0) continue;
        bool datagram = i <= udp_.size();
        if (datagram) {
          ::sendto(fds[i].fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        } else {
          (void)::send(fds[i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
      }
    }
  }

  int tcp_ = -1;
  std::vector<int> udp_;
  bool ok_ = true;
  std::atomic<bool> stop_{false};
  std::vector<int> conns_;
  std::thread thread_;
};

// Answers every A query on ip:53 with 192.0.2.99.
class DnsResponder {
 public:
  explicit DnsResponder(const std::string& ip = "203.0.113.10") {
    socklen_t len;
    sockaddr_storage at = socketAddress(ip, 53, len);
    fd_ = ::socket(at.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), len) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~DnsResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    while (!stop_) {
      if (!readable(fd_, 50ms)) continue;
      uint8_t buf[512];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 12) continue;
      std::vector<uint8_t> answer(buf, buf + n);
      answer[2] = 0x81, answer[3] = 0x80, answer[7] = 1;
      answer.insert(answer.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 99});
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Connects to a port where the server has no listener and reads: the errno of
// the read (the engine's reset), or 0 when it ended otherwise.
int readErrorFromClosedPort(const std::string& ip) {
  socklen_t len;
  sockaddr_storage to = socketAddress(ip, kEchoPort + 1, len);
  int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0 && readable(fd, 5s)) {
    char c;
    if (::recv(fd, &c, 1, 0) < 0) err = errno;
  }
  ::close(fd);
  return err;
}

// One A query for host.example to ip:53 over UDP or TCP (length-prefixed);
// the answer's last four bytes, or "" when none came from ip.
std::string resolveThrough(const std::string& ip, bool tcp = false) {
  std::vector<uint8_t> query{0xab, 0xcd, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'h', 'o', 's', 't',
                             7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
  socklen_t len;
  sockaddr_storage to = socketAddress(ip, 53, len);
  int fd = ::socket(to.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  uint8_t buf[512];
  ssize_t n = -1;
  sockaddr_storage from{};
  socklen_t fromLen = sizeof from;
  if (tcp) {
    query.insert(query.begin(), {0, static_cast<uint8_t>(query.size())});
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0 &&
        ::send(fd, query.data(), query.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(query.size()) &&
        readable(fd, 5s)) {
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&from), &fromLen);
      // The length prefix, then that many bytes (the connection stays open).
      size_t got = 0, want = 2;
      while (got < want && readable(fd, 5s)) {
        ssize_t r = ::recv(fd, buf + got, want - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
        if (got == 2 && want == 2) want = std::min<size_t>(2 + (buf[0] << 8 | buf[1]), sizeof buf);
      }
      if (got == want && want > 2) {
        std::memmove(buf, buf + 2, got - 2);
        n = static_cast<ssize_t>(got - 2);
      }
    }
  } else {
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
    if (readable(fd, 5s))
      n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  }
  std::string out;
  if (n >= 16 && buf[0] == 0xab && buf[1] == 0xcd && addressText(from) == ip) {
    out = std::to_string(buf[n - 4]) + "." + std::to_string(buf[n - 3]) + "." +
          std::to_string(buf[n - 2]) + "." + std::to_string(buf[n - 1]);
  }
  ::close(fd);
  return out;
}

// Connects, sends, and reads the echo back; the text of the local address
// the connection used, or an error note.
std::string tcpEcho(const std::string& ip, const std::string& message, std::string& localAddress) {
  socklen_t len;
  sockaddr_storage to = socketAddress(ip, kEchoPort, len);
  int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0) {
    ::close(fd);
    return std::string("connect: ") + std::strerror(errno);
  }
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
  localAddress = addressText(local);
  std::string got;
  if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())) {
    while (got.size() < message.size() && readable(fd, 5s)) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

std::string udpEcho(const std::string& ip, const std::string& message) {
  socklen_t len;
  sockaddr_storage to = socketAddress(ip, kEchoPort, len);
  int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string got;
  ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
  if (readable(fd, 5s)) {
    char buf[2048];
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n > 0 && addressText(from) == ip) got.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

const char* const kDocument = R"({
  "inbounds": [{
    "type": "tun", "tag": "tun-in", "interface_name": "cvp0",
    "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"],
    "auto_route": true, "strict_route": true, "stack": "system", "udp_timeout": "1m"
  }],
  "outbounds": [{"type": "direct", "tag": "proxy"}],
  "dns": {"servers": [{"type": "udp", "tag": "remote", "server": "203.0.113.10"}]},
  "route": {
    "rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"},
              {"domain": ["blocked.example"], "action": "reject"}],
    "final": "proxy", "default_mark": 20835
  }
})";

// Joins the client to the server by a veth pair (<prefix>-a, <prefix>-b) on
// 192.0.2.0/24 and 2001:db8:1::/64, the client routing everything through the
// server, whose loopback holds the services' addresses.
void joinByVeth(const NetNs& client, const NetNs& server, const std::string& prefix) {
  const std::string a = prefix + "-a", b = prefix + "-b";
  ASSERT_EQ(client.run("ip link add " + a + " type veth peer name " + b + " netns " + server.name()), 0);
  for (const auto& [ns, cmd] : std::vector<std::pair<const NetNs*, std::string>>{
           {&client, "ip addr add 192.0.2.1/24 dev " + a},
           {&client, "ip -6 addr add 2001:db8:1::1/64 dev " + a + " nodad"},
           {&client, "ip link set " + a + " up"},
           {&client, "ip route add default via 192.0.2.2"},
           {&client, "ip -6 route add default via 2001:db8:1::2"},
           {&server, "ip addr add 192.0.2.2/24 dev " + b},
           {&server, "ip -6 addr add 2001:db8:1::2/64 dev " + b + " nodad"},
           {&server, "ip link set " + b + " up"},
           {&server, "ip addr add 203.0.113.10/32 dev lo"},
           {&server, "ip -6 addr add 2001:db8:2::10/128 dev lo"},
       }) {
    ASSERT_EQ(ns->run(cmd), 0) << cmd;
  }
}

TEST(PacketPath, TrafficPassesTheTunAndCloseLeavesNothing) {
  NetNs client("cvp-c"), server("cvp-s");
  ASSERT_NO_FATAL_FAILURE(joinByVeth(client, server, "cvp"));
  std::string before = client.output("sh -c 'ip rule; ip -6 rule; ip link'");

  std::optional<EchoServices> echo;
  std::optional<DnsResponder> dns;
  {
    EnterNetNs in(server);
    echo.emplace(std::vector<std::string>{"203.0.113.10", "2001:db8:2::10"});
    dns.emplace();
  }
  ASSERT_TRUE(echo->ok());
  ASSERT_TRUE(dns->ok());

  EnterNetNs in(client);
  auto options = parseOptions(kDocument);
  ASSERT_TRUE(options) << options.error().text;
  auto instance = Instance::create(*options, Context::background());
  ASSERT_TRUE(instance) << instance.error().text;
  Status started = (*instance)->start();
  ASSERT_TRUE(started) << started.error().text;

  struct Case {
    std::string server;
    std::string tunSource;  // the source only the TUN route gives
  };
  for (const Case& c : {Case{"203.0.113.10", "172.19.0.1"}, Case{"2001:db8:2::10", "fdfe:dcba:9876::1"}}) {
    SCOPED_TRACE(c.server);
    std::string local;
    std::string message(200000, 'x');
    EXPECT_EQ(tcpEcho(c.server, message, local), message);
    // The server cannot answer that source itself: the reply came through the engine.
    EXPECT_EQ(local, c.tunSource);
    EXPECT_EQ(udpEcho(c.server, "datagram"), "datagram");
    std::string refused = "GET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n";
    EXPECT_EQ(tcpEcho(c.server, refused, local), "") << "a rule on the sniffed name refuses it";
    std::string allowed = "GET / HTTP/1.1\r\nHost: allowed.example\r\n\r\n";
    EXPECT_EQ(tcpEcho(c.server, allowed, local), allowed);
    EXPECT_EQ(readErrorFromClosedPort(c.server), ECONNRESET)
        << "a failed dial resets the client's connection";
  }

  // A query to an address where no server listens is answered by the engine,
  // over UDP and over TCP.
  EXPECT_EQ(resolveThrough("198.18.0.53"), "192.0.2.99");
  EXPECT_EQ(resolveThrough("198.18.0.53", true), "192.0.2.99");

  ASSERT_TRUE((*instance)->close());
  EXPECT_EQ(client.output("sh -c 'ip rule; ip -6 rule; ip link'"), before);
  EXPECT_EQ(client.output("ip route show table 2022"), "");
  EXPECT_EQ(client.output("ip -6 route show table 2022"), "");
}

// A machine with IPv6 on its uplink but an IPv4-only device: strict_route
// makes IPv6 unreachable for the machine's traffic, yet the engine's own
// marked sockets must still go out over IPv6 (here: the nameserver that
// answers hijacked queries), and IPv4 must pass the device.
const char* const kIpv4OnlyDocument = R"({
  "inbounds": [{
    "type": "tun", "tag": "tun-in", "interface_name": "cvq0",
    "address": ["172.19.0.1/30"],
    "auto_route": true, "strict_route": true, "stack": "system", "udp_timeout": "1m"
  }],
  "outbounds": [{"type": "direct", "tag": "proxy"}],
  "dns": {"servers": [{"type": "udp", "tag": "remote", "server": "2001:db8:2::53"}]},
  "route": {
    "rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"}],
    "final": "proxy", "default_mark": 20835
  }
})";

TEST(PacketPath, StrictRouteUnreachableFamilyCaughtTheEnginesMarkedSockets) {
  NetNs client("cvq-c"), server("cvq-s");
  ASSERT_NO_FATAL_FAILURE(joinByVeth(client, server, "cvq"));
  ASSERT_EQ(server.run("ip -6 addr add 2001:db8:2::53/128 dev lo"), 0);
  std::optional<EchoServices> echo;
  std::optional<DnsResponder> dns;
  {
    EnterNetNs in(server);
    echo.emplace(std::vector<std::string>{"203.0.113.10", "2001:db8:2::10"});
    dns.emplace("2001:db8:2::53");
  }
  ASSERT_TRUE(echo->ok());
  ASSERT_TRUE(dns->ok());

  EnterNetNs in(client);
  auto options = parseOptions(kIpv4OnlyDocument);
  ASSERT_TRUE(options) << options.error().text;
  auto instance = Instance::create(*options, Context::background());
  ASSERT_TRUE(instance) << instance.error().text;
  Status started = (*instance)->start();
  ASSERT_TRUE(started) << started.error().text;

  std::string local;
  std::string message(20000, 'x');
  EXPECT_EQ(tcpEcho("203.0.113.10", message, local), message);
  EXPECT_EQ(local, "172.19.0.1");
  EXPECT_EQ(udpEcho("203.0.113.10", "datagram"), "datagram");
  EXPECT_EQ(resolveThrough("198.18.0.53"), "192.0.2.99") << "the engine asks its IPv6 nameserver";
  EXPECT_EQ(tcpEcho("2001:db8:2::10", "leak", local), "connect: Network is unreachable")
      << "the machine's own IPv6 stays blocked";
  ASSERT_TRUE((*instance)->close());
}

}  // namespace
}  // namespace corvane::engine
