// Rule sets that change while the instance runs: remote sets downloaded from
// a loopback HTTP(S) server through the direct outbound, the cache file that
// lets the next instance start without the server, and local files that are
// edited in place.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "engine/engine.h"
#include "engine/http/http_client.h"
#include "engine/instance/blocking_call.h"
#include "engine/instance/instance.h"
#include "engine/instance/outbound_registry.h"
#include "engine/router/rule_match.h"
#include "engine/tests/loopback.h"
#include "engine/tests/temp_dir.h"
#include "engine/tests/vless_fixture.h"

namespace corvane::engine {
namespace {

using namespace std::chrono_literals;

std::string setOf(const std::string& suffix) {
  return R"({"version":1,"rules":[{"domain_suffix":[")" + suffix + R"("]}]})";
}

// What the server sends for the next request.
struct Reply {
  int status = 200;
  std::string body;
  std::string etag;    // empty: no ETag
  // truncated: a Content-Length ten bytes longer than the body.
  enum class Framing { length, chunked, close, truncated } framing = Framing::length;
};

// A loopback HTTP/1.1 server for one resource, over TLS when given the test
// CA. A request whose If-None-Match equals the current ETag gets 304.
class RuleSetServer {
 public:
  // Without a CA the server speaks plain HTTP. With one, it presents the CA's own certificate and
  // key, which the client trusts through SSL_CERT_FILE as the HTTPS test notes. The socket is
  // bound before the thread starts, so url() works as soon as the constructor returns.
  explicit RuleSetServer(const testing::TestCa* ca = nullptr) {
    if (ca) {
      tls_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_file(tls_, ca->cert().c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(tls_, ca->key().c_str(), SSL_FILETYPE_PEM);
    }
    listen_ = testing::bindLoopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket makes the blocked accept4 fail, so serve() returns and the
  // join can finish; the descriptor is closed only after that.
  ~RuleSetServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    if (tls_) SSL_CTX_free(tls_);
  }

  // The scheme follows whether TLS is on; the path lets tests reach the redirect targets handled
  // in respond().
  std::string url(const std::string& path = "/geo.json") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  void set(Reply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  // Read without the mutex because requests_ is atomic, so tests can poll it while the server
  // thread counts.
  int requests() const { return requests_; }
  std::string lastTarget() {
    std::lock_guard lock(mu_);
    return lastTarget_;
  }
  std::string lastIfNoneMatch() {
    std::lock_guard lock(mu_);
    return ifNoneMatch_;
  }

 private:
  // Serves one request per connection: it reads until the end of the header block, writes the
  // whole response and closes. A failed TLS handshake drops that connection and waits for the
  // next. Request bodies are never read.
  void serve() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* ssl = nullptr;
      if (tls_) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(fd);
          continue;
        }
      }
      auto read = [&](char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::read(fd, buf, n)); };
      auto write = [&](const std::string& s) {
        if (ssl) SSL_write(ssl, s.data(), static_cast<int>(s.size()));
        else static_cast<void>(::send(fd, s.data(), s.size(), MSG_NOSIGNAL));
      };
      std::string head;
      char buf[1024];
      int n;
      // Stops at the blank line ending the headers, or when the peer closes or errors; respond()
      // still runs on whatever arrived.
      while (head.find("\r\n\r\n") == std::string::npos && (n = read(buf, sizeof buf)) > 0)
        head.append(buf, static_cast<size_t>(n));
      write(respond(head));
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(fd);
    }
  }

  // Counts every request, redirects included, and records If-None-Match afresh for each, so
  // lastIfNoneMatch reflects only the latest request.
  std::string respond(const std::string& head) {
    std::lock_guard lock(mu_);
    ++requests_;
    ifNoneMatch_.clear();
    if (size_t at = head.find("If-None-Match: "); at != std::string::npos)
      ifNoneMatch_ = head.substr(at + 15, head.find("\r\n", at) - at - 15);
    // "/away" redirects to an absolute URL, which redirects to a relative
    // one; "/loop" redirects to itself.
    std::string target = head.substr(4, head.find(' ', 4) - 4);
    // The target is taken from the request line after a three-letter method and a space.
    if (target == "/away") return redirect(301, url("/moved/x.json"));
    if (target == "/moved/x.json") return redirect(302, "final.json");
    if (target == "/loop") return redirect(307, "/loop");
    // Only targets that are not redirects are recorded, so lastTarget shows where a chain ended:
    // /away leads to /moved/x.json, whose relative "final.json" resolves to /moved/final.json.
    lastTarget_ = target;
    std::string etag = reply_.etag.empty() ? "" : "ETag: " + reply_.etag + "\r\n";
    // 304 is sent only when the configured reply is a 200 with an ETag equal to the request's; any
    // other configured status is always sent in full.
    if (reply_.status == 200 && !reply_.etag.empty() && ifNoneMatch_ == reply_.etag)
      return "HTTP/1.1 304 Not Modified\r\n" + etag + "Connection: close\r\n\r\n";
    // Every status other than 200 gets the reason "Internal Server Error", which is why the
    // expected errors read "unexpected status: 500 Internal Server Error".
    std::string out = "HTTP/1.1 " + std::to_string(reply_.status) +
                      (reply_.status == 200 ? " OK" : " Internal Server Error") + "\r\n" + etag +
                      "Connection: close\r\n";
    switch (reply_.framing) {
      case Reply::Framing::length:
        return out + "Content-Length: " + std::to_string(reply_.body.size()) + "\r\n\r\n" + reply_.body;
      case Reply::Framing::close:
        // No length header: the body ends only when the connection closes after the write.
        return out + "\r\n" + reply_.body;
      case Reply::Framing::truncated:
        // Announces ten bytes more than it sends, so the client sees the close before the declared
        // end of the body.
        return out + "Content-Length: " + std::to_string(reply_.body.size() + 10) + "\r\n\r\n" + reply_.body;
      case Reply::Framing::chunked: {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        // Two chunks with an extension on the first, then a trailer.
        size_t half = reply_.body.size() / 2;
        char size[32];
        // Sizes are hexadecimal, the first in lower case with an extension and the second in upper
        // case. For a 30-byte body the size lines are "f;x=1" and "F", 15 bytes each.
        std::snprintf(size, sizeof size, "%zx;x=1\r\n", half);
        out += size + reply_.body.substr(0, half) + "\r\n";
        std::snprintf(size, sizeof size, "%zX\r\n", reply_.body.size() - half);
        return out + size + reply_.body.substr(half) + "\r\n0\r\nX-Trailer: 1\r\n\r\n";
      }
    }
    return out;
  }

  // Content-Length 0 lets the client finish the redirect response without waiting for the close.
  static std::string redirect(int status, const std::string& location) {
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }

  SSL_CTX* tls_ = nullptr;
  uint16_t port_ = 0;
  int listen_ = -1;
  std::thread thread_;
  // Guards reply_, ifNoneMatch_ and lastTarget_ between the server thread and the test thread;
  // requests_ is atomic and needs no lock.
  std::mutex mu_;
  Reply reply_;
  std::atomic<int> requests_{0};
  std::string ifNoneMatch_;
  std::string lastTarget_;
};

