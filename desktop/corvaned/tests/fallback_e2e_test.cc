// Candidate runs end to end: the control server, the supervisor and the real
// engine, whose "proxy" outbound is a direct one reaching a loopback HTTPS
// server. The whole process runs in a network namespace of its own (made in
// main), so the TUN devices and routes of the candidates touch nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

// posix_spawnp takes the environment as an argument; POSIX has this variable defined but leaves
// declaring it to the program.
extern char** environ;

#include "corvaned/engine.h"
#include "corvaned/fallback.h"
#include "corvaned/https_client.h"
#include "corvaned/ipc.h"
#include "corvaned/killswitch.h"
#include "corvaned/listen_unix.h"
#include "corvaned/netkey.h"
#include "corvaned/probe.h"
#include "corvaned/tests/https_test_server.h"
#include "corvaned/tests/killswitch_fakes.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set only by main, when the process is root and unshare and the route setup both succeed.
// Otherwise SetUp skips every fixture test and TearDown returns early, since nothing was built.
bool inOwnNamespace = false;

// A document whose "proxy" outbound is of the given kind; extra goes into it.
std::string config(const std::string& proxyType, const std::string& extra = "") {
  // Only the outbound tagged "proxy" varies; extra is spliced inside that object right after the
  // tag, so it must begin with a comma. For example, config("block") gives the outbound
  // {"type":"block","tag":"proxy"}.
  return R"({"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"cvse-tun0","address":["172.19.0.1/30"]}],)"
         R"("outbounds":[{"type":")" +
         proxyType + R"(","tag":"proxy")" + extra + "}]}";
}
// A direct outbound reaches the loopback HTTPS server, so the probe passes.
const std::string kPasses = config("direct");
// A block outbound lets the engine start but carries no traffic, so the probe fails.
const std::string kFailsProbe = config("block");
// The unknown key makes the engine's decoder refuse the document when it starts, giving the
// "decode config: " errors.
const std::string kRefused = config("direct", R"(,"no_such_option":1)");

// The same id goes into the client documents and the server's client list, so the server accepts
// the tunnel.
const char* kVlessUuid = "5783a3e7-e373-51cd-8642-c83782b807c5";

// A document whose "proxy" is a plain VLESS server on host and port.
std::string vlessConfig(uint16_t port, const std::string& host = "127.0.0.1") {
  // Fills in the outbound's server, server_port and uuid fields; host defaults to 127.0.0.1.
  return config("vless", R"(,"server":")" + host + R"(","server_port":)" + std::to_string(port) + R"(,"uuid":")" +
                        kVlessUuid + R"(")");
}

// A loopback port nobody listens on right now.
uint16_t freePort() {
  // Binding with port zero lets the kernel pick a port, and getsockname reads back which one it
  // chose.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// True when a TCP connect succeeds; used as a readiness check, opening and closing one socket per
// call.
bool accepts(const std::string& host, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Debian's v2ray as a VLESS server without TLS on a loopback address; stop()
// is the server dying under its clients.
class VlessServer {
 public:
  VlessServer(const std::filesystem::path& dir, uint16_t port, std::string host = "127.0.0.1")
      : host_(std::move(host)), port_(port) {
    // The file name includes the port, so two servers in one directory do not overwrite each
    // other's settings.
    std::string file = (dir / ("v2ray-" + std::to_string(port) + ".json")).string();
    std::ofstream(file) << R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":")" << host_ << R"(","port":)" << port
                        << R"(,"protocol":"vless","settings":{"clients":[{"id":")" << kVlessUuid
                        << R"("}],"decryption":"none"},"streamSettings":{"network":"tcp","security":"none"}}],)"
                        << R"("outbounds":[{"protocol":"freedom"}]})";
    std::vector<std::string> argv{"v2ray", "-config", file};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The server's stdout and stderr go to /dev/null so its output does not mix with the test's.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp searches PATH for the program; if the spawn fails, pid_ stays -1 and up() is
    // false.
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Polls up to 250 times at 20 ms, about 5 s, until the port accepts.
    for (int i = 0; i < 250 && pid_ > 0 && !accepts(host_, port_); i++) std::this_thread::sleep_for(20ms);
  }
  ~VlessServer() { stop(); }
  bool up() const { return pid_ > 0 && accepts(host_, port_); }
  // SIGKILL ends the server at once; waitpid reaps it before stop returns, and resetting pid_
  // makes the destructor's second call do nothing.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string host_;
  uint16_t port_;
  pid_t pid_ = -1;
};

