/*
 * Tests the daemon's IPC layer at two levels. Protocol tests feed single request lines to
 * Server::dispatch, backed by FakeEngine, FakeCandidateEngine or FakeKillSwitch, and check ids,
 * errors, status and what reached the fakes, plus exact encode/decode round trips. Server tests
 * run a RunningServer on a real socket and use connect, sendText and readLine to check line
 * framing, peer rejection, concurrent connections, the connection limit, the idle time-out and the
 * line-length limit. FakeEngine's holdStart, waitForStarts and release keep a start in progress,
 * so a test can act while one connection is busy.
 */
#include "corvaned/ipc.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

#include "common/log.h"
#include "corvaned/tests/fakes.h"

using namespace corvane;
using namespace corvane::testing;

namespace {

const std::string kVersion(kEngineVersion);
// Status text a FakeEngine reports before any start: stopped, zero uptime, and the engine version
// taken from kEngineVersion.
const std::string kStoppedStatus =
    R"({"state":"stopped","uptime_sec":0,"version":")" + kVersion + R"("})";

// Returns the exact wire text, so tests can compare whole responses or search them for fragments.
std::string answer(Server& s, const std::string& line) { return encodeResponse(s.dispatch(line)); }

// Whether the server ends the connection within a few seconds (true) or
// keeps it open that long (false); data that arrives first is skipped.
bool closedByServer(int fd, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  // The deadline is fixed once, so skipped data cannot stretch the total wait beyond the given
  // time.
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A poll time-out or poll error counts as still open; only a readable socket gets as far as
    // recv.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char b[256];
    // Zero (orderly close) or an error such as a reset means closed; a positive count was data, so
    // the loop waits again.
    if (::recv(fd, b, sizeof b, 0) <= 0) return true;
  }
}

// The smallest configuration that admission lets through; it names no node.
const std::string kAdmitted = R"({"inbounds":[{"type":"tun"}],"outbounds":[{"type":"direct","tag":"proxy"}]})";

}  // namespace

// The id is echoed, the current status is attached, and pong carries "corvaned " followed by the
// version.
TEST(Protocol, PingAnswersWithPongAndStatus) {
  Server s(std::make_shared<FakeEngine>(), nullptr);
  EXPECT_EQ(answer(s, R"({"id":7,"method":"ping"})"),
            R"({"id":7,"ok":true,"status":)" + kStoppedStatus + R"(,"pong":"corvaned )" +
                kVersion + R"("})");
}

// Taken together, the cases show that keys match regardless of case, the last duplicate wins,
// whitespace and a trailing newline are allowed, and unknown members are ignored. The method value
// itself is case-sensitive, so "PING" is unknown. A bare null reads as an empty request, answered
// with id 0 and an empty method.
TEST(Protocol, LenientRequestReading) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"{\"ID\":3,\"Method\":\"ping\"}\n", R"("id":3,"ok":true)"},
      {R"( {"id":1,"id":4,"method":"status","extra":[{}]} )", R"("id":4,"ok":true)"},
      {R"({"id":3,"method":"PING"})", R"({"id":3,"ok":false,"error":"unknown method PING"})"},
      {R"({"id":5,"method":""})", R"({"id":5,"ok":false,"error":"unknown method "})"},
      {"null", R"({"id":0,"ok":false,"error":"unknown method "})"},
      {R"({"id":9223372036854775807,"method":"x"})", R"("id":9223372036854775807,)"},
      // Keys that differ only in case: the last one in the line wins.
      {R"({"id":1,"ID":2,"id":3,"method":"status"})", R"({"id":3,"ok":true)"},
      {R"({"method":"ping","Method":"x","method":"status"})", R"({"id":0,"ok":true,"status")"},
      // Counted from one member, read from another, this once read past the end.
      {R"({"id":4,"method":"status","candidates":[],"Candidates":[{},{},{}],"candidates":[]})",
       R"({"id":4,"ok":true)"},
  };
  // One server serves every case; none of them starts the engine, so its state stays the same
  // between cases.
  Server s(std::make_shared<FakeEngine>(), nullptr);
  for (const auto& c : cases) {
    std::string got = answer(s, c.line);
    // A substring check is used because full answers also carry a status, which holds the version.
    EXPECT_NE(got.find(c.want), std::string::npos) << c.line << " -> " << got;
  }
}