// Log lines of the process while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The sink runs on whichever thread logs, so lines_ is only touched under mu_.
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Clears the sink before lines_ is destroyed, so no later log line writes into a destroyed
  // capture.
  ~LogCapture() { setLogSink({}); }
  bool has(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls cond for up to five seconds.
template <class F>
bool eventually(F cond) {
  // 500 tries 10 ms apart, plus one final check after the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A document with one direct outbound and the given rule set and cache file.
std::string document(const std::string& ruleSet, const std::string& cacheFile = "") {
  // The cache_file section is added only when a path is given; that path is relative to the state
  // directory passed to startWith, as the cache tests check with dir / cache.
  std::string experimental =
      cacheFile.empty() ? "" : R"(,"experimental":{"cache_file":{"enabled":true,"path":")" + cacheFile + R"("}})";
  return R"({"outbounds":[{"type":"direct","tag":"direct"}],"route":{"rule_set":[)" + ruleSet + "]}" +
         experimental + "}";
}

// The set is tagged geo, which Running::matches refers to, and downloads through the direct
// outbound that document() declares.
std::string remoteSet(const std::string& url, const std::string& interval = "1h") {
  return R"({"type":"remote","tag":"geo","format":"source","url":")" + url +
         R"(","download_detour":"direct","update_interval":")" + interval + R"("})";
}

