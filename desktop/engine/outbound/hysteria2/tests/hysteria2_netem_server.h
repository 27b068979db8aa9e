// The Go Hysteria2 test server as a child process in the caller's network
// namespace, for the namespace tests and the benchmark. It lives while its
// stdin pipe is open; the destructor kills it in any case.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::testing {

class Hysteria2ServerProcess {
 public:
  // program: the server binary; args: its flags ("-listen", "-password", ...).
  Hysteria2ServerProcess(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error("pipe");
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string first;
    char c;
    stdout_ = out[0];
    while (::read(stdout_, &c, 1) == 1 && c != '\n') first += c;
    if (pid_ < 0 || first.rfind("listening ", 0) != 0) {
      stop();
      throw std::runtime_error("hysteria2 test server did not start: " + first);
    }
  }
  ~Hysteria2ServerProcess() { stop(); }
  Hysteria2ServerProcess(const Hysteria2ServerProcess&) = delete;
  Hysteria2ServerProcess& operator=(const Hysteria2ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    stdin_ = stdout_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  // Kept open, unread: the server's few later lines fit the pipe, and a
  // closed one would end it with SIGPIPE.
  int stdout_ = -1;
};

}  // namespace corvane::testing
