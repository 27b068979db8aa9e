// What the VLESS tests share: a certificate authority made at test time, a
// v2ray VLESS server started in the test's namespace, a UDP echo server, and
// a way to run an outbound's coroutines to completion on a private loop.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "engine/options/options.h"
#include "engine/tests/loopback.h"
#include "engine/tests/netns_fixture.h"
#include "engine/tests/temp_dir.h"

extern char** environ;

namespace corvane::testing {

inline const std::string kTestUuid = "5783a3e7-e373-51cd-8642-c83782b807c5";
inline const std::array<uint8_t, 16> kTestUuidBytes = {0x57, 0x83, 0xa3, 0xe7, 0xe3, 0x73,
                                                       0x51, 0xcd, 0x86, 0x42, 0xc8, 0x37,
                                                       0x82, 0xb8, 0x07, 0xc5};

// A vless outbound with the test identity; with tls, it trusts the test
// CA's name "vless.test".
inline engine::VlessOutbound testVless(std::string server, uint16_t port, bool tls) {
  engine::VlessOutbound v;
  v.server = std::move(server);
  v.server_port = port;
  v.uuid = kTestUuid;
  v.uuid_bytes = kTestUuidBytes;
  v.tls.enabled = tls;
  if (tls) v.tls.server_name = "vless.test";
  return v;
}

// A CA and a server certificate for "vless.test" and 127.0.0.1 in a fresh
// directory; the CA becomes the process's trust store (SSL_CERT_FILE).
class TestCa {
 public:
  TestCa() {
    std::ofstream(dir_ / "san.cnf") << "subjectAltName=DNS:vless.test,IP:127.0.0.1\n";
    std::string cmd =
        "(cd " + dir_.path() +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj /CN=cvv-test-ca -keyout ca.key -out ca.pem"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
        " -subj /CN=vless.test -keyout server.key -out server.csr"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile san.cnf -out server.pem)";
    if (shell(cmd) != 0) throw std::runtime_error("test CA");
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  }

  std::string cert() const { return dir_ / "server.pem"; }
  std::string key() const { return dir_ / "server.key"; }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_{"cvv-ca"};
};

// A loopback port nobody listens on right now.
inline uint16_t freePort(int type = SOCK_STREAM) {
  uint16_t port = 0;
  ::close(bindLoopback(&port, type));
  return port;
}

inline bool tcpAccepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A process started with argv, in the calling thread's namespace; ended
// (SIGTERM, then reaped) by the destructor.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, const std::string& logFile = "/dev/null") {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("spawn " + argv[0]);
  }
  ~Child() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Debian's v2ray as a VLESS server over TLS on 127.0.0.1, with the stream
// settings given as JSON text ("network", "wsSettings" and so on).
class V2rayServer {
 public:
  V2rayServer(const TestCa& ca, const std::string& streamExtra,
              const std::string& listen = "127.0.0.1")
      : port_(freePort()) {
    config_ = ca.dir() + "/server-" + std::to_string(port_) + ".json";
    std::ofstream(config_) << R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":")" << listen << R"(","port":)"
                           << port_ << R"(,"protocol":"vless","settings":{"clients":[{"id":")" << kTestUuid
                           << R"("}],"decryption":"none"},"streamSettings":{"security":"tls",)"
                           << R"("tlsSettings":{"certificates":[{"certificateFile":")" << ca.cert()
                           << R"(","keyFile":")" << ca.key() << R"("}]})" << streamExtra
                           << R"(}}],"outbounds":[{"protocol":"freedom"}]})";
    child_.emplace(std::vector<std::string>{"v2ray", "-config", config_}, ca.dir() + "/v2ray.log");
    for (int i = 0; i < 200 && !tcpAccepts(port_); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!tcpAccepts(port_)) throw std::runtime_error("v2ray did not start");
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  std::string config_;
  std::optional<Child> child_;
};

// Echoes every datagram back to its sender, on an IPv4 address.
class UdpEchoServer {
 public:
  explicit UdpEchoServer(const std::string& address = "127.0.0.1", uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) < 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) < 0)
      throw std::runtime_error("udp echo bind");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0 || stop_) return;
        ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEchoServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs a coroutine on a private loop until it finishes; its result. Work it
// leaves behind (a transport's reader) waits for the next call.
template <class T>
T runAwaitable(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await std::move(a));
        io.stop();
      },
      asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

}  // namespace corvane::testing