std::string candidate(const std::string& label, const std::string& cfg) {
  // cfg is inserted as raw JSON, not quoted, so it must be a complete JSON object.
  return R"({"label":")" + label + R"(","config":)" + cfg + "}";
}

// Threads of this process now; exited threads leave the list at once.
size_t threadCount() {
  size_t n = 0;
  // Each entry of /proc/self/task is one thread of this process.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// One connection to the control socket.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf truncates a path too long for sun_path; connect then fails, connected_ is false and
    // call returns an empty Response.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }

  // Writes one request line, then reads byte by byte up to a newline or end of stream. A failed
  // write or an undecodable answer gives a default Response, which has no status and is not ok.
  Response call(const std::string& line) {
    std::string out = line + "\n";
    if (!connected_ || write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return {};
    std::string in;
    char c;
    while (read(fd_, &c, 1) == 1 && c != '\n') in += c;
    auto r = decodeResponse(in);
    return r.ok() ? *r : Response{};
  }

 private:
  int fd_;
  bool connected_ = false;
};

class CandidateRunE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inOwnNamespace) GTEST_SKIP() << "needs root for a network namespace and TUN devices";
    // Trusting the test server's CA lets the probes' HTTPS requests to the loopback server verify.
    setTrustStoreForTesting(server_.caFile());
    // Probes ask for a 204 page, and the volume probe downloads a 65536-byte body.
    setProbeEndpointsForTesting({{server_.url("/status/204")}, server_.url("/body/65536")});
    // The directory is named by process id, so parallel test binaries do not share a socket.
    dir_ = std::filesystem::temp_directory_path() / ("cvs-e2e-" + std::to_string(getpid()));
    socket_ = (dir_ / "corvaned.sock").string();
    auto ln = listen(socket_, "no-such-group-cvs");
    ASSERT_TRUE(ln.ok()) << ln.error().text;
    listener_ = std::move(*ln);
    auto engine = NewProxyEngine();
    // The proxy engine serves as both engine and prober, since it has Probe and ProbeVolume of its
    // own.
    sup_ = std::make_shared<Supervisor>(engine, engine, NewRouteCache(), networkKey);
    firewall_ = std::make_shared<nstest::FakeFirewall>();
    // The kill switch drives a fake firewall and keeps its state file in the test directory; its
    // boot id is fixed to "boot".
    ks_ = std::make_shared<KillSwitch>(firewall_, (dir_ / "killswitch.json").string(), [] { return std::string("boot"); });
    ctl_ = std::make_shared<Server>(sup_, nullptr, ks_);
    // Serve runs until the listener is closed in TearDown.
    serving_ = std::thread([this] { (void)ctl_->Serve(*listener_); });
  }

  void TearDown() override {
    if (!inOwnNamespace) return;
    (void)sup_->Stop();
    listener_->close();
    serving_.join();
    std::filesystem::remove_all(dir_);
    // Resets the trust store so later tests do not trust the test CA.
    setTrustStoreForTesting("");
  }

  Response start(const std::vector<std::string>& candidates, const std::string& probe = "{}") {
    std::string list;
    for (const auto& c : candidates) list += (list.empty() ? "" : ",") + c;
    // Each request opens its own connection, and start uses id 1 while other requests use id 2, so
    // a test can check that the id is echoed.
    return Client(socket_).call(R"({"id":1,"method":"start","candidates":[)" + list + R"(],"probe":)" + probe + "}");
  }
  Response request(const std::string& method) {
    return Client(socket_).call(R"({"id":2,"method":")" + method + R"("})");
  }

  // Polls the status every 100 ms until done(status) or limit; the last status.
  template <class Done>
  Response waitForStatus(std::chrono::seconds limit, Done done) {
    // Returns the last status polled even if done never held; a poll that failed leaves st.status
    // empty and polling goes on.
    Response st;
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
      st = request("status");
      if (st.status && done(*st.status)) break;
      std::this_thread::sleep_for(100ms);
    }
    return st;
  }
  // Proved means running with the label active, its probe passed and health "ok".
  static bool provedBy(const TunnelStatus& st, const std::string& label) {
    return st.state == "running" && st.fallback && st.fallback->active == label && !st.fallback->probeFailed &&
           st.health == "ok";
  }

  testing::HttpsTestServer server_;
  std::shared_ptr<nstest::FakeFirewall> firewall_;
  std::shared_ptr<KillSwitch> ks_;
  std::shared_ptr<Server> ctl_;
  std::shared_ptr<Supervisor> sup_;
  std::filesystem::path dir_;
  std::string socket_;
  std::unique_ptr<Listener> listener_;
  std::thread serving_;
};

