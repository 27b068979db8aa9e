// A control socket on a temporary path that answers each connection with a
// canned reply, for the daemon client's tests.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::app::testing {

class FakeDaemonSocket {
 public:
  // Listens on path; every connection's first line is recorded and answered
  // with reply (written as given, then the connection is closed). With
  // silent set, the request is read and nothing is answered until shutdown.
  FakeDaemonSocket(std::string path, std::string reply, bool silent = false);
  ~FakeDaemonSocket();

  std::vector<std::string> requests() const;

 private:
  void serve();

  std::string path_;
  std::string reply_;
  bool silent_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace corvane::app::testing
