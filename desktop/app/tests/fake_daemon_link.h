// An in-process daemon whose replies the test scripts per method; it records
// every request it is sent.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/daemon_client.h"

namespace corvane::app::testing {

class FakeDaemon : public Daemon {
 public:
  // Reply lines by method; a method without one fails like a daemon that is not there.
  std::map<std::string, std::string> replies;
  std::string downText = "/var/run/corvaned.sock: No such file or directory (os error 2)";

  Result<DaemonResponse> daemon_request(const SortedJson& request) override {
    std::string method = request.value("method", "");
    std::string reply;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      auto it = replies.find(method);
      if (it == replies.end()) return Error{downText};
      reply = it->second;
    }
    auto r = parseDaemonResponse(reply);
    if (!r) return Error{"bad daemon reply: " + r.error().text};
    return r;
  }

  std::vector<SortedJson> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.value("method", ""));
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<SortedJson> requests_;
};

}  // namespace corvane::app::testing
