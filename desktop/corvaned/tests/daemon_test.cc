// The corvaned process end to end: started in a network namespace of its own
// with a temporary socket and state directory, driven over its socket and
// through its ctl role.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "corvaned/ctl.h"
#include "corvaned/tests/fakes.h"

using namespace corvane;
using namespace corvane::testing;

namespace {

// The smallest config the tests start: one tun inbound and one direct outbound.
// ConfigurationFilesStayInTheStateDirectory splices extra members in before its final brace.
const std::string kConfig =
    R"({"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"cvd0","address":["172.19.0.1/30"]}],)"
    R"("outbounds":[{"type":"direct","tag":"proxy"}]})";

struct ProcResult {
  int code = -1;
  std::string out, err;
};

struct Identity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs argv to completion, optionally as another user, collecting its output.
ProcResult run(const std::vector<std::string>& argv, const Identity* as = nullptr) {
  // Output goes to files in a temporary directory, read only after waitpid, so a child that writes
  // a lot can never block on a full pipe.
  TempDir tmp;
  std::string out = tmp.path + "/out", err = tmp.path + "/err";
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // Groups and gid are dropped before uid, since after setuid the child can no longer change
    // them; exit code 120 tells an identity failure apart from a failed exec (127).
    if (as && (::setgroups(as->groups.size(), as->groups.data()) != 0 || ::setgid(as->gid) != 0 ||
               ::setuid(as->uid) != 0))
      ::_exit(120);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ProcResult r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal reports -1 instead of an exit code.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

std::string nextName() {
  static std::atomic<int> n{0};
  // The pid together with a per-process counter keeps namespace names unique across test processes
  // that run at the same time, and across daemons within one process.
  return "cvd-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

struct Netns {
  // Adding a namespace needs the ip tool and the privilege to use it; a failure is recorded as a
  // test failure, but construction goes on.
  Netns() : name(nextName()) { EXPECT_EQ(run({"/usr/bin/ip", "netns", "add", name}).code, 0); }
  ~Netns() { run({"/usr/bin/ip", "netns", "del", name}); }
  std::string name;
};

// One daemon in its own namespace; killed at the end if a test left it running.
struct Daemon {
  // extra: flags after the usual ones; socketPath: the socket, else one in dir.
  explicit Daemon(std::vector<std::string> extra = {}, std::string socketPath = "") {
    ::chmod(dir.path.c_str(), 0755);
    socket = socketPath.empty() ? dir.path + "/run/corvaned.sock" : socketPath;
    log = dir.path + "/daemon.log";
    // Runs the daemon inside the namespace created for this fixture, with its socket group set to
    // daemon, which the socket test expects to be gid 1.
    std::vector<std::string> argv{"/usr/bin/ip", "netns", "exec", ns.name, CORVANED_BIN,
                                  "-socket",     socket, "--group=daemon", "-state-dir",
                                  dir.path + "/state"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid = ::fork();
    if (pid == 0) {
      // The daemon's stderr becomes daemon.log, where tests search for its log lines after it
      // exits.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // Waits at most 500 × 10 ms = 5 s for the socket to accept a connection; if it never does, the
    // test's own requests fail instead.
    for (int i = 0; i < 500 && !dialIPC(socket); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The destructor body runs before the members are destroyed, so the daemon is killed before its
  // namespace is deleted and its directory removed.
  ~Daemon() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Sends SIGTERM and waits for the exit status.
  int terminate() {
    ::kill(pid, SIGTERM);
    return reap();
  }
  int reap() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    // Setting pid to -1 marks the process as reaped, so the destructor sends no signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // waitpid with WNOHANG returns 0 only while the child is still running.
  bool running() { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
  std::string ask(const std::string& line) {
    // Each ask uses a new connection and returns the first reply line, or the connect error as
    // text.
    auto c = dialIPC(socket);
    if (!c) return "connect: " + c.error().text;
    (void)sendAll(c->get(), line + "\n");
    return readLine(c->get());
  }
  ProcResult ctl(std::vector<std::string> args, const Identity* as = nullptr) {
    args.insert(args.begin(), {CORVANED_BIN, "ctl", "-socket", socket});
    return run(args, as);
  }

  Netns ns;
  TempDir dir;
  std::string socket, log;
  pid_t pid = -1;
};

}  // namespace

TEST(Daemon, ServesTheControlProtocol) {
  Daemon d;
  const std::string version = CORVANE_ENGINE_VERSION_TEXT;
  // A daemon that has not started anything reports the stopped state and its version in reply to
  // ping.
  EXPECT_EQ(d.ask(R"({"id":7,"method":"ping"})"),
            R"({"id":7,"ok":true,"status":{"state":"stopped","uptime_sec":0,"version":")" + version +
                R"("},"pong":"corvaned )" + version + "\"}\n");

  std::string started = d.ask(R"({"id":2,"method":"start","config":)" + kConfig + "}");
  EXPECT_NE(started.find(R"("id":2,"ok":true,"status":{"state":"running","since":")"),
            std::string::npos)
      << started;

  std::string config = d.dir.path + "/config.json";
  std::ofstream(config) << R"({"inbounds":[{"type":"tun","no_such_option":1}],"outbounds":[{"type":"direct"}]})";
  // An unknown tun option fails decoding; the answer carries the error and an error state, and ctl
  // exits with 1.
  ProcResult bad = d.ctl({"start", config});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.out.find(R"("ok":false,"error":"decode config: )"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find(R"("state":"error")"), std::string::npos) << bad.out;

  ProcResult stopped = d.ctl({"stop"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  // A stop after the failed start succeeds, and the stopped status still reports the decode error.
  EXPECT_NE(stopped.out.find(R"({"id":1,"ok":true,"status":{"state":"stopped","uptime_sec":0,"error":"decode config: )"),
            std::string::npos)
      << stopped.out;

  ProcResult empty = d.ctl({"start", "/dev/null"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.out.find(R"("error":"config rejected: empty config")"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(d.socket.c_str(), &st), 0);
  // The socket is readable and writable only by root and the daemon group; the other permission
  // bits stay clear.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 1u) << "group daemon";

  EXPECT_EQ(d.terminate(), 0);
  std::string log = slurp(d.log);
  EXPECT_NE(log.find(" corvaned " + version + " listening on " + d.socket + "\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" engine: instance closed in "), std::string::npos) << log;
}

// A configuration names files only below the daemon's state directory: a
// cache file or rule set anywhere else is refused before anything runs, and a
// local rule set that is no regular file fails the start at once instead of
// holding the daemon's lock.
TEST(Daemon, ConfigurationFilesStayInTheStateDirectory) {
  Daemon d;
  const std::string state = d.dir.path + "/state";
  std::filesystem::create_directories(state + "/rule-sets");
  // A file outside the state directory that a refused start must leave untouched; it is checked
  // for "kept" after the cases.
  const std::string victim = d.dir.path + "/victim.db";
  std::ofstream(victim) << "kept";
  auto start = [&](const std::string& extra) {
    auto c = dialIPC(d.socket);
    if (!c) return "connect: " + c.error().text;
    // A 10 s receive timeout makes a start that hangs fail the test instead of blocking it.
    timeval limit{10, 0};
    ::setsockopt(c->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Removes kConfig's closing brace and appends extra as one more top-level member.
    std::string config = kConfig.substr(0, kConfig.size() - 1) + "," + extra + "}";
    (void)sendAll(c->get(), R"({"id":1,"method":"start","config":)" + config + "}\n");
    return readLine(c->get());
  };
  const std::string refused = R"("ok":false,"error":"config rejected: )";
  struct Case {
    std::string extra;
    std::string error;
  } cases[] = {
      {R"("experimental":{"cache_file":{"enabled":true,"path":"../victim.db"}})",
       R"(experimental.cache_file.path \"../victim.db\" is not allowed: \"..\" component")"},
      {R"("experimental":{"cache_file":{"enabled":true,"path":")" + victim + R"("}})",
       R"(experimental.cache_file.path \")" + victim + R"(\" is not allowed: absolute path")"},
      {R"("Experimental":{"Cache_File":{"Enabled":true,"PATH":"killswitch.json"}})",
       R"(experimental.cache_file.path \"killswitch.json\" is not allowed: file name must end in .db")"},
      {R"("route":{"rule_set":[{"type":"local","tag":"geo","format":"source","path":"/etc/passwd"}]})",
       R"(route.rule_set[0].path \"/etc/passwd\" is not allowed: absolute path")"},
  };
  for (const auto& c : cases) {
    std::string answer = start(c.extra);
    EXPECT_NE(answer.find(refused + c.error), std::string::npos) << answer;
  }
  EXPECT_EQ(slurp(victim), "kept");

  // A relative rule-set path under the state directory is allowed and starts normally.
  const std::string local =
      R"("route":{"rule_set":[{"type":"local","tag":"geo","format":"source","path":"rule-sets/geo.json"}]})";
  std::ofstream(state + "/rule-sets/geo.json") << R"({"version":1,"rules":[{"domain":["a.example"]}]})";
  std::string started = start(local);
  EXPECT_NE(started.find(R"("ok":true)"), std::string::npos) << started;

  std::filesystem::remove(state + "/rule-sets/geo.json");
  // A FIFO in place of the file would block a reader; the start must fail at once with "not a
  // regular file".
  ASSERT_EQ(::mkfifo((state + "/rule-sets/geo.json").c_str(), 0600), 0);
  std::string fifo = start(local);
  EXPECT_NE(fifo.find(R"("ok":false,"error":"start instance: rule-set geo: open rule-sets/geo.json: not a regular file")"),
            std::string::npos)
      << fifo;
  // The daemon still answers after that failed start.
  EXPECT_EQ(d.ctl({"status"}).code, 0);
  EXPECT_EQ(d.terminate(), 0);
}

TEST(Daemon, PeersOutsideTheGroupAreTurnedAway) {
  Daemon d;
  // Allowed through the file's group by the process's own groups, but the
  // user database does not list nobody in "daemon".
  Identity nobody{65534, 65534, {1}};
  // Group 1 lets nobody connect through the 0660 socket, but the daemon checks membership in the
  // user database, so it answers unauthorized and ctl prints the group hint.
  ProcResult r = d.ctl({"ping"}, &nobody);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\"id\":0,\"ok\":false,\"error\":\"unauthorized peer\"}\n");
  const std::string hint = std::string(kCtlGroupHint) + "\n";
  EXPECT_EQ(r.err, hint);
  Identity stranger{65534, 65534, {65534}};
  // Without group 1, connect itself is denied with EACCES, and the same hint follows the error.
  r = d.ctl({"ping"}, &stranger);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "connect: dial unix " + d.socket + ": connect: permission denied\n" + hint);
  EXPECT_EQ(d.ctl({"ping"}).code, 0);
  EXPECT_EQ(d.terminate(), 0);
  EXPECT_NE(slurp(d.log).find(" ipc: peer rejected: uid 65534 is not in group daemon\n"),
            std::string::npos);
}

TEST(Daemon, BadInputNeverStopsIt) {
  Daemon d;
  // A second connection held open with half a request shows that other clients are served while
  // one line is still incomplete.
  auto held = dialIPC(d.socket);
  ASSERT_TRUE(held);
  (void)sendAll(held->get(), "{\"id\":");  // half a line, left hanging
  // Each malformed line, including 3 << 20 = 3 MiB of '[', must get an error reply with id 0.
  const std::string lines[] = {"garbage", "null", R"({"id":"x"})", "\x01\xff\xfe",
                               R"({"method":{"a":[]}})", std::string(3 << 20, '['),
                               R"({"method":"STOP"})"};
  for (const auto& line : lines) {
    std::string answer = d.ask(line);
    EXPECT_EQ(answer.rfind("{\"id\":0,\"ok\":false,\"error\":\"", 0), 0u) << answer.substr(0, 80);
  }
  EXPECT_EQ(d.ctl({"status"}).code, 0);
  ::shutdown(held->get(), SHUT_WR);
  EXPECT_EQ(readLine(held->get()).rfind(R"({"id":0,"ok":false,"error":"bad request: )", 0), 0u);
  EXPECT_TRUE(d.running());
}

TEST(Daemon, HostileRequestLines) {
  Daemon d;
  std::string manyKeys = "{";
  // 200000 distinct keys still parse, and the ping in the same object is answered.
  for (int i = 0; i < 200000; i++) manyKeys += "\"k" + std::to_string(i) + "\":0,";
  manyKeys += R"("id":3,"method":"ping"})";
  struct Case {
    std::string name, line, want;  // want: the start of the answer
  } cases[] = {
      {"case variants of candidates", R"({"id":1,"method":"status","candidates":[],"Candidates":[{},{},{}],"candidates":[]})",
       R"({"id":1,"ok":true,"status":{"state":"stopped")"},
      {"the same in a start", R"({"id":2,"method":"start","Candidates":[{},{}],"candidates":[{}],"CANDIDATES":null})",
       R"({"id":2,"ok":false,"error":")"},
      {"a line over the limit", std::string(5 << 20, ' '),
       R"x({"id":0,"ok":false,"error":"bad request: line too long (more than 4194304 bytes)"})x"},
      {"many keys", manyKeys, R"({"id":3,"ok":true,)"},
  };
  for (const auto& c : cases) {
    std::string answer = d.ask(c.line);
    EXPECT_EQ(answer.rfind(c.want, 0), 0u) << c.name << ": " << answer.substr(0, 200);
    ASSERT_TRUE(d.running()) << c.name;
  }
}

// The descriptor numbers a process has open.
std::set<int> openFds(pid_t pid) {
  std::set<int> fds;
  // Lists /proc/<pid>/fd and skips the "." and ".." entries.
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    ::closedir(d);
  }
  return fds;
}

int threadCount(pid_t pid) {
  std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("Threads:");
  // Skips the 8 characters of "Threads:"; atoi skips the whitespace before the number.
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

TEST(Daemon, BoundsConnectionsAndOutlivesRunningOutOfDescriptors) {
  Daemon d;
  // The descriptor count of an idle daemon, which settle waits to return to after connections
  // close.
  const size_t idleFds = openFds(d.pid).size();
  auto settle = [&] {
    for (int i = 0; i < 500 && openFds(d.pid).size() > idleFds; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };

  std::vector<UniqueFd> held;
  // 32 connections, each served a ping and kept open, reach the limit the log reports as 32 open.
  for (int i = 0; i < 32; i++) {
    auto c = dialIPC(d.socket);
    ASSERT_TRUE(c);
    ASSERT_TRUE(sendAll(c->get(), "{\"method\":\"ping\"}\n"));
    ASSERT_NE(readLine(c->get()).find("\"ok\":true"), std::string::npos) << i;
    held.push_back(std::move(*c));
  }
  // Every connection beyond the limit gets a single "too many connections" line instead of a
  // thread.
  for (int i = 0; i < 20; i++) {
    auto c = dialIPC(d.socket);
    ASSERT_TRUE(c);
    timeval limit{5, 0};  // a daemon that serves this one never answers
    ::setsockopt(c->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_EQ(readLine(c->get()), "{\"id\":0,\"ok\":false,\"error\":\"too many connections\"}\n");
  }
  EXPECT_LE(threadCount(d.pid), 40) << "one thread per connection within the limit only";
  held.clear();
  settle();

  // Two descriptor numbers to spare: accept runs out while peers keep coming.
  std::set<int> used = openFds(d.pid);
  rlim_t limit = 0;
  // Finds the smallest limit that leaves exactly two free descriptor numbers below it: with 0 to
  // 9, 11 and 13 in use, 10 and 12 are free, and the loop ends with limit 13.
  for (int spare = 0; spare < 2; limit++) spare += used.count(static_cast<int>(limit)) == 0;
  rlimit few{limit, limit};
  // Changing another process's limit needs privilege; the daemon keeps the descriptors it already
  // has open.
  ASSERT_EQ(::prlimit(d.pid, RLIMIT_NOFILE, &few, nullptr), 0);
  // Six connections are more than the two free numbers, so accept runs into EMFILE while the
  // daemon is still running.
  for (int i = 0; i < 6; i++) {
    auto c = dialIPC(d.socket);
    ASSERT_TRUE(c);
    held.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(d.running());
  held.clear();
  settle();
  EXPECT_EQ(d.ctl({"ping"}).code, 0);
  EXPECT_EQ(d.terminate(), 0);
  std::string log = slurp(d.log);
  // The accept failure must be logged, and logged only once, however many times it repeats.
  auto starved = log.find(" ipc: accept: too many open files (retrying)\n");
  EXPECT_NE(starved, std::string::npos) << log;
  EXPECT_EQ(log.find("too many open files", log.find('\n', starved)), std::string::npos)
      << "logged once: " << log;
  EXPECT_NE(log.find(" ipc: too many connections (32 open), refusing new ones\n"), std::string::npos) << log;
}

TEST(Daemon, ShutdownWaitsForOpenConnections) {
  Daemon d;
  auto held = dialIPC(d.socket);
  ASSERT_TRUE(held);
  (void)sendAll(held->get(), "{\"method\":\"ping\"}\n");
  ASSERT_NE(readLine(held->get()), "");
  ::kill(d.pid, SIGTERM);
  ::kill(d.pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(d.running()) << "an open connection holds the shutdown; a second signal is swallowed";
  // The listener is closed once the signal arrives, so new dials fail.
  EXPECT_FALSE(dialIPC(d.socket)) << "no new connections after the signal";
  // Closing the last connection lets the shutdown finish with exit code 0.
  held->reset();
  EXPECT_EQ(d.reap(), 0);
}

TEST(Daemon, Flags) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // expected start of standard error
  } cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of corvaned:\n"},
      {{"-socket"}, 2, "flag needs an argument: -socket\n"},
      {{"---socket=x"}, 2, "bad flag syntax: ---socket=x\n"},
      {{"-h"}, 0, "Usage of corvaned:\n"},
      {{"--help", "-bogus"}, 0, "Usage of corvaned:\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{CORVANED_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcResult r = run(argv);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    // The full usage text is checked only for errors and -h, not for the --help case.
    if (c.code == 2 || c.args[0] == "-h") {
      EXPECT_NE(r.err.find("  -state-dir string\n"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("(default \"corvane\")"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("  corvaned ctl [-socket S] "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("  corvaned unblock "), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Windows"), std::string::npos) << r.err;
    }
  }
  ProcResult version = run({CORVANED_BIN, "--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "corvaned " + std::string(CORVANE_ENGINE_VERSION_TEXT) + "\n");
  // Flags after a non-flag word are left over, not parsed.
  Daemon d({"stray", "-bogus"});
  EXPECT_EQ(d.ctl({"ping"}).code, 0);
  EXPECT_EQ(d.terminate(), 0);
}

TEST(Daemon, OneAtATime) {
  Daemon first;
  struct stat before {};
  ASSERT_EQ(::stat(first.socket.c_str(), &before), 0);
  // Bounded: a second daemon that failed to refuse would serve forever.
  ProcResult second = run({"/usr/bin/timeout", "10", "/usr/bin/ip", "netns", "exec", first.ns.name, CORVANED_BIN,
                           "-socket", first.socket, "-state-dir", first.dir.path + "/state"});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("corvaned: another corvaned is running (pid " + std::to_string(first.pid) + "); it holds " +
                            first.dir.path + "/run/corvaned.lock\n"),
            std::string::npos)
      << second.err;
  struct stat after {};
  ASSERT_EQ(::stat(first.socket.c_str(), &after), 0) << "the live socket stays";
  // The same inode shows the refused daemon neither removed nor recreated the live socket.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(first.ctl({"ping"}).code, 0);

  // A daemon that died without cleaning up holds nothing: the lock ends with
  // the process, and its socket file is replaced.
  ::kill(first.pid, SIGKILL);
  first.reap();
  // The new daemon uses the socket path that the killed one left behind, and must serve on it.
  Daemon next({}, first.socket);
  EXPECT_EQ(next.ctl({"ping"}).code, 0);
  EXPECT_EQ(next.terminate(), 0);
}
