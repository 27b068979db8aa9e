// What an armed kill switch lets out of the host. A client namespace, where
// the kill switch is armed, is wired by a veth pair to a server namespace that
// holds every address the test talks to: a node, a host that is not a node,
// and a resolver on a private range, each in both families.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "corvaned/killswitch.h"
#include "corvaned/killswitch_linux.h"
#include "corvaned/killswitch_policy.h"
#include "corvaned/tests/killswitch_netns.h"

using namespace corvane;
using corvane::nstest::inNetns;
using corvane::nstest::TestNetns;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNode4 = "198.51.100.1";
constexpr const char* kOther4 = "198.51.100.2";
constexpr const char* kResolver = "10.213.0.1";
constexpr const char* kNode6 = "2001:db8:5::1";
constexpr const char* kOther6 = "2001:db8:5::2";
constexpr const char* kResolver6 = "fd13:5::1";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_storage endpoint(const char* ip, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  auto addr = *IPAddr::parse(ip);
  if (addr.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    std::memcpy(&s6->sin6_addr, addr.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    std::memcpy(&s4->sin_addr, addr.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

// Server side: one wildcard socket per family, protocol and port, opened in
// the server namespace.
struct Servers {
  std::map<std::tuple<bool, int, uint16_t>, Fd> socks;  // (v6, type, port)

  bool open(bool v6, int type, uint16_t port) {
    Fd fd(::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    socklen_t len;
    auto ss = endpoint(v6 ? "::" : "0.0.0.0", port, len);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
    if (type == SOCK_STREAM && ::listen(fd.get(), 16) != 0) return false;
    socks.emplace(std::make_tuple(v6, type, port), std::move(fd));
    return true;
  }

  // Whether the server saw the client's connection or datagram, consuming it.
  bool received(const char* ip, int type, uint16_t port, int waitMs) {
    int fd = socks.at({IPAddr::parse(ip)->v6, type, port}).get();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return false;
    if (type == SOCK_STREAM) {
      Fd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      return conn.get() >= 0;
    }
    char buf[64];
    return ::recv(fd, buf, sizeof buf, 0) > 0;
  }
};

// Client side, run in the client namespace: true when the connection was
// established within waitMs or the datagram was handed to the network.
bool reach(const char* ip, int type, uint16_t port, uint32_t mark, int waitMs) {
  auto addr = *IPAddr::parse(ip);
  Fd fd(::socket(addr.v6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (mark && ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return false;
  socklen_t len;
  auto ss = endpoint(ip, port, len);
  if (type == SOCK_DGRAM)
    return ::sendto(fd.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), len) == 1;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS)
    return false;
  // A dropped SYN is retried, not refused, so a blocked connect shows only as
  // a handshake that does not complete.
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, waitMs) != 1) return false;
  int err = 0;
  socklen_t errLen = sizeof err;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen);
  return err == 0;
}

class KillSwitchLeak : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client.ok() && server.ok());
    ASSERT_TRUE(nstest::linkVeth(client, server));
    std::string c = client.name(), s = server.name();
    for (const char* a : {kNode4, kOther4, kResolver})
      ASSERT_TRUE(server.ip("addr add " + std::string(a) + "/24 dev " + s));
    for (const char* a : {kNode6, kOther6, kResolver6})
      ASSERT_TRUE(server.ip("addr add " + std::string(a) + "/64 dev " + s + " nodad"));
    ASSERT_TRUE(client.ip("addr add 198.51.100.10/24 dev " + c));
    ASSERT_TRUE(client.ip("addr add 10.213.0.10/24 dev " + c));
    ASSERT_TRUE(client.ip("addr add 2001:db8:5::10/64 dev " + c + " nodad"));
    ASSERT_TRUE(client.ip("addr add fd13:5::10/64 dev " + c + " nodad"));
    auto opened = inNetns(s, [this] {
      bool ok = true;
      for (bool v6 : {false, true})
        for (int type : {SOCK_STREAM, SOCK_DGRAM})
          for (uint16_t port : {443, 8443, 53, 5353}) ok = ok && servers.open(v6, type, port);
      return ok;
    });
    ASSERT_TRUE(opened && *opened);
    dir = fs::temp_directory_path() / ("cvk-leak-" + std::to_string(::getpid()));
  }
  void TearDown() override { fs::remove_all(dir); }

  TestNetns client{"c"}, server{"s"};
  Servers servers;
  fs::path dir;
};

