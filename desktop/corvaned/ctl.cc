/*
 * Runs one control request. Leading socket options are taken first, then a Request is built from
 * the arguments, reading a config or request file if needed. The request is sent as one line and
 * one answer line is read, both under a single deadline. The answer is printed unchanged and the
 * exit status comes from decoding it. Connect permission failures and an "unauthorized peer"
 * refusal also print the group hint.
 */
#include "corvaned/ctl.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "corvaned/ipc.h"

namespace corvane {
namespace {

// A start with several candidates may probe for this long.
constexpr std::chrono::seconds kCtlDeadline{150};

using Clock = std::chrono::steady_clock;

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An open failure is reported with errno as "open <path>".
  if (!in) return sysError("open " + path, errno);
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return sysError("read " + path, errno);
  return data.str();
}

// Limits the next blocking send and receive to what is left until deadline.
bool armTimeouts(int fd, Clock::time_point deadline) {
  // For example, 1.5s left gives tv = 1 s and 500000 µs.
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  // Past the deadline there is nothing to arm, and the caller reports a timeout itself.
  if (left.count() <= 0) return false;
  timeval tv{static_cast<time_t>(left.count() / 1000000),
             static_cast<suseconds_t>(left.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return true;
}

Error ioError(std::string_view op, const std::string& path, int err) {
  // A send or receive timeout shows up as EAGAIN and is reported as "i/o timeout".
  if (err == EAGAIN || err == EWOULDBLOCK) return Error{std::string(op) + " unix " + path + ": i/o timeout"};
  return sysError(std::string(op) + " unix " + path, err);
}

Status writeLine(int fd, const std::string& path, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // Re-armed each round, so partial sends share one shrinking budget.
    if (!armTimeouts(fd, deadline)) return ioError("write", path, EAGAIN);
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ioError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads up to and including the first line feed.
Result<std::string> readLine(int fd, const std::string& path, Clock::time_point deadline) {
  std::string line;
  char buf[4096];
  for (;;) {
    if (!armTimeouts(fd, deadline)) return ioError("read", path, EAGAIN);
    // Peek first so that nothing past the line is consumed.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ioError("read", path, errno);
    }
    // The peer closed before a line feed; any partial line is discarded.
    if (n == 0) return Error{"EOF"};
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t take = chunk.size();
    // For example, a peek of "ok\nxx" gives take = 3, leaving "xx" unread.
    if (auto lf = chunk.find('\n'); lf != std::string_view::npos) take = lf + 1;
    // May return fewer bytes than were peeked; the loop continues until the line ends.
    ssize_t got = ::recv(fd, buf, take, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ioError("read", path, errno);
    }
    line.append(buf, static_cast<size_t>(got));
    if (!line.empty() && line.back() == '\n') return line;
  }
}

}  // namespace

Result<UniqueFd> dialIPC(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed address keeps a NUL after the path, which needs room for it.
  if (path.size() >= sizeof addr.sun_path)
    return Error{"dial unix " + path + ": connect: invalid argument"};
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return sysError("dial unix " + path + ": socket", errno);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    // Only EINTR retries the connect; any other error ends it.
    if (errno != EINTR) return sysError("dial unix " + path + ": connect", errno);
  }
}

int runCtl(const std::vector<std::string>& args) { return runCtl(args, std::cout, std::cerr); }

int runCtl(const std::vector<std::string>& argsIn, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args = argsIn;
  std::string socket = defaultEndpoint();
  // Each leading "-socket S" pair is removed; the last one wins.
  while (args.size() >= 2 && args[0] == "-socket") {
    socket = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    err << kCtlUsage << "\n";
    // Exit status 2 marks a usage error.
    return 2;
  }
  Request req;
  req.id = 1;
  req.method = args[0];
  // "-ks" is recognised only directly after "start".
  if (args[0] == "start" && args.size() >= 2 && args[1] == "-ks") {
    args.erase(args.begin() + 1);
    req.killSwitch = true;
  }
  if (args[0] == "start") {
    if (args.size() < 2) {
      err << "start needs a config file\n";
      return 2;
    }
    auto data = readFile(args[1]);
    if (!data) {
      err << data.error().text << "\n";
      return 1;
    }
    req.config = std::move(*data);
  }
  if (args[0] == "start-candidates") {
    if (args.size() < 2) {
      err << "start-candidates needs a request file\n";
      return 2;
    }
    auto data = readFile(args[1]);
    if (!data) {
      err << data.error().text << "\n";
      return 1;
    }
    // The file's fields fill req, and the request is then sent as a plain "start".
    if (auto s = decodeRequestInto(*data, req); !s) {
      err << "bad request file: " << s.error().text << "\n";
      return 1;
    }
    req.method = "start";
  }

  auto conn = dialIPC(socket);
  if (!conn) {
    err << "connect: " << conn.error().text << "\n";
    // A permission problem is recognised only by the suffix of the error text.
    if (endsWith(conn.error().text, ": permission denied") || endsWith(conn.error().text, ": operation not permitted"))
      err << kCtlGroupHint << "\n";
    return 1;
  }
  // The deadline starts after connecting and covers both the write and the read.
  const auto deadline = Clock::now() + kCtlDeadline;
  auto line = encodeRequest(req);
  if (!line) {
    err << line.error().text << "\n";
    return 1;
  }
  // The newline ends the request, since the daemon reads line by line.
  if (auto s = writeLine(conn->get(), socket, *line + "\n", deadline); !s) {
    err << s.error().text << "\n";
    return 1;
  }
  auto answer = readLine(conn->get(), socket, deadline);
  if (!answer) {
    err << answer.error().text << "\n";
    return 1;
  }
  // Printed before decoding, so even an undecodable answer is shown.
  out << *answer;
  out.flush();
  auto resp = decodeResponse(*answer);
  // Prints the hint only for a refusal whose error says the peer is not authorised.
  if (resp && !resp->ok && !resp->status && resp->error == "unauthorized peer") err << kCtlGroupHint << "\n";
  // An undecodable answer also exits with 1.
  return resp && resp->ok ? 0 : 1;
}

}  // namespace corvane