// Holds the instance together with the status of start(); a failed start still yields a Running so
// tests can read its error.
struct Running {
  std::unique_ptr<Instance> instance;  // closes when destroyed
  Status started;
  InstanceImpl& impl() { return static_cast<InstanceImpl&>(*instance); }
  // Whether a connection to name matches a rule referring to the set.
  bool matches(const std::string& name) {
    Rule rule;
    rule.match.rule_set = {"geo"};
    ConnectionInfo c;
    c.destination = {asio::ip::make_address("192.0.2.1"), 443};
    c.domain = name;
    // Builds a rule whose only condition is the geo set and matches it against the rule sets the
    // instance currently holds, so each call sees the latest update. The destination address is
    // fixed; only the domain varies.
    return RuleMatcher(nullptr, impl().ruleSets()).matches(rule, c);
  }
};

// stateDir holds the cache file and rule-sets/.
Running startWith(const std::string& doc, RuleSetTuning tuning = {},
                  const std::string& stateDir = "") {
  // Option and creation failures throw, since no test expects them; only start()'s status is kept.
  // The tuning is applied before start(), so the first download already uses it.
  auto options = parseOptions(doc);
  if (!options) throw std::runtime_error("options: " + options.error().text);
  auto made = createInstance(*options, Context::background(), builtinOutbounds(), stateDir);
  if (!made) throw std::runtime_error("instance: " + made.error().text);
  Running r{std::move(*made), {}};
  r.impl().setRuleSetTuning(std::move(tuning));
  r.started = r.instance->start();
  return r;
}

// With a 20 ms interval the set is fetched again and again. The test checks that a 304 keeps the
// same snapshot, that a new body replaces the rules, and that failed fetches are logged while the
// previous rules stay in use.
TEST(RemoteRuleSet, FollowsTheServerWithoutRestart) {
  LogCapture log;
  RuleSetServer server;
  server.set({200, setOf("a.example"), "\"v1\""});
  auto run = startWith(document(remoteSet(server.url(), "20ms")));
  ASSERT_TRUE(run.started.ok()) << run.started.error().text;
  EXPECT_TRUE(run.matches("www.a.example"));
  EXPECT_FALSE(run.matches("b.example"));
  EXPECT_EQ(server.lastIfNoneMatch(), "") << "the first download is unconditional";

  // 304: the copy in use stays, the very same snapshot.
  auto before = run.impl().ruleSets()->get("geo");
  int seen = server.requests();
  // Two more requests ensure that at least one full conditional request has been made after the
  // first download.
  ASSERT_TRUE(eventually([&] { return server.requests() >= seen + 2; }));
  EXPECT_EQ(server.lastIfNoneMatch(), "\"v1\"");
  // Compares the snapshot pointers: after a 304 the set in use must be the very same object, not a
  // rebuilt copy.
  EXPECT_EQ(run.impl().ruleSets()->get("geo"), before);

  // New content takes effect for the next match.
  server.set({200, setOf("b.example"), "\"v2\"", Reply::Framing::chunked});
  ASSERT_TRUE(eventually([&] { return run.matches("b.example"); }));
  EXPECT_FALSE(run.matches("www.a.example"));

  // Failures keep the rules in use.
  struct Case {
    std::string name;
    Reply reply;
    std::string logged;
  };
  // Each failure is recognised by its log line; the b.example rules from the last good download
  // must still match afterwards.
  for (const Case& c : std::vector<Case>{
           {"server error", {500, "oops", ""}, "rule-set geo: unexpected status: 500 Internal Server Error"},
           {"document that does not read", {200, "{\"version\":1,\"rules\":7}", "\"v3\""}, "rule-set geo: rules: "},
       }) {
    server.set(c.reply);
    EXPECT_TRUE(eventually([&] { return log.has(c.logged); })) << c.name;
    EXPECT_TRUE(run.matches("b.example")) << c.name;
  }
}

