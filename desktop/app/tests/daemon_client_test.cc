/*
 * Tests DaemonClient over Unix sockets against FakeDaemonSocket, which sends one fixed reply and
 * records each request line it receives. Every client is configured with two socket paths in a
 * temporary directory and a 200 ms receive timeout. The tests check three things: the order in
 * which paths are tried, the error texts for missing, refused and permission-denied sockets, and
 * that daemonDenied tells denial apart from absence. They also cover the exact serialization of
 * start requests and strict parsing of replies into DaemonResponse.
 */
#include "daemon/daemon_client.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/fake_daemon.h"

namespace corvane::app {
namespace {

using testing::FakeDaemonSocket;

class DaemonClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-dc-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A fresh client per use; first.sock is tried before second.sock.
  DaemonClient client() {
    DaemonClientOptions o;
    o.socketPaths = {dir_ + "/first.sock", dir_ + "/second.sock"};
    o.receiveTimeout = std::chrono::milliseconds(200);
    return DaemonClient(o);
  }

  std::string dir_;
};

TEST_F(DaemonClientTest, SocketPathsAreTriedInOrder) {
  {
    // Only the second path exists, so the missing first one is skipped.
    FakeDaemonSocket second(dir_ + "/second.sock", "{\"id\":1,\"ok\":true}\n");
    auto c = client();
    auto r = daemon_call(c, "status");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->ok);
    // A request is one compact JSON line with id 1 and a trailing newline.
    EXPECT_EQ(second.requests(), std::vector<std::string>{"{\"id\":1,\"method\":\"status\"}\n"});
  }
  {
    FakeDaemonSocket first(dir_ + "/first.sock", "{\"ok\":true}\n");
    FakeDaemonSocket second(dir_ + "/second.sock", "{\"ok\":false}\n");
    auto c = client();
    EXPECT_TRUE(daemon_call(c, "status")->ok);
    // The first path answers, so the second is never contacted even though its reply differs.
    EXPECT_TRUE(second.requests().empty());
  }
  auto c = client();
  auto r = daemon_call(c, "status");
  ASSERT_FALSE(r);
  // With both paths missing, the error names the last path tried.
  EXPECT_EQ(r.error().text, dir_ + "/second.sock: No such file or directory (os error 2)");

  // A socket file that nobody listens on refuses the connection.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir_ + "/second.sock").c_str());
  // bind without listen creates the socket file, so connect is refused instead of finding nothing.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  r = daemon_call(c, "stop");
  close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, dir_ + "/second.sock: Connection refused (os error 111)");
}

