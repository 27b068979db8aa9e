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

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "corvaned/engine.h"
#include "corvaned/fallback.h"
#include "corvaned/https_client.h"
#include "corvaned/ipc.h"
#include "corvaned/listen_unix.h"
#include "corvaned/netkey.h"
#include "corvaned/probe.h"
#include "corvaned/tests/https_test_server.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool inOwnNamespace = false;

// A document whose "proxy" outbound is of the given kind; extra goes into it.
std::string config(const std::string& proxyType, const std::string& extra = "") {
  return R"({"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"cvse-tun0","address":["172.19.0.1/30"]}],)"
         R"("outbounds":[{"type":")" +
         proxyType + R"(","tag":"proxy")" + extra + "}]}";
}
const std::string kPasses = config("direct");
const std::string kFailsProbe = config("block");
const std::string kRefused = config("direct", R"(,"no_such_option":1)");

std::string candidate(const std::string& label, const std::string& cfg) {
  return R"({"label":")" + label + R"(","config":)" + cfg + "}";
}

// Threads of this process now; exited threads leave the list at once.
size_t threadCount() {
  size_t n = 0;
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
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }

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
    setTrustStoreForTesting(server_.caFile());
    setProbeEndpointsForTesting({{server_.url("/status/204")}, server_.url("/body/65536")});
    dir_ = std::filesystem::temp_directory_path() / ("cvs-e2e-" + std::to_string(getpid()));
    socket_ = (dir_ / "corvaned.sock").string();
    auto ln = listen(socket_, "no-such-group-cvs");
    ASSERT_TRUE(ln.ok()) << ln.error().text;
    listener_ = std::move(*ln);
    auto engine = NewProxyEngine();
    sup_ = std::make_shared<Supervisor>(engine, engine, NewRouteCache(), networkKey);
    ctl_ = std::make_shared<Server>(sup_, nullptr);
    serving_ = std::thread([this] { (void)ctl_->Serve(*listener_); });
  }

  void TearDown() override {
    if (!inOwnNamespace) return;
    (void)sup_->Stop();
    listener_->close();
    serving_.join();
    std::filesystem::remove_all(dir_);
    setTrustStoreForTesting("");
  }

  Response start(const std::vector<std::string>& candidates, const std::string& probe = "{}") {
    std::string list;
    for (const auto& c : candidates) list += (list.empty() ? "" : ",") + c;
    return Client(socket_).call(R"({"id":1,"method":"start","candidates":[)" + list + R"(],"probe":)" + probe + "}");
  }
  Response request(const std::string& method) {
    return Client(socket_).call(R"({"id":2,"method":")" + method + R"("})");
  }

  testing::HttpsTestServer server_;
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
  EXPECT_FALSE(stopped.status->fallback.has_value());
}

// Driven without the control server, whose idle connection threads would
// blur the count.
TEST_F(CandidateRunE2E, NoThreadOutlivesARun) {
  (void)Context::withTimeout(Context::background(), 1h);  // the process-wide deadline timer
  const size_t baseline = threadCount();
  ProbeSpec spec{1000, {}};
  auto won = sup_->StartCandidates({{"A", kFailsProbe}, {"B", kPasses}}, spec);
  ASSERT_TRUE(won.ok()) << won.error().text;
  EXPECT_EQ(won->active, "B");
  EXPECT_GT(threadCount(), baseline) << "the engine and the health monitor run";
  EXPECT_TRUE(sup_->Stop().ok());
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
    setProbeEndpointsForTesting({{server_.url("/status/204")}, server_.url(c.volumePath)});
    auto resp = start({candidate("A", kPasses)}, R"({"timeout_ms":1000})");
    ASSERT_TRUE(resp.ok) << resp.error;
    ASSERT_TRUE(resp.status->fallback.has_value());
    EXPECT_EQ(resp.status->fallback->attempts, c.want.attempts);
    EXPECT_EQ(resp.status->fallback->probeFailed, c.want.probeFailed);
  }
  EXPECT_EQ(server_.requests("/cutoff"), 1);
}

TEST_F(CandidateRunE2E, StatusIsAnsweredDuringARunAndStopCancelsIt) {
  const std::string probe = R"({"timeout_ms":30000,"urls":[")" + server_.url("/stall") + R"("]})";
  Response first;
  Clock::time_point answered;
  std::thread runner([&] {
    first = start({candidate("A", kPasses), candidate("B", kPasses)}, probe);
    answered = Clock::now();
  });
  for (int i = 0; i < 5000 && server_.requests("/stall") == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(server_.requests("/stall"), 1) << "the first candidate is being probed";

  auto asked = Clock::now();
  auto st = request("status");
  auto statusTime = Clock::now() - asked;
  EXPECT_TRUE(st.ok);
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
  EXPECT_EQ(server_.requests("/stall"), 1) << "B was never tried";
  std::cout << "status during a run answered in "
            << std::chrono::duration<double, std::milli>(statusTime).count() << " ms; stop ended the run in "
            << std::chrono::duration<double, std::milli>(answered - stopAt).count() << " ms\n";
}

TEST_F(CandidateRunE2E, ProbesFailAtOnceWithoutARunningProxyOutbound) {
  auto engine = NewProxyEngine();
  auto untagged = R"({"inbounds":[{"type":"tun","interface_name":"cvse-tun1","address":["172.19.0.5/30"]}],)"
                  R"("outbounds":[{"type":"direct","tag":"direct"}]})";
  const std::vector<std::string> urls{server_.url("/status/204")};
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "no outbound tagged proxy" : "stopped engine");
    if (started) {
      ASSERT_TRUE(engine->Start(untagged).ok());
    }
    auto begin = Clock::now();
    EXPECT_FALSE(engine->Probe(Context::background(), urls, 20s));
    EXPECT_EQ(engine->ProbeVolume(Context::background(), 20s), volumeResult::volumeStalled);
    EXPECT_LT(Clock::now() - begin, 5s) << "without waiting for the deadline";
  }
  (void)engine->Stop();
  EXPECT_EQ(server_.requests("/status/204"), 0);
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists, so every thread and child shares the namespace.
  // The on-link default route gives the network key something to name.
  if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0 &&
      std::system("ip link set lo up && ip route add default dev lo") == 0)
    corvane::inOwnNamespace = true;
  return RUN_ALL_TESTS();
}