// Without a cache there is nothing to fall back on, so each first-download failure must fail
// start() with an error beginning "initial rule-set: geo: ".
TEST(RemoteRuleSet, FailedFirstDownloadFailsTheStart) {
  RuleSetServer server;
  // A loopback port with no listener, for the case where the connection itself fails.
  uint16_t closedPort = testing::freePort();
  struct Case {
    std::string name;
    std::optional<Reply> reply;  // none: nobody listens
    std::string error;           // the error starts with this
  };
  for (const Case& c : std::vector<Case>{
           {"status", Reply{500, "", ""}, "initial rule-set: geo: unexpected status: 500 Internal Server Error"},
           {"304 without a copy", Reply{304, "", ""}, "initial rule-set: geo: unexpected status: 304"},
           {"bad document", Reply{200, "{\"version\":9,\"rules\":[]}", ""}, "initial rule-set: geo: unsupported version: 9"},
           {"truncated body", Reply{200, setOf("a.example"), "", Reply::Framing::truncated},
            "initial rule-set: geo: connection closed before the end of the body"},
           {"nobody listening", std::nullopt, "initial rule-set: geo: "},
           {"endless redirects", Reply{200, setOf("a.example"), ""}, "initial rule-set: geo: stopped after 10 redirects"},
       }) {
    // The missing reply selects the closed port, and the redirect case uses /loop, which redirects
    // to itself until the client gives up.
    std::string url = !c.reply                      ? "http://127.0.0.1:" + std::to_string(closedPort) + "/x.json"
                      : c.name == "endless redirects" ? server.url("/loop")
                                                      : server.url();
    if (c.reply) server.set(*c.reply);
    auto run = startWith(document(remoteSet(url)));
    ASSERT_FALSE(run.started.ok()) << c.name;
    // rfind at position 0 returns 0 only when the error starts with c.error, so this checks a
    // prefix.
    EXPECT_EQ(run.started.error().text.rfind(c.error, 0), 0u) << c.name << ": " << run.started.error().text;
  }
}

// A server that takes the connection and never answers: the download ends
// by its time-out, or at once when the start's context ends.
TEST(RemoteRuleSet, SilentServerTimesOutOrIsCancelled) {
  uint16_t port = 0;
  // Bound and listening but never accepted, so the client connects and no answer ever arrives.
  int silent = testing::bindLoopback(&port);
  const std::string doc = document(remoteSet("http://127.0.0.1:" + std::to_string(port) + "/x.json"));
  auto options = parseOptions(doc);
  ASSERT_TRUE(options.ok());

  RuleSetTuning quick;
  quick.downloadTimeout = 50ms;
  auto timedOut = startWith(doc, quick);
  // The tuned 50 ms time-out ends the first download instead of the default.
  EXPECT_EQ(timedOut.started.error().text, "initial rule-set: geo: download timed out after 50ms");

  auto ctx = Context::withCancel(Context::background());
  // This second instance keeps the default tuning and uses a cancellable context; cancelling after
  // 50 ms must end start() long before the default time-out would.
  auto made = createInstance(*options, ctx, builtinOutbounds());
  ASSERT_TRUE(made.ok());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx->cancel();
  });
  auto begun = std::chrono::steady_clock::now();
  Status started = (*made)->start();
  canceller.join();
  EXPECT_EQ(started.ok() ? "" : started.error().text, "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s) << "not the 30 s download time-out";
  ::close(silent);
}

