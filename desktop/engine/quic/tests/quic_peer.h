// The quic-go test peer (tests/quic_peer/main.go) as a child process, for the
// QUIC tests and the benchmark.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "engine/tests/temp_dir.h"

namespace corvane::engine::quic::testing {

// The quic-go peer as a child process; killed when the object goes.
class Peer {
 public:
  // binary: the built peer; args: its flags after -cert.
  Peer(const std::string& binary, std::vector<std::string> args) : dir_("quic-peer") {
    args.insert(args.begin(), {binary, "-cert", dir_ / "cert.pem"});
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("ready ", 0) != 0) throw std::runtime_error("quic peer did not start: " + line);
    port_ = static_cast<uint16_t>(std::stoi(line.substr(6)));
    std::ifstream f(dir_ / "cert.pem");
    std::stringstream s;
    s << f.rdbuf();
    certPem_ = s.str();
  }
  ~Peer() { kill(); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  asio::ip::udp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }
  const std::string& certPem() const { return certPem_; }

 private:
  corvane::testing::TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string certPem_;
};

}  // namespace corvane::engine::quic::testing
