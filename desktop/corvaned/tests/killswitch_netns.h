// Network namespaces that a kill-switch test builds for itself and removes
// again, and a way to run code inside one. Code run with inNetns lives on a
// thread that has entered the namespace, so the sockets it opens and the
// programs it starts (nft) belong to that namespace and never to the host.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace corvane::nstest {

inline bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A named namespace "cvk<pid><tag>", deleted when the object goes.
class TestNetns {
 public:
  explicit TestNetns(const std::string& tag) : name_("cvk" + std::to_string(::getpid()) + tag) {
    sh("ip netns del " + name_);
    ok_ = sh("ip netns add " + name_) && sh("ip -n " + name_ + " link set lo up");
  }
  ~TestNetns() { sh("ip netns del " + name_); }
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs an ip command inside the namespace, e.g. ip("addr add ...").
  bool ip(const std::string& args) const { return sh("ip -n " + name_ + " " + args); }

 private:
  std::string name_;
  bool ok_ = false;
};

// Joins two namespaces with a veth pair whose ends are named after them.
inline bool linkVeth(const TestNetns& a, const TestNetns& b) {
  return sh("ip link add " + a.name() + " netns " + a.name() + " type veth peer name " + b.name() +
            " netns " + b.name()) &&
         a.ip("link set " + a.name() + " up") && b.ip("link set " + b.name() + " up");
}

// Runs f on a fresh thread that has joined the namespace; nullopt when the
// namespace could not be entered (f then never runs, so nothing can reach
// the host's own network or ruleset).
template <class F>
auto inNetns(const std::string& name, F&& f) -> std::optional<decltype(f())> {
  std::optional<decltype(f())> result;
  std::thread([&] {
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (rc != 0) return;
    result.emplace(f());
  }).join();
  return result;
}

}  // namespace corvane::nstest
