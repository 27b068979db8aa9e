// Network namespaces that a test builds for itself and removes again in every
// path (the destructor runs on failure too). Names carry the test's prefix and
// the process id, so parallel test processes never meet.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::testing {

// Runs a shell command; its exit status.
inline int shell(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Runs a shell command; what it printed on standard output.
inline std::string shellOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class NetNs {
 public:
  // "ip netns add <prefix><pid>x<n>", loopback up.
  explicit NetNs(std::string_view prefix) {
    removeStale(prefix);
    static int counter = 0;
    name_ = std::string(prefix) + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    if (shell("ip netns add " + name_) != 0) throw std::runtime_error("ip netns add " + name_);
    run("ip link set lo up");
  }
  ~NetNs() { shell("ip netns del " + name_); }
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  // Namespaces with this prefix whose test process is gone (it crashed
  // before its destructors ran).
  static void removeStale(std::string_view prefix) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
      std::string name = entry.path().filename();
      if (name.rfind(prefix, 0) != 0) continue;
      std::string pid = name.substr(prefix.size(), name.find('x', prefix.size()) - prefix.size());
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (!std::filesystem::exists("/proc/" + pid, ec)) shell("ip netns del " + name);
    }
  }

  const std::string& name() const { return name_; }
  // Runs cmd inside the namespace; its exit status.
  int run(const std::string& cmd) const { return shell("ip netns exec " + name_ + " " + cmd); }
  std::string output(const std::string& cmd) const {
    return shellOutput("ip netns exec " + name_ + " " + cmd);
  }

 private:
  std::string name_;
};

// Moves the calling thread into a namespace until destroyed. Threads it starts
// meanwhile (an engine's event loop, a test server) stay there for life.
class EnterNetNs {
 public:
  explicit EnterNetNs(const NetNs& ns) {
    self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = self_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    if (!ok) throw std::runtime_error("setns " + ns.name());
  }
  ~EnterNetNs() {
    ::setns(self_, CLONE_NEWNET);
    ::close(self_);
  }
  EnterNetNs(const EnterNetNs&) = delete;
  EnterNetNs& operator=(const EnterNetNs&) = delete;

 private:
  int self_ = -1;
};

}  // namespace corvane::testing