TEST_F(CandidateRunE2E, ExamplesOverTheSocket) {
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    bool ok;
    Fallback want;
    const char* errPrefix;
  };
  // The supervisor and its route cache live for the whole test, so each case starts with the
  // previous winner cached: B from the first case goes first in the second; in the third, cached B
  // fails and A passes; in the fourth, cached A is refused, B fails and is started again, giving
  // 3. When none starts, the error names the last one.
  const Case cases[] = {
      {"first fails its probe, second passes", {candidate("A", kFailsProbe), candidate("B", kPasses)}, true,
       {"B", 2, false, false}, ""},
      {"the winner is remembered for this network", {candidate("A", kPasses), candidate("B", kPasses)}, true,
       {"B", 1, true, false}, ""},
      {"remembered one fails: next passes", {candidate("A", kPasses), candidate("B", kFailsProbe)}, true,
       {"A", 2, false, false}, ""},
      {"none passes: the first started is left up", {candidate("A", kRefused), candidate("B", kFailsProbe)}, true,
       {"B", 3, false, true}, ""},
      {"none starts", {candidate("A", kRefused), candidate("B", kRefused)}, false, {},
       "no candidate could be started: B: decode config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 1 s probe timeout keeps the failing probes short.
    auto resp = start(c.candidates, R"({"timeout_ms":1000})");
    EXPECT_EQ(resp.id, 1);
    EXPECT_EQ(resp.ok, c.ok) << resp.error;
    ASSERT_TRUE(resp.status.has_value());
    if (!c.ok) {
      EXPECT_EQ(resp.error.rfind(c.errPrefix, 0), 0u) << resp.error;
      EXPECT_EQ(resp.status->state, "error");
      EXPECT_FALSE(resp.status->fallback.has_value());
      continue;
    }
    EXPECT_EQ(resp.status->state, "running");
    ASSERT_TRUE(resp.status->fallback.has_value());
    EXPECT_EQ(resp.status->fallback->active, c.want.active);
    EXPECT_EQ(resp.status->fallback->attempts, c.want.attempts);
    EXPECT_EQ(resp.status->fallback->fromCache, c.want.fromCache);
    EXPECT_EQ(resp.status->fallback->probeFailed, c.want.probeFailed);
    EXPECT_EQ(resp.status->health, "ok");
  }
  auto stopped = request("stop");
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.status->state, "stopped");
  // Stopping drops the fallback record.
  EXPECT_FALSE(stopped.status->fallback.has_value());
}