TEST(Protocol, MalformedLinesAreBadRequestsWithoutStatus) {
  // Each line fails on framing or type: a non-object line, a string or fractional id, an id one
  // past the int64 maximum, data after the object, or a start field of the wrong shape.
  const char* lines[] = {
      "\n",
      "garbage",
      "[1,2]",
      R"("ping")",
      R"({"id":"7","method":"ping"})",
      R"({"id":1.5,"method":"ping"})",
      R"({"id":9223372036854775808,"method":"ping"})",
      R"({"method":"ping"} {})",
      R"({"method":7})",
      R"({"method":"start","candidates":{}})",
      R"({"method":"start","candidates":[1]})",
      R"({"method":"start","candidates":[{"label":2}]})",
      R"({"method":"start","probe":[]})",
      R"({"method":"start","probe":{"urls":[1]}})",
      R"({"method":"start","kill_switch":"yes"})",
  };
  // The configuration nests 1001 arrays; this depth must be refused as a bad request rather than
  // parsed.
  const std::string tooDeep = R"({"method":"start","config":)" + std::string(1001, '[') +
                              std::string(1001, ']') + "}";
  std::vector<std::string> all(std::begin(lines), std::end(lines));
  all.push_back(tooDeep);
  Server s(std::make_shared<FakeEngine>(), nullptr);
  for (const std::string& line : all) {
    Response r = s.dispatch(line);
    // The id is 0 even where the line names one, because a line that fails to decode yields no
    // usable request.
    EXPECT_EQ(r.id, 0) << line.substr(0, 60);
    EXPECT_FALSE(r.ok) << line.substr(0, 60);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(r.error.rfind("bad request: ", 0), 0u) << line.substr(0, 60) << " -> " << r.error;
    EXPECT_FALSE(r.status) << line.substr(0, 60);
  }
}