struct Probe {
  const char* what;
  const char* ip;
  int type;
  uint16_t port;
  uint32_t mark;
  bool passes;
};

TEST_F(KillSwitchLeak, ArmedWithoutTunnelOnlyNodesLocalNetworkAndMarkedTrafficLeave) {
  const Probe probes[] = {
      {"tcp to a node", kNode4, SOCK_STREAM, 443, 0, true},
      {"udp to a node", kNode4, SOCK_DGRAM, 443, 0, true},
      {"tcp to an ipv6 node", kNode6, SOCK_STREAM, 443, 0, true},
      {"tcp to a host that is not a node", kOther4, SOCK_STREAM, 443, 0, false},
      {"udp to a host that is not a node", kOther4, SOCK_DGRAM, 443, 0, false},
      {"tcp to an ipv6 host that is not a node", kOther6, SOCK_STREAM, 443, 0, false},
      {"tcp to a node's address on another port", kNode4, SOCK_STREAM, 8443, 0, false},
      {"udp dns to a private-range resolver", kResolver, SOCK_DGRAM, 53, 0, false},
      {"tcp dns to a private-range resolver", kResolver, SOCK_STREAM, 53, 0, false},
      {"udp to the local network on another port", kResolver, SOCK_DGRAM, 5353, 0, true},
      {"udp dns to a private-range ipv6 resolver", kResolver6, SOCK_DGRAM, 53, 0, false},
      {"tcp dns to a private-range ipv6 resolver", kResolver6, SOCK_STREAM, 53, 0, false},
      {"udp to the ipv6 local network on another port", kResolver6, SOCK_DGRAM, 5353, 0, true},
      {"marked tcp to a host that is not a node", kOther4, SOCK_STREAM, 443, kKillSwitchMark, true},
      {"marked udp dns to the resolver", kResolver, SOCK_DGRAM, 53, kKillSwitchMark, true},
      {"marked tcp to an ipv6 host that is not a node", kOther6, SOCK_STREAM, 443, kKillSwitchMark, true},
      {"marked udp dns to the ipv6 resolver", kResolver6, SOCK_DGRAM, 53, kKillSwitchMark, true},
  };
  auto check = [&](const char* phase, bool armed) {
    for (const auto& p : probes) {
      bool want = armed ? p.passes : true;
      // A pass gets time for a slow machine; a drop gets the time in which
      // an answer from a directly attached host would long have come back.
      int waitMs = want ? 3000 : 200;
      auto sent = inNetns(client.name(), [&] { return reach(p.ip, p.type, p.port, p.mark, waitMs); });
      ASSERT_TRUE(sent) << "could not enter " << client.name();
      // A drop must leave nothing at the server; a pass must arrive.
      bool arrived = servers.received(p.ip, p.type, p.port, waitMs);
      EXPECT_EQ(*sent, want) << phase << ": " << p.what;
      EXPECT_EQ(arrived, want) << phase << ": " << p.what;
    }
  };

  check("before arming", false);

  // The policy comes from a configuration exactly as a start request brings it.
  auto nodes = nodesFromConfigs({std::string(R"({"outbounds":[
      {"type":"vless","tag":"a","server":")") + kNode4 + R"(","server_port":443},
      {"type":"hysteria2","tag":"b","server":")" + kNode6 + R"(","server_port":443},
      {"type":"direct","tag":"direct"}]})"});
  ASSERT_TRUE(nodes) << nodes.error().text;
  auto ks = NewKillSwitch(std::make_shared<nftFirewall>(), dir.string(), bootID);
  auto armed = inNetns(client.name(), [&] { return ks->Arm(*nodes, {}).ok(); });
  ASSERT_TRUE(armed && *armed);
  check("armed", true);

  auto released = inNetns(client.name(), [&] { return ks->Disarm().ok(); });
  ASSERT_TRUE(released && *released);
  check("after disarm", false);
}

}  // namespace