TEST(RemoteRuleSet, DownloadsOverHttpsWithEveryFramingAndRedirects) {
  testing::TestCa ca;  // trusted through SSL_CERT_FILE for this process
  RuleSetServer server(&ca);
  // Each framing is served behind the /away redirect chain, so every start crosses both an
  // absolute and a relative Location.
  for (auto framing : {Reply::Framing::length, Reply::Framing::chunked, Reply::Framing::close}) {
    server.set({200, setOf("a.example"), "", framing});
    // Through both kinds of redirect on the way.
    auto run = startWith(document(remoteSet(server.url("/away"))));
    ASSERT_TRUE(run.started.ok()) << run.started.error().text;
    EXPECT_TRUE(run.matches("a.example")) << static_cast<int>(framing);
    // The chain ends at the relative target resolved against /moved/x.json.
    EXPECT_EQ(server.lastTarget(), "/moved/final.json");
  }
  RuleSetTuning small;
  // 16 bytes is shorter than the setOf document, so the body limit trips during the first
  // download.
  small.maxDownload = 16;
  auto tooLarge = startWith(document(remoteSet(server.url())), small);
  ASSERT_FALSE(tooLarge.started.ok());
  EXPECT_EQ(tooLarge.started.error().text, "initial rule-set: geo: response body too large");
}

// The first instance downloads and saves the set into the cache; at the end of its scope both the
// server and the instance are destroyed. The second starts with no server at all, and the third
// shifts the clock to force a conditional refresh.
TEST(CacheFile, NextInstanceStartsFromTheSavedCopy) {
  testing::TempDir dir("rsr");
  const std::string cache = "cache.db";
  std::string url;
  {
    RuleSetServer server;
    url = server.url();
    server.set({200, setOf("a.example"), "\"v1\""});
    auto first = startWith(document(remoteSet(url), cache), {}, dir.path());
    ASSERT_TRUE(first.started.ok()) << first.started.error().text;
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir / cache).c_str(), &st), 0);
  // Only the owner may read and write the cache file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The server is gone; the saved copy is enough.
  auto second = startWith(document(remoteSet(url), cache), {}, dir.path());
  ASSERT_TRUE(second.started.ok()) << second.started.error().text;
  EXPECT_TRUE(second.matches("a.example"));
  // Closes the second instance before the third opens the same cache file.
  static_cast<void>(second.instance->close());

  // A copy older than the interval is refreshed right after the start, with
  // its ETag.
  RuleSetServer server;
  server.set({200, setOf("b.example"), "\"v2\""});
  RuleSetTuning later;
  // The clock is moved two hours ahead, so the copy saved by the first instance looks older than
  // the 1h interval.
  later.now = [] { return std::chrono::system_clock::now() + 2h; };
  auto third = startWith(document(remoteSet(server.url(), "1h"), cache), later, dir.path());
  ASSERT_TRUE(third.started.ok()) << third.started.error().text;
  ASSERT_TRUE(eventually([&] { return third.matches("b.example"); }));
  // The refresh sends the ETag saved with the first download.
  EXPECT_EQ(server.lastIfNoneMatch(), "\"v1\"");
}

// Each damaged cache must still let start() succeed by downloading exactly once, and the reason it
// was ignored must be logged.
TEST(CacheFile, DamagedFileIsIgnored) {
  testing::TempDir dir("rsr");
  RuleSetServer server;
  server.set({200, setOf("a.example"), "\"v1\""});
  struct Case {
    std::string name;
    std::string content;
    std::string logged;
  };
  for (const Case& c : std::vector<Case>{
           {"not JSON", "\x01garbage{", "ignored: not JSON"},
           {"another program's file", R"({"format":"x","version":1,"stores":{}})", "ignored: not a cache file"},
           {"damaged entry",
            R"({"format":"corvane-engine-cache","version":1,"stores":{"":{"rule_sets":{"geo":{"content":"!!","etag":"","updated":0}}}}})",
            "rule-set geo: ignored: damaged entry"},
           {"saved copy that does not read",
            R"({"format":"corvane-engine-cache","version":1,"stores":{"":{"rule_sets":{"geo":{"content":"e30=","etag":"","updated":0}}}}})",
            "rule-set geo: ignored: missing version"},
       }) {
    LogCapture log;
    // Overwrites the cache before each case, replacing whatever the previous case's download
    // saved.
    std::ofstream(dir / "cache.db") << c.content;
    int before = server.requests();
    auto run = startWith(document(remoteSet(server.url()), "cache.db"), {}, dir.path());
    ASSERT_TRUE(run.started.ok()) << c.name << ": " << run.started.error().text;
    EXPECT_TRUE(run.matches("a.example")) << c.name;
    // Exactly one request per case shows that the damaged entry was not used in place of a
    // download.
    EXPECT_EQ(server.requests(), before + 1) << c.name << ": downloaded instead";
    EXPECT_TRUE(log.has(c.logged)) << c.name;
  }
}

