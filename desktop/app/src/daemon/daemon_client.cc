/*
 * Speaks the daemon's control protocol over a Unix stream socket. daemon_request tries each
 * configured socket path, keeps the most telling connect failure, and on success sets the socket's
 * time-outs, writes the request as one compact JSON line and reads back one reply line. That line
 * must be valid UTF-8 and is parsed strictly by parseDaemonResponse, which uses readStatus and
 * readFallback for the nested objects. The request builders form the fixed request objects for any
 * Daemon, so fakes can stand in for the socket.
 */
#include "daemon/daemon_client.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <variant>

#include "lib/os_error.h"

namespace corvane::app {
namespace {

constexpr int kProbeTimeoutMs = 7000;

// The reply of a daemon whose peer check turned this user away.
constexpr std::string_view kUnauthorized = "unauthorized peer";

// How much a failed connect tells: a socket that denies this user says more
// than one that nobody listens on, which says more than a missing file.
int connectRank(int err) {
  // Example: a first path failing with ENOENT (rank 0) and a second with EACCES (rank 2) report
  // the second path's error.
  if (err == EACCES || err == EPERM) return 2;
  if (err == ECONNREFUSED) return 1;
  return 0;
}

struct ConnectFailure {
  int err;
  Error error;
};

// Owns a connected descriptor, so every return after the connect in daemon_request closes it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The connected descriptor, or the failure with its error number.
std::variant<int, ConnectFailure> connectUnix(const std::string& path) {
  auto fail = [&](int err) { return ConnectFailure{err, Error{path + ": " + osErrorText(err)}}; };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zero-filled, so a path shorter than sun_path stays NUL-terminated; a path that
  // would fill it is refused.
  if (path.size() >= sizeof addr.sun_path) return fail(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  // An interrupted connect is retried on the same descriptor; any other failure closes it and
  // reports the error number.
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  return fd;
}

void setTimeout(int fd, int option, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = d.count() / 1000;
  tv.tv_usec = (d.count() % 1000) * 1000;
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

Status sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error here rather than a SIGPIPE; short
    // writes loop on the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{osErrorText(errno)};
    if (n == 0) return Error{"failed to write whole buffer"};
    data.remove_prefix(size_t(n));
  }
  return {};
}

// Bytes up to and including the first newline, or to the end of the stream.
Result<std::string> readLine(int fd) {
  std::string line;
  char buf[8192];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{osErrorText(errno)};
    // At end of stream the bytes so far are returned without a newline, and the strict parse
    // decides on them.
    if (n == 0) return line;
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', size_t(n)));
    if (nl) {
      // Bytes after the newline in the same read are dropped, since a connection carries only one
      // reply.
      line.append(buf, size_t(nl - buf) + 1);
      return line;
    }
    line.append(buf, size_t(n));
  }
}

Status readFallback(const JsonDocument& doc, const JsonNode& node, DaemonFallback& out) {
  RecordReader r(doc, node, "DaemonFallback");
  r.optionalString("active", out.active, false);
  r.optionalUint32("attempts", out.attempts);
  r.optionalBool("probe_failed", out.probe_failed);
  return r.status();
}

Status readStatus(const JsonDocument& doc, const JsonNode& node, DaemonStatus& out) {
  RecordReader r(doc, node, "DaemonStatus");
  r.requireString("state", out.state);
  std::string text;
  if (r.optionalString("since", text, true)) out.since = text;
  r.optionalInt64("uptime_sec", out.uptime_sec);
  if (r.optionalString("error", text, true)) out.error = text;
  if (const JsonNode* fb = r.optionalObject("fallback", "DaemonFallback", true)) {
    out.fallback.emplace();
    // A fallback object that fails to read stops the status read at once with its error.
    if (auto st = readFallback(doc, *fb, *out.fallback); !st) return st;
  }
  if (r.optionalString("kill_switch", text, true)) out.kill_switch = text;
  if (r.optionalString("health", text, true)) out.health = text;
  return r.status();
}

}  // namespace

