/*
 * Tests for the ctl client role, run in-process through runCtl. Each case starts a ScriptedDaemon
 * on a temporary socket, passes arguments, and checks three things: the exit code, the request
 * line the daemon received, and whether the daemon's reply was echoed to stdout. Usage errors
 * return 2; failures to read files, connect or parse the reply return 1. One test runs against the
 * real server with a FakeEngine.
 */
#include "corvaned/ctl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "corvaned/tests/fakes.h"

using namespace corvane;
using namespace corvane::testing;

namespace {

// A daemon stand-in: takes one connection, records the request line and
// answers with a preset reply (written as is, line feed or not).
struct ScriptedDaemon {
  explicit ScriptedDaemon(std::string reply) {
    path = dir.path + "/d.sock";
    // value() fails the test at once if the socket cannot be bound; the second argument is passed
    // as the tests give it.
    ln = listen(path, "root").value();
    // The reply is copied into the worker, which serves exactly one connection.
    worker = std::thread([this, reply] {
      auto c = ln->accept();
      // If accept fails, for example because the listener was closed before any client came, the
      // worker ends and received stays empty.
      if (!c) return;
      received = corvane::testing::readLine(c->get());
      (void)sendAll(c->get(), reply);
    });
  }
  // The listener is closed before joining, so a worker still waiting in accept (a case where ctl
  // never connected) has a way to return.
  ~ScriptedDaemon() {
    ln->close();
    if (worker.joinable()) worker.join();
  }
  TempDir dir;
  std::string path;
  std::unique_ptr<Listener> ln;
  std::thread worker;
  std::string received;
};

struct CtlRun {
  int code;
  std::string out, err;
};

CtlRun ctl(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = runCtl(args, out, err);
  return {code, out.str(), err.str()};
}

// A complete reply line including its line feed; cases expect ctl to print exactly this on stdout.
const std::string kOk = R"({"id":1,"ok":true,"status":{"state":"stopped","uptime_sec":0,"version":"v"}})"
                        "\n";

}  // namespace

TEST(Ctl, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, std::string(kCtlUsage) + "\n"},
      {{"-socket", "/nowhere"}, std::string(kCtlUsage) + "\n"},
      {{"-socket", "/nowhere", "start"}, "start needs a config file\n"},
      {{"start", "-ks"}, "start needs a config file\n"},
      {{"start-candidates"}, "start-candidates needs a request file\n"},
  };
  for (const auto& c : cases) {
    CtlRun r = ctl(c.args);
    // Every usage error exits with 2 and prints only to stderr.
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Ctl, SendsOneRequestAndMapsTheAnswer) {
  TempDir files;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(files.path + "/" + name) << text;
    return files.path + "/" + name;
  };
  std::string config = write("c.json", "{\n  \"inbounds\": [ {\"type\": \"tun\"} ]\n}\n");
  std::string empty = write("empty.json", "");
  // The request file keeps its own id (5) and candidates, but the test expects its method "stop"
  // to be sent as "start".
  std::string cands = write("req.json",
                            R"({"id":5,"method":"stop","candidates":[{"label":"a","config":{ }}],)"
                            R"("probe":{"timeout_ms":700},"kill_switch":true})");
  struct Case {
    std::vector<std::string> args;  // after -socket S
    std::string reply;
    int code;
    std::string sent;  // without the line feed
  } cases[] = {
      {{"status", "extra"}, kOk, 0, R"({"id":1,"method":"status","probe":{}})"},
      {{"start", "-ks", config}, kOk, 0,
       R"({"id":1,"method":"start","config":{"inbounds":[{"type":"tun"}]},"probe":{},"kill_switch":true})"},
      {{"start", config, "-ks"}, kOk, 0,
       R"({"id":1,"method":"start","config":{"inbounds":[{"type":"tun"}]},"probe":{}})"},
      {{"start", empty}, R"({"id":1,"ok":false,"error":"config rejected: empty config"})" "\n", 1,
       R"({"id":1,"method":"start","probe":{}})"},
      {{"start-candidates", cands, "-ks"}, kOk, 0,
       R"({"id":5,"method":"start","candidates":[{"label":"a","config":{}}],"probe":{"timeout_ms":700},"kill_switch":true})"},
      {{"bogus"}, R"({"id":1,"ok":false,"error":"unknown method bogus"})" "\n", 1,
       R"({"id":1,"method":"bogus","probe":{}})"},
      {{"ping"}, "not json\n", 1, R"({"id":1,"method":"ping","probe":{}})"},
  };
  for (const auto& c : cases) {
    ScriptedDaemon d(c.reply);
    // When -socket is given twice, the later value wins, so the unreachable first path is never
    // dialed.
    std::vector<std::string> args{"-socket", "/elsewhere", "-socket", d.path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CtlRun r = ctl(args);
    d.ln->close();
    // Joining the worker before reading received makes its write visible here.
    d.worker.join();
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, c.reply) << c.args[0];
    EXPECT_EQ(d.received, c.sent + "\n") << c.args[0];
  }
}

TEST(Ctl, FailuresBeforeAndAfterConnecting) {
  TempDir files;
  std::ofstream(files.path + "/bad.json") << "{not json";
  std::ofstream(files.path + "/list.json") << "[1]";

  CtlRun r = ctl({"-socket", files.path + "/none.sock", "ping"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("connect: ", 0), 0u) << r.err;
  // A socket that does not exist gives a plain connect error, with no hint about group membership.
  EXPECT_EQ(r.err.find("usermod"), std::string::npos) << "a missing daemon is no matter of the group";

  // With no -socket, reading the missing file fails first and errno's text ends the message.
  r = ctl({"start", files.path + "/missing.json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no such file or directory\n"), std::string::npos) << r.err;

  // A request file that is valid JSON but not an object is refused before any connection.
  r = ctl({"start-candidates", files.path + "/list.json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("bad request file: ", 0), 0u) << r.err;

  {
    // A configuration that is not JSON cannot be embedded: nothing is sent.
    ScriptedDaemon d(kOk);
    r = ctl({"-socket", d.path, "start", files.path + "/bad.json"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("not valid JSON"), std::string::npos) << r.err;
  }
  {
    // The daemon closes without sending a line feed, so ctl reports EOF and prints nothing.
    ScriptedDaemon d(R"({"id":1,"ok":true})");  // closed without a line feed
    r = ctl({"-socket", d.path, "ping"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "EOF\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Ctl, AgainstTheServer) {
  RunningServer rs(std::make_shared<FakeEngine>());
  CtlRun r = ctl({"-socket", rs.path, "ping"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(R"("pong":"corvaned )"), std::string::npos);
  // A trailing -socket with no value is sent as the method name, and the server's error reply
  // makes the exit code 1.
  r = ctl({"-socket", rs.path, "-socket"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\"id\":1,\"ok\":false,\"error\":\"unknown method -socket\"}\n");
}