// Two cache_id values share one file but keep separate stores. The second id finds no copy and
// downloads its own. Restarting with the first id finds a.example without another request,
// although the server now serves b.example.
TEST(CacheFile, StoresPerCacheIdStaySeparate) {
  testing::TempDir dir("rsr");
  const std::string cache = "cache.db";
  RuleSetServer server;
  auto withId = [&](const std::string& id) {
    return R"({"outbounds":[{"type":"direct","tag":"direct"}],"route":{"rule_set":[)" +
           remoteSet(server.url()) +
           R"(]},"experimental":{"cache_file":{"enabled":true,"path":")" + cache +
           R"(","cache_id":")" + id + R"("}}})";
  };
  server.set({200, setOf("a.example"), ""});
  ASSERT_TRUE(startWith(withId("one"), {}, dir.path()).started.ok());
  server.set({200, setOf("b.example"), ""});
  ASSERT_TRUE(startWith(withId("two"), {}, dir.path()).started.ok());
  EXPECT_EQ(server.requests(), 2) << "the second store had no copy";
  auto one = startWith(withId("one"), {}, dir.path());
  ASSERT_TRUE(one.started.ok());
  EXPECT_TRUE(one.matches("a.example"));
  EXPECT_EQ(server.requests(), 2);
}

// A local set is polled every 5 ms. An edit replaces the rules. A broken edit, a removed file and
// a link in its place are each logged and leave the last good rules in use. A missing file at
// start fails the start.
TEST(LocalRuleSet, EditedFileReloads) {
  LogCapture log;
  testing::TempDir dir("rsr");
  std::filesystem::create_directory(dir / "rule-sets");
  const std::string name = "rule-sets/geo.json", path = dir / name;
  std::ofstream(path) << setOf("a.example");
  RuleSetTuning fast;
  fast.localPollInterval = 5ms;
  const std::string doc =
      document(R"({"type":"local","tag":"geo","format":"source","path":")" + name + R"("})");
  auto run = startWith(doc, fast, dir.path());
  ASSERT_TRUE(run.started.ok()) << run.started.error().text;
  EXPECT_TRUE(run.matches("a.example"));

  std::ofstream(path) << setOf("bb.example");
  ASSERT_TRUE(eventually([&] { return run.matches("bb.example"); }));
  EXPECT_FALSE(run.matches("a.example"));

  // A broken edit, then a removed file, keep the rules in use.
  std::ofstream(path) << "{\"version\":1,";
  EXPECT_TRUE(eventually([&] { return log.has("rule-set geo: "); }));
  EXPECT_TRUE(run.matches("bb.example"));
  std::filesystem::remove(path);
  // The logged error is the same "open ...: No such file or directory" text that readRuleSetFile
  // produces, prefixed with the set's tag.
  EXPECT_TRUE(eventually([&] { return log.has("rule-set geo: open " + name + ": No such file or directory"); }));
  EXPECT_TRUE(run.matches("bb.example"));
  // Replaced by a link, the file is not followed: the rules stay.
  std::filesystem::create_symlink("/etc/passwd", path);
  EXPECT_TRUE(eventually([&] { return log.has("rule-set geo: open " + name + ": symbolic link not followed"); }));
  EXPECT_TRUE(run.matches("bb.example"));

  auto missing = startWith(
      document(R"({"type":"local","tag":"geo","format":"source","path":"rule-sets/none.json"})"), {},
      dir.path());
  ASSERT_FALSE(missing.started.ok());
  // Unlike remote sets, a local set that cannot be read at start has no "initial rule-set" prefix
  // in its error.
  EXPECT_EQ(missing.started.error().text,
            "rule-set geo: open rule-sets/none.json: No such file or directory");
}

}  // namespace
}  // namespace corvane::engine