Result<DaemonResponse> parseDaemonResponse(std::string_view line) {
  auto doc = parseStrictJson(line);
  if (!doc) return doc.error();
  DaemonResponse resp;
  RecordReader r(*doc, doc->root, "DaemonResponse");
  r.requireBool("ok", resp.ok);
  r.optionalString("error", resp.error, false);
  if (const JsonNode* st = r.optionalObject("status", "DaemonStatus", true)) {
    resp.status.emplace();
    if (auto s = readStatus(*doc, *st, *resp.status); !s) return s.error();
  }
  // Top-level field errors, such as a missing ok, surface only here, after the nested status was
  // read.
  if (auto s = r.status(); !s) return s.error();
  return resp;
}

Result<DaemonResponse> DaemonClient::daemon_request(const SortedJson& request) {
  std::optional<ConnectFailure> failure;
  int connected = -1;
  // The first path that connects is used; a later failure replaces the kept one at equal or higher
  // rank, so among equals the last path wins.
  for (const auto& path : options_.socketPaths) {
    auto attempt = connectUnix(path);
    if (const int* fd = std::get_if<int>(&attempt)) {
      connected = *fd;
      break;
    }
    auto& failed = std::get<ConnectFailure>(attempt);
    if (!failure || connectRank(failed.err) >= connectRank(failure->err)) failure = std::move(failed);
  }
  if (connected < 0) {
    if (!failure) return Error{"no control socket path"};
    return failure->error;
  }
  Fd fd(connected);
  setTimeout(fd.get(), SO_RCVTIMEO, options_.receiveTimeout);
  setTimeout(fd.get(), SO_SNDTIMEO, options_.sendTimeout);

  // Compact dump with invalid UTF-8 replaced, ended by the newline that marks the request's end.
  if (auto st = sendAll(fd.get(), request.dump(-1, ' ', false, SortedJson::error_handler_t::replace) + "\n"); !st)
    return st.error();
  auto line = readLine(fd.get());
  if (!line) return line.error();
  if (!isValidUtf8(*line)) return Error{"stream did not contain valid UTF-8"};
  auto resp = parseDaemonResponse(*line);
  if (!resp) return Error{"bad daemon reply: " + resp.error().text};
  return resp;
}

bool daemonDenied(const Result<DaemonResponse>& outcome) {
  // A reply counts as a refusal only when not ok, without status and with exactly the daemon's
  // unauthorized text.
  if (outcome) return !outcome->ok && !outcome->status && outcome->error == kUnauthorized;
  // Connect failures are the only ones that end in these numbers.
  const std::string& text = outcome.error().text;
  for (int err : {EACCES, EPERM}) {
    std::string tail = " (os error " + std::to_string(err) + ")";
    // An error text counts when it ends with " (os error N)" for EACCES or EPERM and has something
    // before that suffix.
    if (text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0) return true;
  }
  return false;
}

Result<DaemonResponse> daemon_call(Daemon& daemon, std::string_view method) {
  return daemon.daemon_request(SortedJson{{"id", 1}, {"method", method}});
}

Result<DaemonResponse> daemon_start(Daemon& daemon, const Json& config, bool killSwitch) {
  SortedJson req{{"config", SortedJson(config)}, {"id", 1}, {"method", "start"}};
  // kill_switch is added only when true, so the request otherwise lacks the member.
  if (killSwitch) req["kill_switch"] = true;
  return daemon.daemon_request(req);
}

Result<DaemonResponse> daemon_start_candidates(Daemon& daemon, const Candidates& candidates, bool killSwitch) {
  SortedJson list = SortedJson::array();
  for (const auto& c : candidates) list.push_back({{"config", SortedJson(c.config)}, {"label", c.label}});
  SortedJson req{{"candidates", std::move(list)},
                 {"id", 1},
                 {"method", "start"},
                 {"probe", {{"timeout_ms", kProbeTimeoutMs}}}};
  if (killSwitch) req["kill_switch"] = true;
  return daemon.daemon_request(req);
}

}  // namespace corvane::app
