// The engine honours what the kill-switch patch writes: a patched
// configuration brings up the tunnel device the ruleset lets through, and
// the engine's own connections carry the mark the ruleset exempts, so they
// leave the host while the block is armed and nothing else does.
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "corvaned/engine.h"
#include "corvaned/killswitch.h"
#include "corvaned/killswitch_linux.h"
#include "corvaned/killswitch_patch.h"
#include "corvaned/tests/killswitch_netns.h"

using namespace corvane;
using corvane::nstest::inNetns;
using corvane::nstest::TestNetns;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNode = "198.51.100.1";
constexpr const char* kOther = "198.51.100.2";  // not a node
constexpr uint16_t kPort = 443;

// A configuration as a backend sends it: its own device name, no mark.
const std::string kConfig =
    R"({"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"tun9","address":["172.19.0.1/30"]}],)"
    R"("outbounds":[{"type":"direct","tag":"direct"}]})";

class KillSwitchEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client.ok() && server.ok());
    ASSERT_TRUE(nstest::linkVeth(client, server));
    ASSERT_TRUE(server.ip("addr add " + std::string(kNode) + "/24 dev " + server.name()));
    ASSERT_TRUE(server.ip("addr add " + std::string(kOther) + "/24 dev " + server.name()));
    ASSERT_TRUE(client.ip("addr add 198.51.100.10/24 dev " + client.name()));
    auto opened = inNetns(server.name(), [this] {
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kPort);
      return ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
             ::listen(listener, 4) == 0;
    });
    ASSERT_TRUE(opened && *opened);
    dir = fs::temp_directory_path() / ("cvk-engine-" + std::to_string(::getpid()));
  }
  void TearDown() override {
    if (listener >= 0) ::close(listener);
    fs::remove_all(dir);
  }

  // What the server received on one accepted connection, "" when none came.
  std::string serverReceived(int waitMs) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return "";
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return "";
    pollfd q{conn, POLLIN, 0};
    char buf[16] = {};
    ssize_t n = ::poll(&q, 1, 3000) == 1 ? ::recv(conn, buf, sizeof buf, 0) : -1;
    ::close(conn);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }

  TestNetns client{"e"}, server{"f"};
  int listener = -1;
  fs::path dir;
};

// Dials kOther through the direct outbound and sends "ping"; the error text
// when the stream could not be opened or written.
std::string dialAndSend(ProxyEngine& engine, int timeoutMs) {
  auto inst = engine.instance();
  if (!inst) return "no instance";
  auto ctx = Context::withTimeout(Context::background(), std::chrono::milliseconds(timeoutMs));
  auto stream = inst->dialTcp("direct", {kOther, kPort}, *ctx);
  if (!stream) return stream.error().text;
  const char msg[] = "ping";
  auto wrote = (*stream)->write(std::as_bytes(std::span(msg, 4)), *ctx);
  (*stream)->close();
  return wrote ? "" : wrote.error().text;
}

TEST_F(KillSwitchEngine, PatchedConfigRunsOnTheTunnelDeviceAndItsMarkPassesTheBlock) {
  auto done = inNetns(client.name(), [this] {
    auto ks = NewKillSwitch(std::make_shared<nftFirewall>(), dir.string(), bootID);
    EXPECT_TRUE(ks->Arm({NodeAddr{*IPAddr::parse(kNode), kPort, kPort}}, {}));
    auto engine = NewProxyEngine();

    // Without the mark the engine's own connection is held back like any other.
    auto interfaceOnly = patchConfigForKillSwitch(kConfig, false);
    EXPECT_TRUE(interfaceOnly && engine->Start(*interfaceOnly));
    EXPECT_NE(::if_nametoindex("corvane0"), 0u);
    EXPECT_NE(dialAndSend(*engine, 300), "");
    EXPECT_EQ(serverReceived(200), "");

    // With the patch as the server applies it, the connection leaves.
    auto patched = patchConfigForKillSwitch(kConfig, true);
    EXPECT_TRUE(patched);
    auto started = engine->Start(*patched);
    EXPECT_TRUE(started) << started.error().text;
    EXPECT_NE(::if_nametoindex("corvane0"), 0u) << "the patched device name is not in use";
    EXPECT_EQ(::if_nametoindex("tun9"), 0u);
    EXPECT_EQ(dialAndSend(*engine, 3000), "");
    EXPECT_EQ(serverReceived(3000), "ping");

    (void)engine->Stop();
    EXPECT_EQ(::if_nametoindex("corvane0"), 0u);
    EXPECT_TRUE(ks->Disarm());
    return true;
  });
  ASSERT_TRUE(done) << "could not enter " << client.name();
}

}  // namespace