// A user outside the socket's group finds the daemon denied, not missing,
// even when a later path does not exist at all.
TEST_F(DaemonClientTest, PermissionIsToldFromAbsence) {
  // Switching to another user needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  FakeDaemonSocket first(dir_ + "/first.sock", "{\"ok\":true}\n");
  // The root-owned socket with mode 0600 cannot be opened by uid 65534.
  ASSERT_EQ(chmod((dir_ + "/first.sock").c_str(), 0600), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // Groups and gid are dropped before uid, because after setuid the process may no longer change
    // them.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    auto c = client();
    auto r = daemon_call(c, "status");
    // The child reports through the pipe, since expectations in a forked child do not reach the
    // parent's results.
    std::string seen = (daemonDenied(r) ? "denied " : "") + (r ? std::string("answered") : r.error().text);
    (void)!write(out[1], seen.data(), seen.size());
    _exit(0);
  }
  close(out[1]);
  std::string seen;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) seen.append(buf, size_t(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  // The denial on first.sock is reported even though second.sock does not exist.
  EXPECT_EQ(seen, "denied " + dir_ + "/first.sock: Permission denied (os error 13)");
  EXPECT_TRUE(first.requests().empty());

  // Not running: a missing file and a refused connection are no denial.
  EXPECT_FALSE(daemonDenied(Error{"/var/run/corvaned.sock: No such file or directory (os error 2)"}));
  EXPECT_FALSE(daemonDenied(Error{"/var/run/corvaned.sock: Connection refused (os error 111)"}));
  // A reply with ok false and "unauthorized peer" counts as denial; other daemon errors do not.
  EXPECT_TRUE(daemonDenied(parseDaemonResponse(R"({"id":0,"ok":false,"error":"unauthorized peer"})")));
  EXPECT_FALSE(daemonDenied(parseDaemonResponse(R"({"id":1,"ok":false,"error":"unknown method x"})")));
}

TEST_F(DaemonClientTest, RequestsAreCompactWithSortedMembers) {
  FakeDaemonSocket daemon(dir_ + "/first.sock", "{\"ok\":true}\n");
  auto c = client();
  Json config = Json::parse(R"({"outbounds":[],"inbounds":[{"type":"tun"}]})");
  ASSERT_TRUE(daemon_start(c, config, false));
  ASSERT_TRUE(daemon_start(c, config, true));
  ASSERT_TRUE(daemon_start_candidates(c, {{"de|vless|0", config}, {"de|hysteria2|0", Json::object()}}, false));
  ASSERT_TRUE(daemon_start_candidates(c, {{"x|vless|1", nullptr}}, true));
  auto seen = daemon.requests();
  ASSERT_EQ(seen.size(), 4u);
  // Members come out sorted: inbounds before outbounds.
  const std::string sorted = R"({"inbounds":[{"type":"tun"}],"outbounds":[]})";
  // kill_switch is omitted when false. Candidate starts add a 7000 ms probe, and a null config is
  // sent as null.
  EXPECT_EQ(seen[0], R"({"config":)" + sorted + R"(,"id":1,"method":"start"})" "\n");
  EXPECT_EQ(seen[1], R"({"config":)" + sorted + R"(,"id":1,"kill_switch":true,"method":"start"})" "\n");
  EXPECT_EQ(seen[2], R"({"candidates":[{"config":)" + sorted +
                         R"(,"label":"de|vless|0"},{"config":{},"label":"de|hysteria2|0"}],)"
                         R"("id":1,"method":"start","probe":{"timeout_ms":7000}})" "\n");
  EXPECT_EQ(seen[3], R"({"candidates":[{"config":null,"label":"x|vless|1"}],"id":1,"kill_switch":true,)"
                     R"("method":"start","probe":{"timeout_ms":7000}})" "\n");
}

// Flattens a reply into one line, with "-" for each absent optional field.
std::string summary(const Result<DaemonResponse>& r) {
  if (!r) return r.error().text;
  std::string s = std::string(r->ok ? "ok" : "not ok") + " error=" + r->error;
  if (!r->status) return s + " no status";
  const DaemonStatus& st = *r->status;
  s += " state=" + st.state + " since=" + st.since.value_or("-") + " uptime=" + std::to_string(st.uptime_sec) +
       " serror=" + st.error.value_or("-") + " ks=" + st.kill_switch.value_or("-") +
       " health=" + st.health.value_or("-");
  if (st.fallback)
    s += " fallback=" + st.fallback->active + "/" + std::to_string(st.fallback->attempts) + "/" +
         (st.fallback->probe_failed ? "failed" : "proved");
  return s;
}

TEST_F(DaemonClientTest, RepliesAreReadStrictly) {
  // Parsing is strict. A null error, a missing ok or state, a duplicate key, trailing characters,
  // a negative attempts value and invalid UTF-8 are all rejected. Missing uptime_sec and fallback
  // members default to zero or empty, and only the first line of a reply is read.
  struct Case {
    std::string reply;
    std::string want;
  } cases[] = {
      {"", "bad daemon reply: EOF while parsing a value at line 1 column 0"},
      {"{\"id\":1,\"ok\":true}\n", "ok error= no status"},
      {"{\"id\":1,\"ok\":false,\"error\":\"boom\",\"status\":null}", "not ok error=boom no status"},
      {"{\"id\":1,\"ok\":false,\"error\":null}\n",
       "bad daemon reply: invalid type: null, expected a string at line 1 column 31"},
      {"{\"id\":1}\n", "bad daemon reply: missing field `ok` at line 1 column 8"},
      {"{\"ok\":true,\"status\":{\"uptime_sec\":0}}\n",
       "bad daemon reply: missing field `state` at line 1 column 36"},
      {"{\"ok\":true,\"status\":{\"state\":\"running\",\"uptime_sec\":null}}\n",
       "bad daemon reply: invalid type: null, expected i64 at line 1 column 56"},
      {"{\"ok\":true,\"status\":{\"state\":\"running\",\"fallback\":{}}}\n",
       "ok error= state=running since=- uptime=0 serror=- ks=- health=- fallback=/0/proved"},
      {"{\"ok\":true,\"status\":{\"state\":\"running\",\"since\":\"2026-12-15T19:44:29Z\",\"uptime_sec\":42,"
       "\"error\":null,\"version\":\"v\",\"fallback\":{\"active\":\"de|vless|0\",\"attempts\":2,"
       "\"from_cache\":true,\"probe_failed\":true},\"kill_switch\":\"armed\",\"health\":\"ok\"},\"pong\":\"p\"}\n",
       "ok error= state=running since=2026-12-15T19:44:29Z uptime=42 serror=- ks=armed health=ok "
       "fallback=de|vless|0/2/failed"},
      {"{\"ok\":true,\"status\":{\"state\":\"stopped\",\"fallback\":{\"attempts\":-1}}}\n",
       "bad daemon reply: invalid value: integer `-1`, expected u32 at line 1 column 64"},
      {"{\"ok\":true,\"ok\":false}\n", "bad daemon reply: duplicate field `ok` at line 1 column 21"},
      {"{\"ok\":true} x\n", "bad daemon reply: trailing characters at line 1 column 13"},
      {"[true]\n", "bad daemon reply: invalid type: sequence, expected struct DaemonResponse at line 1 column 6"},
      {"{\"ok\":tru", "bad daemon reply: EOF while parsing a value at line 1 column 9"},
      {"{\"ok\":true}\n{\"ok\":false}\n", "ok error= no status"},
      {"{\"ok\":true,\"error\":\"\xff\"}\n", "stream did not contain valid UTF-8"},
  };
  // Each case gets a fresh socket holding its own reply.
  for (const auto& c : cases) {
    FakeDaemonSocket daemon(dir_ + "/first.sock", c.reply);
    auto client = this->client();
    EXPECT_EQ(summary(daemon_call(client, "status")), c.want) << c.reply;
  }
}

TEST_F(DaemonClientTest, SilentDaemonHitsTheReceiveTimeout) {
  // The fake stays silent, so the read gives up after the 200 ms receive timeout.
  FakeDaemonSocket daemon(dir_ + "/first.sock", "", true);
  auto c = client();
  auto r = daemon_call(c, "start");
  ASSERT_FALSE(r);
  // The timeout error carries only the OS text, without a socket path.
  EXPECT_EQ(r.error().text, "Resource temporarily unavailable (os error 11)");
}

}  // namespace
}  // namespace corvane::app