// Driven without the control server, whose idle connection threads would
// blur the count.
TEST_F(CandidateRunE2E, NoThreadOutlivesARun) {
  (void)Context::withTimeout(Context::background(), 1h);  // the process-wide deadline timer
  // Taken after the process-wide timer thread exists, so that thread is not counted as a leftover.
  const size_t baseline = threadCount();
  ProbeSpec spec{1000, {}};
  // A fails its probe, B passes at attempt 2.
  auto won = sup_->StartCandidates({{"A", kFailsProbe}, {"B", kPasses}}, spec);
  ASSERT_TRUE(won.ok()) << won.error().text;
  EXPECT_EQ(won->active, "B");
  EXPECT_GT(threadCount(), baseline) << "the engine and the health monitor run";
  EXPECT_TRUE(sup_->Stop().ok());
  // Polls up to about 1 s while exiting threads leave /proc/self/task.
  for (int i = 0; i < 1000 && threadCount() > baseline; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(threadCount(), baseline) << "no probe, monitor or engine thread outlives the run";
}

TEST_F(CandidateRunE2E, VolumeProbeThroughTheEngine) {
  struct Case {
    const char* volumePath;
    Fallback want;
  };
  const Case cases[] = {
      {"/cutoff", {"A", 2, false, true}},      // stalls after 16 KiB: fails the candidate
      {"/status/404", {"A", 1, false, false}},  // the backend cannot tell: not held against it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volumePath);
    // The endpoints are changed per case, so each run's volume probe hits that case's path.
    setProbeEndpointsForTesting({{server_.url("/status/204")}, server_.url(c.volumePath)});
    auto resp = start({candidate("A", kPasses)}, R"({"timeout_ms":1000})");
    ASSERT_TRUE(resp.ok) << resp.error;
    ASSERT_TRUE(resp.status->fallback.has_value());
    EXPECT_EQ(resp.status->fallback->attempts, c.want.attempts);
    EXPECT_EQ(resp.status->fallback->probeFailed, c.want.probeFailed);
  }
  // /cutoff was asked for once only, so the restart that leaves A up does not run the volume probe
  // again.
  EXPECT_EQ(server_.requests("/cutoff"), 1);
}

TEST_F(CandidateRunE2E, StatusIsAnsweredDuringARunAndStopCancelsIt) {
  // The only probe URL stalls, with a 30 s deadline, so only cancellation ends the first probe.
  const std::string probe = R"({"timeout_ms":30000,"urls":[")" + server_.url("/stall") + R"("]})";
  Response first;
  Clock::time_point answered;
  std::thread runner([&] {
    first = start({candidate("A", kPasses), candidate("B", kPasses)}, probe);
    answered = Clock::now();
  });
  // Waits up to 5 s for the probe's request to arrive.
  for (int i = 0; i < 5000 && server_.requests("/stall") == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(server_.requests("/stall"), 1) << "the first candidate is being probed";

  auto asked = Clock::now();
  auto st = request("status");
  auto statusTime = Clock::now() - asked;
  EXPECT_TRUE(st.ok);
  // The engine already runs A, so the state is running while the run has no record and no health
  // yet.
  EXPECT_EQ(st.status->state, "running");
  EXPECT_FALSE(st.status->fallback.has_value()) << "no record while the run lasts";
  EXPECT_EQ(st.status->health, "");

  auto stopAt = Clock::now();
  auto stopped = request("stop");
  runner.join();
  EXPECT_TRUE(stopped.ok);
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.error, "start aborted by stop/restart");
  EXPECT_EQ(first.status->state, "stopped");
  // One request to /stall means the stop ended the run before B was probed.
  EXPECT_EQ(server_.requests("/stall"), 1) << "B was never tried";
  std::cout << "status during a run answered in "
            << std::chrono::duration<double, std::milli>(statusTime).count() << " ms; stop ended the run in "
            << std::chrono::duration<double, std::milli>(answered - stopAt).count() << " ms\n";
}

// The daemon's own pace: the health monitor's defaults declare the outage,
// then the set runs again with the dead server last.
TEST_F(CandidateRunE2E, AServerLostMidSessionIsReplacedWithoutTheUser) {
  uint16_t pa = freePort(), pb = freePort();
  ASSERT_NE(pa, pb);
  VlessServer a(dir_, pa), b(dir_, pb, "127.0.0.2");
  ASSERT_TRUE(a.up() && b.up()) << "v2ray serves VLESS";
  // A2 is another way to A's server (as a second port or server name would be).
  auto resp = Client(socket_).call(R"({"id":1,"method":"start","kill_switch":true,"candidates":[)" +
                                   candidate("A", vlessConfig(pa)) + "," + candidate("A2", vlessConfig(pa)) + "," +
                                   candidate("B", vlessConfig(pb, "127.0.0.2")) +
                                   R"(],"probe":{"timeout_ms":2000}})");
  ASSERT_TRUE(resp.ok) << resp.error;
  ASSERT_TRUE(provedBy(*resp.status, "A"));
  // The request asked for the kill switch, and it is armed while the tunnel runs.
  EXPECT_EQ(resp.status->killSwitch, "armed");

  a.stop();
  auto died = Clock::now();
  bool sawOutage = false;
  // Polls up to 90 s for B to be proved; every poll also checks that the kill switch stays armed.
  auto st = waitForStatus(90s, [&](const TunnelStatus& s) {
    sawOutage = sawOutage || s.health == "no_network";
    EXPECT_EQ(s.killSwitch, "armed") << "the block holds while the tunnel is replaced";
    return provedBy(s, "B");
  });
  auto back = Clock::now();
  ASSERT_TRUE(st.status && provedBy(*st.status, "B")) << (st.status ? st.status->state : st.error);
  // B is first in the retry's order, so it passes at attempt 1.
  EXPECT_EQ(st.status->fallback->attempts, 1) << "A and the other way to its server are tried last";
  // The firewall's rules were never removed while the tunnel was replaced.
  EXPECT_EQ(firewall_->removes, 0);
  // The outage shows only from the monitor's verdict until the retry's round
  // ends, which can fall between two polls; so it is reported, not required.
  std::cout << "server died; protected again through another candidate after "
            << std::chrono::duration<double>(back - died).count() << " s (outage "
            << (sawOutage ? "seen" : "not seen") << " by a poll)\n";
  EXPECT_TRUE(request("stop").ok);
}

TEST_F(CandidateRunE2E, NoServerAtStartIsNeverAPassAndRecoversWhenOneComesBack) {
  uint16_t pa = freePort(), pb = freePort();
  ASSERT_NE(pa, pb);
  auto resp = start({candidate("A", vlessConfig(pa)), candidate("B", vlessConfig(pb))}, R"({"timeout_ms":1000})");
  ASSERT_TRUE(resp.ok) << resp.error;
  ASSERT_TRUE(resp.status->fallback.has_value());
  // No server listens on either port, so the run succeeds only by leaving one up unproved.
  EXPECT_TRUE(resp.status->fallback->probeFailed);

  // Waits 3 s for a record that is gone or proved; with no server, the wait is expected to run
  // out.
  auto unproved = waitForStatus(3s, [](const TunnelStatus& s) { return !s.fallback || !s.fallback->probeFailed; });
  ASSERT_TRUE(unproved.status->fallback.has_value());
  EXPECT_TRUE(unproved.status->fallback->probeFailed) << "still unproved while no server answers";

  // Only B's server comes up, so only B can be proved by a later retry.
  VlessServer b(dir_, pb);
  ASSERT_TRUE(b.up());
  auto since = Clock::now();
  auto st = waitForStatus(90s, [](const TunnelStatus& s) { return provedBy(s, "B"); });
  ASSERT_TRUE(st.status && provedBy(*st.status, "B"));
  std::cout << "a server came back; protected after "
            << std::chrono::duration<double>(Clock::now() - since).count() << " s\n";
  EXPECT_TRUE(request("stop").ok);
}

// A first candidate whose server refuses the connection, or accepts and
// resets it, is left after one sweep: the fallback costs far less than the
// probe's deadline (7 s here, as the application asks).
TEST_F(CandidateRunE2E, ARefusingOrResettingServerIsLeftAtOnce) {
  testing::ResettingListener resetting;
  struct Case {
    const char* name;
    uint16_t port;
  };
  // The refused case uses a port nobody listens on; the reset case connects to a listener that
  // accepts and resets.
  const Case cases[] = {{"refused", freePort()}, {"reset", resetting.port()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Labels of their own, so the winner remembered by one case does not
    // go first in the next.
    std::string dead = std::string(c.name) + "-A", alive = std::string(c.name) + "-B";
    auto begin = Clock::now();
    // A 7 s probe deadline, yet the dead candidate must be given up on much sooner.
    auto resp = start({candidate(dead, vlessConfig(c.port)), candidate(alive, kPasses)}, R"({"timeout_ms":7000})");
    auto took = Clock::now() - begin;
    ASSERT_TRUE(resp.ok) << resp.error;
    ASSERT_TRUE(resp.status->fallback.has_value());
    EXPECT_EQ(resp.status->fallback->active, alive);
    EXPECT_EQ(resp.status->fallback->attempts, 2);
    // Under 3 s for both candidates shows the dead one failed fast rather than at its deadline.
    EXPECT_LT(took, 3s) << "the dead candidate's probe waited for its deadline";
    std::cout << "first candidate " << c.name << ": the second proved after "
              << std::chrono::duration<double, std::milli>(took).count() << " ms\n";
  }
  // The resetting listener was actually reached at least once.
  EXPECT_GE(resetting.resets(), 1);
  EXPECT_TRUE(request("stop").ok);
}

TEST_F(CandidateRunE2E, ProbesFailAtOnceWithoutARunningProxyOutbound) {
  // The engine is driven directly, with no supervisor.
  auto engine = NewProxyEngine();
  // Its only outbound is tagged "direct", so there is no "proxy" outbound for the probes to use.
  auto untagged = R"({"inbounds":[{"type":"tun","interface_name":"cvse-tun1","address":["172.19.0.5/30"]}],)"
                  R"("outbounds":[{"type":"direct","tag":"direct"}]})";
  const std::vector<std::string> urls{server_.url("/status/204")};
  // Runs first with the engine stopped, then started with the untagged document.
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "no outbound tagged proxy" : "stopped engine");
    if (started) {
      ASSERT_TRUE(engine->Start(untagged).ok());
    }
    auto begin = Clock::now();
    EXPECT_FALSE(engine->Probe(Context::background(), urls, 20s));
    EXPECT_EQ(engine->ProbeVolume(Context::background(), 20s), volumeResult::volumeStalled);
    // Both probes had 20 s deadlines, so finishing within 5 s shows they failed without waiting.
    EXPECT_LT(Clock::now() - begin, 5s) << "without waiting for the deadline";
  }
  (void)engine->Stop();
  // No probe request ever reached the server.
  EXPECT_EQ(server_.requests("/status/204"), 0);
}

}  // namespace
}  // namespace corvane

// Skipping this setup leaves inOwnNamespace false, so the fixture tests skip.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists, so every thread and child shares the namespace.
  // The on-link default route gives the network key something to name.
  if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0 &&
      std::system("ip link set lo up && ip route add default dev lo") == 0)
    corvane::inOwnNamespace = true;
  // Without root, or if any step fails, each fixture test is reported as skipped.
  return RUN_ALL_TESTS();
}
