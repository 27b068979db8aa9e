// The two ends of connection_storm_bench's load, each its own process in its
// own namespace so that the bench's descriptor and memory figures are the
// engine's alone.
//
//   storm_load serve <tcp port> <udp port> <udp address>...
//       echoes every TCP byte; after echoing 'c' it closes the connection (the
//       server closes first, so TIME_WAIT stays on its side); echoes datagrams
//       on each address, bound one by one so that replies leave from the
//       address the client sent to.
//   storm_load hold <address> <port> <count> <seconds>
//       opens count connections, each proved by an echoed byte, holds them for
//       seconds and proves each again.
//   storm_load churn <address> <port> <seconds> <in flight>
//       connect, one byte, echo, close, as fast as it goes with that many in flight.
//   storm_load udp <address> <port> <seconds> <in flight>
//       short UDP sessions: a socket of its own, one datagram, its echo, close.
//
// Every load prints one JSON line: what it did and the errors it met, by name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kDatagramTimeout = std::chrono::seconds(2);

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max = std::max<rlim_t>(limit.rlim_max, 200000);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
}

sockaddr_in endpoint(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address, &a.sin_addr) != 1) {
    std::fprintf(stderr, "storm_load: not an IPv4 address: %s\n", address);
    std::exit(2);
  }
  return a;
}

// Errors by name, as the report prints them.
struct Errors {
  std::map<std::string, long> byName;
  long total = 0;
  void add(int err) {
    ++byName[err ? ::strerrorname_np(err) : "timeout"];
    ++total;
  }
  std::string json() const {
    std::string out = "{";
    for (const auto& [name, n] : byName) out += (out.size() > 1 ? "," : "") + ("\"" + name + "\":" + std::to_string(n));
    return out + "}";
  }
};

int socketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

// --- the server --------------------------------------------------------------------------------

int serve(int tcpPort, int udpPort, const std::vector<const char*>& udpAddresses) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in any = endpoint("0.0.0.0", tcpPort);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(listener, 65535) != 0) {
    std::perror("storm_load serve: tcp");
    return 1;
  }
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = listener}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::vector<int> udps;
  for (const char* address : udpAddresses) {
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in at = endpoint(address, udpPort);
    if (::bind(udp, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      std::perror("storm_load serve: udp");
      return 1;
    }
    ev.data.fd = udp;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, udp, &ev);
    udps.push_back(udp);
  }
  std::vector<epoll_event> ready(1024);
  char buf[4096];
  for (;;) {
    int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = ready[i].data.fd;
      if (fd == listener) {
        for (;;) {
          int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          epoll_event cev{EPOLLIN, {.fd = c}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
      } else if (std::find(udps.begin(), udps.end(), fd) != udps.end()) {
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          ssize_t got = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (got < 0) break;
          ::sendto(fd, buf, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      } else {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) (void)!::write(fd, buf, static_cast<size_t>(got));
        if (got <= 0 || buf[got - 1] == 'c') ::close(fd);
      }
    }
  }
}

// --- TCP loads ---------------------------------------------------------------------------------

enum class Step { connecting, echoing, closing };

struct Conn {
  Step step = Step::connecting;
  Clock::time_point since;
};

// Connects, sends a byte, waits for its echo; the state of many at once.
class TcpLoad {
 public:
  TcpLoad(sockaddr_in to, char byte) : to_(to), byte_(byte), ep_(::epoll_create1(EPOLL_CLOEXEC)) {}

  bool open(Errors& errors) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      errors.add(errno);
      return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) != 0 && errno != EINPROGRESS) {
      errors.add(errno);
      ::close(fd);
      return false;
    }
    epoll_event ev{EPOLLOUT, {.fd = fd}};
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    conns_[fd] = {Step::connecting, Clock::now()};
    return true;
  }

  // Advances every connection that is ready; calls done(fd) for each whose
  // byte came back (echo) or whose server closed (closing).
  template <class Done>
  void poll(int timeoutMs, Errors& errors, Done done) {
    epoll_event ready[1024];
    int n = ::epoll_wait(ep_, ready, 1024, timeoutMs);
    for (int i = 0; i < n; ++i) {
      int fd = ready[i].data.fd;
      auto it = conns_.find(fd);
      if (it == conns_.end()) continue;
      Conn& c = it->second;
      if (c.step == Step::connecting) {
        if (int err = socketError(fd)) {
          fail(fd, err, errors);
          continue;
        }
        if (::send(fd, &byte_, 1, MSG_NOSIGNAL) != 1) {
          fail(fd, errno, errors);
          continue;
        }
        c.step = Step::echoing;
        epoll_event ev{EPOLLIN, {.fd = fd}};
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
        continue;
      }
      char buf[16];
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (c.step == Step::echoing) {
        if (got <= 0) {
          fail(fd, got < 0 ? errno : ECONNRESET, errors);
          continue;
        }
        c.step = byte_ == 'c' ? Step::closing : Step::echoing;
        if (byte_ != 'c') {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
          done(fd);
          continue;
        }
      }
      if (c.step == Step::closing && got == 0) {
        forget(fd);
        done(fd);
      } else if (c.step == Step::closing && got < 0 && errno != EAGAIN) {
        fail(fd, errno, errors);
      }
    }
  }

  // Gives up on exchanges older than the time-out.
  void expire(Errors& errors) {
    auto now = Clock::now();
    std::vector<int> late;
    for (const auto& [fd, c] : conns_)
      if (now - c.since > kConnectTimeout) late.push_back(fd);
    for (int fd : late) fail(fd, 0, errors);
  }

  size_t pending() const { return conns_.size(); }
  void forget(int fd) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    conns_.erase(fd);
    ::close(fd);
  }
  void keep(int fd) { conns_.erase(fd); }

 private:
  void fail(int fd, int err, Errors& errors) {
    errors.add(err);
    forget(fd);
  }

  sockaddr_in to_;
  char byte_;
  int ep_;
  std::unordered_map<int, Conn> conns_;
};