TEST(Protocol, StartHandsConfigurationsOverVerbatim) {
  auto engine = std::make_shared<FakeCandidateEngine>();
  Server s(engine, nullptr);
  // The first candidate's configuration must come back byte for byte, inner spacing included. The
  // second is matched through "Label", and "config":7, the later key, wins over "CONFIG". A null
  // probe URL becomes an empty string.
  Response r = s.dispatch(
      R"({"id":2,"method":"start","config":{ "a" : [1, 2] },"candidates":[)"
      R"({"label":"vless|1","config":{"b" :"<&>"}},{"Label":"h2","CONFIG":"x","config":7}],)"
      R"("probe":{"timeout_ms":500,"urls":["https://a/",null]}})");
  EXPECT_TRUE(r.ok) << r.error;
  // FakeCandidateEngine records a plain config start in starts, so an empty list shows that the
  // config member was skipped.
  EXPECT_TRUE(engine->starts.empty()) << "candidates must win over config";
  ASSERT_EQ(engine->candidates.size(), 2u);
  EXPECT_EQ(engine->candidates[0].label, "vless|1");
  EXPECT_EQ(engine->candidates[0].config, R"({"b" :"<&>"})");
  EXPECT_EQ(engine->candidates[1].label, "h2");
  EXPECT_EQ(engine->candidates[1].config, "7");
  EXPECT_EQ(engine->probe.timeoutMs, 500);
  EXPECT_EQ(engine->probe.urls, (std::vector<std::string>{"https://a/", ""}));

  // Case variants of candidates and config: each is read from its last occurrence.
  r = s.dispatch(R"({"method":"start","candidates":[{"label":"a"}],"Candidates":[{"label":"b",)"
                 R"("config":1,"Config":2,"label":"c","CONFIG":3},{"label":"d"}],"PROBE":{"urls":["https://x/"]},)"
                 R"("probe":{"TIMEOUT_MS":9,"timeout_ms":8}})");
  // Here "Candidates" comes after "candidates" and replaces it; inside its first element the last
  // label ("c") and the last config (3) win. Likewise the lower-case probe, which has no urls,
  // replaces "PROBE", and the later timeout_ms of 8 beats 9.
  EXPECT_TRUE(r.ok) << r.error;
  ASSERT_EQ(engine->candidates.size(), 2u);
  EXPECT_EQ(engine->candidates[0].label, "c");
  EXPECT_EQ(engine->candidates[0].config, "3");
  EXPECT_EQ(engine->probe.timeoutMs, 8);
  EXPECT_TRUE(engine->probe.urls.empty());


  // A null candidate reads as an empty one, which the server refuses for its label.
  auto req = decodeRequest(R"({"candidates":[null]})");
  ASSERT_TRUE(req);
  ASSERT_EQ(req->candidates.size(), 1u);
  EXPECT_EQ(req->candidates[0].label, "");
  EXPECT_EQ(req->candidates[0].config, "");

  // The spaces inside the object must survive into starts, but the space that follows it in the
  // request line must not.
  const std::string spaced = R"({"inbounds" : [{"type":"tun"}], "outbounds":[ {"type":"direct"} ]})";
  ASSERT_TRUE(s.dispatch(R"({"method":"start","config": )" + spaced + " }").ok);
  EXPECT_EQ(engine->starts, std::vector<std::string>{spaced});
  // Null and absent configurations never reach the engine.
  for (const char* line : {R"({"method":"start","config":null})", R"({"method":"start"})"}) {
    // Both lines fail admission, so they carry the "config rejected: " prefix; the count of one
    // start below shows neither reached the engine.
    r = s.dispatch(line);
    EXPECT_EQ(r.error.rfind("config rejected: ", 0), 0u) << line << " -> " << r.error;
  }
  EXPECT_EQ(engine->starts.size(), 1u);
}

// A failed start still attaches the status, here in state "error". A stop error is reported while
// the status shows "stopped".
TEST(Protocol, FailedMethodsKeepTheStatus) {
  auto engine = std::make_shared<FakeEngine>();
  engine->startError = "start instance: no tun";
  Server s(engine, nullptr);
  Response r = s.dispatch(R"({"id":4,"method":"start","config":)" + kAdmitted + "}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "start instance: no tun");
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->state, "error");

  r = s.dispatch(R"({"id":5,"method":"start","candidates":[{"label":"a","config":{}}]})");
  // The plain FakeEngine has no candidate support, so a request with candidates is refused and
  // still echoes id 5.
  EXPECT_EQ(r.error, "candidates not supported by this engine");
  EXPECT_EQ(r.id, 5);
  EXPECT_TRUE(r.status);

  engine->stopError = "boom";
  r = s.dispatch(R"({"id":6,"method":"stop"})");
  EXPECT_EQ(r.error, "boom");
  EXPECT_EQ(r.status->state, "stopped");
}

// Without a kill switch object, kill_switch:true is ignored, and unblock succeeds as a no-op that
// leaves the engine running.
TEST(Protocol, KillSwitchRequestsWithoutKillSwitchAreIgnored) {
  auto engine = std::make_shared<FakeEngine>();
  Server s(engine, nullptr);
  Response r = s.dispatch(R"({"method":"start","kill_switch":true,"config":)" + kAdmitted + "}");
  EXPECT_TRUE(r.ok) << "no node needed without a kill switch: " << r.error;
  EXPECT_EQ(r.status->killSwitch, "");
  EXPECT_TRUE(s.dispatch(R"({"method":"unblock"})").ok);
  EXPECT_EQ(s.dispatch(R"({"method":"unblock"})").status->state, "running");
}

TEST(Protocol, KillSwitchReleaseAndMode) {
  auto engine = std::make_shared<FakeEngine>();
  auto ks = std::make_shared<FakeKillSwitch>();
  Server s(engine, nullptr, ks);

  ks->armed = true;
  // Armed with the engine stopped, the switch is reported as "blocking"; armed with the engine
  // running, as at the next check below, it is reported as "armed".
  EXPECT_EQ(s.dispatch(R"({"method":"status"})").status->killSwitch, "blocking");

  // A start without the kill switch releases it before the engine starts.
  ASSERT_TRUE(s.dispatch(R"({"method":"start","config":)" + kAdmitted + "}").ok);
  EXPECT_FALSE(ks->armed);

  // unblock leaves the tunnel up.
  ks->armed = true;
  EXPECT_EQ(s.dispatch(R"({"method":"status"})").status->killSwitch, "armed");
  Response r = s.dispatch(R"({"method":"unblock"})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status->state, "running");
  EXPECT_EQ(r.status->killSwitch, "");

  // stop disarms; a stop error is reported in preference to a disarm error.
  ks->armed = true;
  // The stop succeeds and disarms: the status shows neither running nor a kill switch mode.
  r = s.dispatch(R"({"method":"stop"})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status->state, "stopped");
  EXPECT_EQ(r.status->killSwitch, "");

  ks->armed = true;
  ks->disarmError = "nft: busy";
  r = s.dispatch(R"({"id":8,"method":"unblock"})");
  // A failed disarm is reported with the "kill switch: " prefix, and the switch stays reported as
  // blocking.
  EXPECT_EQ(r.error, "kill switch: nft: busy");
  EXPECT_EQ(r.status->killSwitch, "blocking");
  r = s.dispatch(R"({"method":"stop"})");
  EXPECT_EQ(r.error, "kill switch: nft: busy");
  engine->stopError = "stuck";
  r = s.dispatch(R"({"method":"stop"})");
  // With both a stop error and a disarm error present, the stop error is the one returned.
  EXPECT_EQ(r.error, "stuck");
}

// Admission, the engine start and the switch are checked in turn, so each failure shows what is
// left changed at that stage.
TEST(Protocol, KillSwitchStartFailures) {
  auto engine = std::make_shared<FakeEngine>();
  auto ks = std::make_shared<FakeKillSwitch>();
  Server s(engine, nullptr, ks);
  const std::string valid =
      R"({"inbounds":[{"type":"tun"}],"outbounds":[{"type":"vless","tag":"proxy","server":"203.0.113.5",)"
      R"("server_port":443,"uuid":"21a95e8877de4d5cbb60582d4a9cc467"}]})";

  // An inadmissible configuration changes nothing, not even an armed switch.
  ks->armed = true;
  // Candidate "b" has an empty configuration; because one bad candidate rejects the whole request,
  // the valid candidate "a" is never started either.
  Response r = s.dispatch(R"({"method":"start","kill_switch":true,"candidates":[)"
                          R"({"label":"a","config":)" + valid + R"(},{"label":"b","config":{}}]})");
  EXPECT_EQ(r.error, "config rejected: config has no inbounds");
  EXPECT_TRUE(ks->armed);
  EXPECT_EQ(ks->disarms, 0);
  EXPECT_TRUE(engine->starts.empty());

  // An engine failure keeps a switch that was armed and is asked for again...
  engine->startError = "start instance: no device";
  // kill_switch:true is asked for here, so the armed switch stays in place when the engine fails.
  r = s.dispatch(R"({"method":"start","kill_switch":true,"config":)" + valid + "}");
  EXPECT_EQ(r.error, "start instance: no device");
  EXPECT_EQ(r.status->killSwitch, "blocking");

  // ...and releases it otherwise.
  r = s.dispatch(R"({"method":"start","config":)" + valid + "}");
  // This start fails too, but without kill_switch the switch was already released before the
  // engine ran.
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(ks->armed);
  EXPECT_EQ(r.status->killSwitch, "");
}

TEST(Protocol, RecordsRoundTrip) {
  Request req;
  req.id = -3;
  req.method = "start";
  req.config = "{ \"a\" : \"<b> & c\" }";
  req.candidates = {{"x", "[1, 2]"}};
  req.killSwitch = true;
  auto line = encodeRequest(req);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"id":-3,"method":"start","config":{"a":"\u003cb\u003e \u0026 c"},)"
            R"("candidates":[{"label":"x","config":[1,2]}],"probe":{},"kill_switch":true})");
  auto back = decodeRequest(*line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->candidates[0].config, "[1,2]");
  EXPECT_TRUE(back->killSwitch);

  req.config = "{not json";
  // A configuration that is not valid JSON cannot be embedded, so encoding fails instead of
  // producing a line.
  EXPECT_FALSE(encodeRequest(req));

  Response resp;
  resp.id = 1;
  resp.ok = true;
  resp.status = TunnelStatus{"running", "2026-12-15T19:44:29Z", 12, "", "v", Fallback{"a", 2, true, false},
                             "armed", "ok"};
  std::string text = encodeResponse(resp);
  // The empty fourth string of the status and the false fallback flag do not appear in the text;
  // the other fields keep their order.
  EXPECT_EQ(text,
            R"({"id":1,"ok":true,"status":{"state":"running","since":"2026-12-15T19:44:29Z",)"
            R"("uptime_sec":12,"version":"v","fallback":{"active":"a","attempts":2,"from_cache":true},)"
            R"("kill_switch":"armed","health":"ok"}})");
  auto decoded = decodeResponse(text);
  ASSERT_TRUE(decoded);
  // Encoding the decoded value again reproduces the exact text, so no field is lost or reordered
  // on the way.
  EXPECT_EQ(encodeResponse(*decoded), text);
}

TEST(Server, ConnectionLoop) {
  RunningServer rs(std::make_shared<FakeEngine>());
  UniqueFd c = rs.connect();
  // Two requests in one write, an empty line, a line split across writes.
  sendText(c.get(), "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"status\"}\n\n{\"id\":");
  // Both requests in the single write are answered in order; the trailing {"id": waits in the
  // buffer until the next write completes it.
  EXPECT_NE(readLine(c.get()).find("\"id\":1,"), std::string::npos);
  EXPECT_NE(readLine(c.get()).find("\"id\":2,"), std::string::npos);
  std::string empty = readLine(c.get());
  EXPECT_EQ(empty.rfind(R"({"id":0,"ok":false,"error":"bad request: )", 0), 0u) << empty;
  // A line longer than the read buffer is collected whole.
  sendText(c.get(), "3,\"method\":\"x\",\"pad\":\"" + std::string(3 << 20, 'a') + "\"}\n");
  // The pad is 3<<20 = 3,145,728 bytes, so the line spans many reads before it is complete.
  EXPECT_EQ(readLine(c.get()), "{\"id\":3,\"ok\":false,\"error\":\"unknown method x\"}\n");
  sendText(c.get(), std::string(2 << 20, '{') + "\n");
  // 2<<20 = 2,097,152 unbalanced braces still come back as one bad request rather than ending the
  // connection.
  EXPECT_EQ(readLine(c.get()).rfind(R"({"id":0,"ok":false,"error":"bad request: )", 0), 0u);
  // A last line without a line feed is still answered before the end.
  sendText(c.get(), R"({"id":9,"method":"ping"})");
  ::shutdown(c.get(), SHUT_WR);
  EXPECT_NE(readLine(c.get()).find("\"id\":9,\"ok\":true"), std::string::npos);
  // After answering the unterminated last line, the server closes, and readLine returns an empty
  // string at the end of the stream.
  EXPECT_EQ(readLine(c.get()), "");
}

TEST(Server, RejectedPeerGetsOneLineAndEnd) {
  std::vector<std::string> logs;
  std::mutex logMu;
  // Server threads can log while the test runs, so the sink guards the vector with a mutex.
  setLogSink([&](std::string_view l) {
    std::lock_guard lock(logMu);
    logs.emplace_back(l);
  });
  {
    RunningServer rs(std::make_shared<FakeEngine>(),
                     [](int) -> corvane::Status { return Error{"uid 1000 is not in group g"}; });
    UniqueFd c = rs.connect();
    // The server may already have answered and closed: the request is never read either way.
    (void)sendAll(c.get(), "{\"method\":\"stop\"}\n");
    // The client sees only the generic "unauthorized peer" with id 0, then the end of the stream.
    EXPECT_EQ(readLine(c.get()), "{\"id\":0,\"ok\":false,\"error\":\"unauthorized peer\"}\n");
    EXPECT_EQ(readLine(c.get()), "");
  }
  // The sink is cleared only after the server's scope has ended, so every line the server logged
  // is already collected.
  setLogSink(nullptr);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find(" ipc: peer rejected: uid 1000 is not in group g\n"), std::string::npos);
}

TEST(Server, SlowStartHoldsOnlyItsOwnConnection) {
  auto engine = std::make_shared<FakeEngine>();
  engine->holdStart = true;
  RunningServer rs(engine);
  UniqueFd a = rs.connect();
  sendText(a.get(), R"({"id":1,"method":"start","config":)" + kAdmitted + "}\n");
  // Waiting until the start has reached the engine ensures that b connects while a's request is
  // still blocked.
  engine->waitForStarts(1);
  UniqueFd b = rs.connect();
  sendText(b.get(), "{\"id\":2,\"method\":\"ping\"}\n");
  // b is answered while a's start is held, so a blocking request does not stall other connections.
  EXPECT_NE(readLine(b.get()).find("\"id\":2,\"ok\":true"), std::string::npos);
  engine->release();
  EXPECT_NE(readLine(a.get()).find("\"id\":1,\"ok\":true"), std::string::npos);
}

TEST(Server, ServeWaitsForOpenConnectionsAfterClose) {
  auto rs = std::make_unique<RunningServer>(std::make_shared<FakeEngine>());
  UniqueFd c = rs->connect();
  sendText(c.get(), "{\"method\":\"ping\"}\n");
  readLine(c.get());
  // Once the listener is closed, the served future must stay pending while connection c is still
  // open.
  rs->ln->close();
  EXPECT_EQ(rs->served.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(dialIPC(rs->path)) << "closed listener must not take new connections";
  c.reset();
  EXPECT_TRUE(rs->served.get());
  // get() leaves a std::future without a shared state, so a deferred future returning true is put
  // back into served.
  rs->served = std::async(std::launch::deferred, [] { return true; });
}

TEST(Server, ConnectionsOneAfterAnotherAndAllAtOnce) {
  RunningServer rs(std::make_shared<FakeEngine>());
  // Sequential connections are served by threads that wait for the next one...
  for (int i = 0; i < 20; i++) {
    // Each connection is closed at the end of its iteration before the next one opens.
    UniqueFd c = rs.connect();
    sendText(c.get(), "{\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n");
    EXPECT_NE(readLine(c.get()).find("\"id\":" + std::to_string(i) + ",\"ok\":true"),
              std::string::npos);
  }
  // ...and more open connections than waiting threads each get their own.
  std::vector<UniqueFd> open;
  // Twelve connections stay open at once; they are then answered in reverse order, so the newest
  // is served while older ones still wait unread.
  for (int i = 0; i < 12; i++) open.push_back(rs.connect());
  for (size_t i = open.size(); i-- > 0;) {
    sendText(open[i].get(), "{\"id\":" + std::to_string(i) + ",\"method\":\"status\"}\n");
    EXPECT_NE(readLine(open[i].get()).find("\"id\":" + std::to_string(i) + ",\"ok\":true"),
              std::string::npos);
  }
}

TEST(Server, ConnectionsOverTheLimitAreAnsweredAndClosed) {
  RunningServer rs(std::make_shared<FakeEngine>(), nullptr, nullptr, ServerLimits{.maxConnections = 3});
  std::vector<UniqueFd> open;
  for (int i = 0; i < 3; i++) {
    // Each of the three is confirmed served before the extras arrive, so all three places are
    // taken.
    open.push_back(rs.connect());
    sendText(open.back().get(), "{\"method\":\"ping\"}\n");
    ASSERT_NE(readLine(open.back().get()).find("\"ok\":true"), std::string::npos);
  }
  for (int i = 0; i < 2; i++) {
    UniqueFd extra = rs.connect();
    // A connection over the limit gets one refusal line with id 0, then the end of the stream.
    EXPECT_EQ(readLine(extra.get()), "{\"id\":0,\"ok\":false,\"error\":\"too many connections\"}\n");
    EXPECT_EQ(readLine(extra.get()), "");
  }
  // The connections within the limit are still served, and a freed place is
  // given to the next caller.
  sendText(open[0].get(), "{\"id\":5,\"method\":\"status\"}\n");
  EXPECT_NE(readLine(open[0].get()).find("\"id\":5,\"ok\":true"), std::string::npos);
  // Closing the third connection frees a place, but the server may notice this late.
  open.pop_back();
  std::string got;
  // The loop retries every 10 ms, up to 500 times (about five seconds), until a new connection is
  // served instead of refused.
  for (int i = 0; i < 500 && got.find("\"id\":6,\"ok\":true") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    UniqueFd next = rs.connect();
    (void)sendAll(next.get(), "{\"id\":6,\"method\":\"ping\"}\n");
    got = readLine(next.get());
  }
  EXPECT_NE(got.find("\"id\":6,\"ok\":true"), std::string::npos) << got;
}

TEST(Server, IdleConnectionsAreClosedButWorkIsNotIdle) {
  auto engine = std::make_shared<FakeEngine>();
  // With a 200 ms time-out, the silent, half-line and trickling peers below should all be closed
  // well within the five-second wait.
  RunningServer rs(engine, nullptr, nullptr, ServerLimits{.idleTimeout = std::chrono::milliseconds(200)});
  UniqueFd silent = rs.connect();
  UniqueFd half = rs.connect();
  sendText(half.get(), "{\"method\":");
  // A peer that trickles bytes but never ends a line is idle too.
  UniqueFd trickle = rs.connect();
  // Six spaces at 50 ms intervals keep bytes arriving for 300 ms, longer than the time-out,
  // without ever ending a line.
  for (int i = 0; i < 6; i++) {
    (void)sendAll(trickle.get(), " ");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closedByServer(silent.get()));
  EXPECT_TRUE(closedByServer(half.get()));
  EXPECT_TRUE(closedByServer(trickle.get()));

  // So is a peer that sends requests but never reads the answers.
  UniqueFd deaf = rs.connect();
  // The ten-second send time-out stops sendAll from blocking forever once the server stops
  // reading.
  timeval limit{10, 0};
  ::setsockopt(deaf.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string pings;
  // 20000 pings of 18 bytes each make 360,000 bytes of requests, whose unread answers back up
  // toward the server.
  for (int i = 0; i < 20000; i++) pings += "{\"method\":\"ping\"}\n";
  (void)sendAll(deaf.get(), pings);  // fails once the server gives up
  EXPECT_TRUE(closedByServer(deaf.get()));

  // A start that outlasts the time-out is answered, and the connection then
  // gets a full time-out again.
  engine->holdStart = true;
  UniqueFd busy = rs.connect();
  sendText(busy.get(), "{\"id\":1,\"method\":\"start\",\"config\":" + kAdmitted + "}\n");
  engine->waitForStarts(1);
  // The start is held for 600 ms, three times the time-out, so the connection is answered only if
  // time spent on a request is not counted as idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  engine->release();
  EXPECT_NE(readLine(busy.get()).find("\"id\":1,\"ok\":true"), std::string::npos);
  sendText(busy.get(), "{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_NE(readLine(busy.get()).find("\"id\":2,\"ok\":true"), std::string::npos);
}

TEST(Server, OverlongLinesAreRefusedWithoutBeingCollected) {
  RunningServer rs(std::make_shared<FakeEngine>(), nullptr, nullptr, ServerLimits{.maxLine = 1024});
  // The same refusal line, with id 0, is expected for each line over the limit.
  const std::string tooLong = R"x({"id":0,"ok":false,"error":"bad request: line too long (more than 1024 bytes)"})x" "\n";
  auto padded = [](size_t size) {
    std::string line = R"({"id":1,"method":"ping","pad":")";
    // Two bytes are kept back for the closing quote and brace, so the line is exactly size bytes
    // long, not counting the line feed.
    line += std::string(size - line.size() - 2, 'a') + "\"}";
    return line;
  };
  UniqueFd c = rs.connect();
  sendText(c.get(), padded(1024) + "\n" + padded(1025) + "\n{\"id\":2,\"method\":\"ping\"}\n");
  // A 1024-byte line passes, so the limit leaves out the line feed; the 1025-byte line that
  // follows is refused.
  EXPECT_NE(readLine(c.get()).find("\"id\":1,\"ok\":true"), std::string::npos) << "exactly the limit";
  EXPECT_EQ(readLine(c.get()), tooLong);
  EXPECT_NE(readLine(c.get()).find("\"id\":2,\"ok\":true"), std::string::npos);
  // The answer comes as soon as the limit is passed, before the line ends;
  // the rest of that line is skipped.
  for (int i = 0; i < 3; i++) sendText(c.get(), std::string(1000, '['));
  // After 3000 brackets with no line feed, the refusal has already been sent once the limit was
  // passed.
  EXPECT_EQ(readLine(c.get()), tooLong);
  sendText(c.get(), std::string(100000, ']') + "\n{\"id\":3,\"method\":\"ping\"}\n");
  // The 100,000 closing brackets are dropped up to the line feed, and the next request is answered
  // normally.
  EXPECT_NE(readLine(c.get()).find("\"id\":3,\"ok\":true"), std::string::npos);
}
