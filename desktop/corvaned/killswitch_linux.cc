/*
 * Implements Firewall with the nft command. Apply sends the text from nftRuleset to "nft -f -" on
 * standard input; Present and Remove list and delete the table "inet corvane_ks". runProgram
 * starts the program with posix_spawnp, feeds its input and collects its standard error (and, if
 * asked, its standard output) under one deadline, and reap then waits for the child or kills it.
 * bootID reads the kernel's id for the current boot.
 */
#include "corvaned/killswitch_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/duration.h"
#include "common/quote.h"
#include "corvaned/killswitch_policy.h"

extern char** environ;

namespace corvane {
namespace {

constexpr const char* kNft = "nft";

std::string trimSpace(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Owns one descriptor, closed on reset or destruction; copying is disabled, so it cannot be closed
// twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct RunResult {
  Status status;       // "exit status N" and the like when the program failed
  std::string output;  // standard error, plus standard output when merged
};

// Waits for the child until the deadline, then kills it; reaped either way.
Status reap(pid_t pid, std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds timeout) {
  using namespace std::chrono_literals;
  int wstatus = 0;
  for (;;) {
    // waitpid has no time-out, so it is polled with WNOHANG every 2ms. Past the deadline the child
    // is sent SIGKILL and then waited for with blocking waits, so no zombie is left behind.
    pid_t got = ::waitpid(pid, &wstatus, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error{std::string("wait: ") + std::strerror(errno)};
    if (got == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      return Error{"timed out after " + formatDuration(timeout)};
    }
    std::this_thread::sleep_for(2ms);
  }
  // Only a normal exit with status 0 is success; other exits give "exit status N", and a kill
  // gives "signal: " followed by the signal's name.
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0)
    return Error{"exit status " + std::to_string(WEXITSTATUS(wstatus))};
  if (WIFSIGNALED(wstatus)) return Error{std::string("signal: ") + ::strsignal(WTERMSIG(wstatus))};
  return {};
}

// Runs the program with args, feeding input on its standard input. Standard
// output is collected too when mergeStdout is set, otherwise discarded.
RunResult runProgram(const std::vector<std::string>& args, std::string_view input, bool mergeStdout,
                     std::chrono::milliseconds timeout) {
  // A socket rather than a pipe for standard input, so that a child that
  // exits early costs an EPIPE and not a SIGPIPE in the daemon.
  int inPair[2], outPipe[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0)
    return {Error{std::string("exec: ") + std::strerror(errno)}, ""};
  Fd inParent(inPair[0]), inChild(inPair[1]);
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return {Error{std::string("exec: ") + std::strerror(errno)}, ""};
  Fd outParent(outPipe[0]), outChild(outPipe[1]);
  Fd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inChild.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, mergeStdout ? outChild.get() : devNull.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, outChild.get(), 2);
  // Closes every descriptor from 3 up in the child, so it inherits only the three set up above.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with an empty signal mask and SIGPIPE at its default action, whatever mask
  // and dispositions the daemon's threads have.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return {Error{"exec: " + quote(args[0]) + ": " + std::strerror(rc)}, ""};
  // The parent closes the child's ends, so reading the pipe sees end of file once the child exits,
  // and the child's reads see end of input when inParent closes.
  inChild.reset();
  outChild.reset();

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  RunResult result;
  size_t written = 0;
  // With no input the socket is closed at once, so the child reads end of file straight away.
  if (input.empty()) inParent.reset();
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{outParent.get(), POLLIN, 0}, {inParent.get(), POLLOUT, 0}};
    // The input socket is watched only while it is open; after that, poll waits on the output
    // alone.
    int n = ::poll(fds, inParent.get() >= 0 ? 2 : 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A time-out or a poll error ends the loop; reap then applies the same deadline to the child.
    if (n <= 0) break;
    if (fds[0].revents) {
      char buf[4096];
      ssize_t got = ::read(outParent.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // End of file or a read error on the output, which normally means the child has exited, ends
      // the loop.
      if (got <= 0) break;
      // Only the start of a runaway program's output is kept.
      if (result.output.size() < 64 * 1024) result.output.append(buf, size_t(got));
    }
    if (inParent.get() >= 0 && fds[1].revents) {
      // Sends without blocking and without SIGPIPE: poll promised only some room, and a child that
      // has already exited gives EPIPE instead.
      ssize_t sent = ::send(inParent.get(), input.data() + written, input.size() - written,
                            MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (sent > 0) written += size_t(sent);
      // Closing our end is the child's end of input; on error it just sees it early.
      if (sent < 0 || written == input.size()) inParent.reset();
    }
  }
  // Closes input in case the loop ended early, so a child still reading is not left blocked before
  // it is reaped.
  inParent.reset();
  result.status = reap(pid, deadline, timeout);
  return result;
}

}  // namespace

Status nftFirewall::Apply(const ksPolicy& policy) {
  // Standard output is discarded; on failure the error carries nft's trimmed standard error.
  auto run = runProgram({kNft, "-f", "-"}, nftRuleset(policy), false, timeout_);
  if (!run.status) return Error{"nft: " + run.status.error().text + ": " + trimSpace(run.output)};
  return {};
}

bool nftFirewall::Present() {
  // Any failure, including a time-out, reads as no table.
  return runProgram({kNft, "list", "table", "inet", "corvane_ks"}, "", false, timeout_).status.ok();
}

Status nftFirewall::Remove() {
  auto run = runProgram({kNft, "delete", "table", "inet", "corvane_ks"}, "", true, timeout_);
  // nft's "No such file" message for a missing table counts as success, since removing an absent
  // policy must succeed.
  if (run.status || run.output.find("No such file") != std::string::npos) return {};
  return Error{"nft delete: " + run.status.error().text + ": " + trimSpace(run.output)};
}

// Returns the empty text when the file cannot be opened.
std::string bootID() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  if (!in) return "";
  std::stringstream text;
  text << in.rdbuf();
  return trimSpace(text.str());
}

}  // namespace corvane