// Sends one byte on every held connection and waits for its echo: how many
// still carry traffic.
long prove(const std::vector<int>& held, Errors& errors) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  long alive = 0;
  std::unordered_map<int, bool> waiting;
  for (int fd : held) {
    if (::send(fd, "h", 1, MSG_NOSIGNAL) != 1) {
      errors.add(errno);
      continue;
    }
    epoll_event ev{EPOLLIN, {.fd = fd}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    waiting[fd] = true;
  }
  auto deadline = Clock::now() + kConnectTimeout;
  epoll_event ready[1024];
  while (!waiting.empty() && Clock::now() < deadline) {
    int n = ::epoll_wait(ep, ready, 1024, 100);
    for (int i = 0; i < n; ++i) {
      char buf[16];
      int fd = ready[i].data.fd;
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got > 0) ++alive;
      else errors.add(got < 0 ? errno : ECONNRESET);
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      waiting.erase(fd);
    }
  }
  for (size_t i = 0; i < waiting.size(); ++i) errors.add(0);
  ::close(ep);
  return alive;
}

int hold(sockaddr_in to, long count, int seconds) {
  Errors errors;
  TcpLoad load(to, 'h');
  std::vector<int> held;
  long opened = 0;
  auto start = Clock::now();
  // A few hundred handshakes at a time: a burst of ten thousand SYNs would
  // measure the listen queues, not the path.
  while (opened < count || load.pending() > 0) {
    while (opened < count && load.pending() < 512) {
      ++opened;
      load.open(errors);
    }
    load.poll(50, errors, [&](int fd) {
      load.keep(fd);
      held.push_back(fd);
    });
    load.expire(errors);
  }
  double openSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::sleep(static_cast<unsigned>(seconds));
  Errors later;
  long alive = prove(held, later);
  for (int fd : held) ::close(fd);
  std::printf("{\"asked\":%ld,\"established\":%zu,\"open_seconds\":%.2f,\"alive_after_hold\":%ld,"
              "\"errors\":%s,\"errors_after_hold\":%s}\n",
              count, held.size(), openSeconds, alive, errors.json().c_str(), later.json().c_str());
  return 0;
}

int churn(sockaddr_in to, int seconds, size_t inflight) {
  Errors errors;
  TcpLoad load(to, 'c');
  long completed = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    while (load.pending() < inflight && load.open(errors)) {
    }
    load.poll(10, errors, [&](int) { ++completed; });
    load.expire(errors);
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"completed\":%ld,\"seconds\":%.2f,\"per_second\":%.0f,\"failed\":%ld,\"errors\":%s}\n", completed,
              elapsed, completed / elapsed, errors.total, errors.json().c_str());
  return 0;
}

// --- UDP sessions ------------------------------------------------------------------------------

int udpStorm(sockaddr_in to, int seconds, size_t inflight) {
  Errors errors;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::unordered_map<int, Clock::time_point> open;
  long completed = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  auto finish = [&](int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    open.erase(fd);
  };
  while (Clock::now() < end) {
    while (open.size() < inflight) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        errors.add(errno);
        break;
      }
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || ::send(fd, "u", 1, 0) != 1) {
        errors.add(errno);
        ::close(fd);
        break;
      }
      epoll_event ev{EPOLLIN, {.fd = fd}};
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      open[fd] = Clock::now();
    }
    epoll_event ready[1024];
    int n = ::epoll_wait(ep, ready, 1024, 10);
    for (int i = 0; i < n; ++i) {
      char buf[16];
      int fd = ready[i].data.fd;
      if (::recv(fd, buf, sizeof buf, 0) > 0) ++completed;
      else errors.add(errno);
      finish(fd);
    }
    auto now = Clock::now();
    std::vector<int> late;
    for (const auto& [fd, since] : open)
      if (now - since > kDatagramTimeout) late.push_back(fd);
    for (int fd : late) {
      errors.add(0);
      finish(fd);
    }
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"completed\":%ld,\"seconds\":%.2f,\"per_second\":%.0f,\"failed\":%ld,\"errors\":%s}\n", completed,
              elapsed, completed / elapsed, errors.total, errors.json().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  raiseDescriptorLimit();
  if (mode == "serve" && argc >= 5)
    return serve(std::atoi(argv[2]), std::atoi(argv[3]), std::vector<const char*>(argv + 4, argv + argc));
  if (argc == 6) {
    sockaddr_in to = endpoint(argv[2], std::atoi(argv[3]));
    if (mode == "hold") return hold(to, std::atol(argv[4]), std::atoi(argv[5]));
    if (mode == "churn") return churn(to, std::atoi(argv[4]), static_cast<size_t>(std::atol(argv[5])));
    if (mode == "udp") return udpStorm(to, std::atoi(argv[4]), static_cast<size_t>(std::atol(argv[5])));
  }
  std::fprintf(stderr,
               "usage: storm_load serve <tcp port> <udp port> <udp address>...\n"
               "       storm_load hold|churn|udp <address> <port> <count or seconds> <seconds or in flight>\n");
  return 2;
}
