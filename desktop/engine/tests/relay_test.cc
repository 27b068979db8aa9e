// The relay over real loopback connections, on each of its paths: spliced on
// a relay thread (both ends plain sockets), copied on a relay thread that has
// no pipe to lend, and copied on the loop (one end wrapped). Each case holds
// for all; the cases that end relays also check
// that no descriptor or thread is left once the loop is gone.
#include "engine/router/relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "engine/instance/event_loop.h"
#include "engine/outbound/direct/tcp_conn.h"
#include "engine/router/relay_pool.h"
#include "engine/tests/loopback.h"

namespace corvane::engine {
namespace {

using namespace std::chrono_literals;

enum class Path { kernel, kernelWithoutPipes, loop };

std::string pathName(const ::testing::TestParamInfo<Path>& info) {
  switch (info.param) {
    case Path::kernel:
      return "Spliced";
    case Path::kernelWithoutPipes:
      return "CopiedOnARelayThread";
    case Path::loop:
      return "CopiedOnTheLoop";
  }
  return "";
}

size_t entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
size_t openFds() { return entries("/proc/self/fd"); }
size_t threads() { return entries("/proc/self/task"); }

// A connected loopback pair: [0] the user's end, [1] the relay's end.
std::array<int, 2> connectedPair() {
  uint16_t port = 0;
  int listener = testing::bindLoopback(&port);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("connect");
  }
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return {client, server};
}

// Hides the socket under a connection, the way TLS or VLESS would.
class WrappedConn : public Conn {
 public:
  explicit WrappedConn(Conn& inner) : inner_(inner) {}
  asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) override {
    return inner_.readSome(buf);
  }
  asio::awaitable<Status> writeAll(std::span<const std::byte> data) override {
    return inner_.writeAll(data);
  }
  asio::awaitable<Status> shutdownWrite() override { return inner_.shutdownWrite(); }
  void close() override { inner_.close(); }

 private:
  Conn& inner_;
};

// Waits for fd to be readable; false after 10 s.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1;
}

// Reads until end of stream or an error; whether it was a clean end.
bool readToEnd(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    if (!readable(fd)) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Sends all of data unless the peer fails or stalls for 10 s.
void sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads exactly size bytes unless the stream ends or stalls for 10 s.
std::string readExactly(int fd, size_t size) {
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size && readable(fd)) {
    ssize_t n = ::recv(fd, out.data() + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Deterministic bytes that differ per seed.
std::string pattern(size_t size, uint64_t seed) {
  std::string s(size, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// Relays between pairs on an instance's event loop; the user ends stay
// here. close() is the instance's close.
class Relays {
 public:
  explicit Relays(Path path) : path_(path) {
    if (path == Path::kernelWithoutPipes) asio::make_service<RelayPool>(loop_.context(), 0, size_t{0});
    loop_.start();
  }
  ~Relays() {
    close();
    for (int e : ends_) {
      if (e >= 0) ::close(e);
    }
  }

  // Starts a relay; returns its index. Its user ends are a(i) and b(i).
  // beforeRelay runs once the sockets exist.
  size_t start(const std::function<void()>& beforeRelay = {}) {
    auto left = connectedPair();
    auto right = connectedPair();
    size_t i = ends_.size() / 2;
    ends_.push_back(left[0]);
    ends_.push_back(right[0]);
    signals_.push_back(std::make_unique<asio::cancellation_signal>());
    auto ex = loop_.executor();
    asio::ip::tcp::socket sa(ex, asio::ip::tcp::v4(), left[1]);
    asio::ip::tcp::socket sb(ex, asio::ip::tcp::v4(), right[1]);
    if (beforeRelay) beforeRelay();
    asio::co_spawn(ex, run(std::move(sa), std::move(sb), path_),
                   asio::bind_cancellation_slot(signals_.back()->slot(), [this](std::exception_ptr) {
                     std::lock_guard lock(mu_);
                     ++finished_;
                     cv_.notify_all();
                   }));
    return i;
  }
  int a(size_t i) const { return ends_[2 * i]; }
  // Close a(i) or b(i) with a reset.
  void resetA(size_t i) { reset(ends_[2 * i]); }
  void resetB(size_t i) { reset(ends_[2 * i + 1]); }
  int b(size_t i) const { return ends_[2 * i + 1]; }

  void cancel(size_t i) {
    asio::post(loop_.executor(),
               [s = signals_[i].get()] { s->emit(asio::cancellation_type::terminal); });
  }
  bool waitFinished(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return finished_ >= n; });
  }
  size_t finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }
  // Relay threads of the loop, read on the loop.
  size_t relayThreads() {
    std::promise<size_t> p;
    asio::post(loop_.executor(),
               [&] { p.set_value(RelayPool::of(loop_.executor()).threadsStarted()); });
    return p.get_future().get();
  }
  void close() { loop_.release(); }
  asio::any_io_executor executor() { return loop_.executor(); }

 private:
  static void reset(int& fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(std::exchange(fd, -1));
  }

  static asio::awaitable<void> run(asio::ip::tcp::socket a, asio::ip::tcp::socket b, Path path) {
    TcpConn ca(std::move(a));
    TcpConn cb(std::move(b));
    if (path != Path::loop) {
      co_await relay(ca, cb);
    } else {
      WrappedConn wa(ca);
      co_await relay(wa, cb);
    }
  }

  Path path_;
  EventLoop loop_;
  std::vector<int> ends_;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t finished_ = 0;
};

class RelayTest : public ::testing::TestWithParam<Path> {};

// Sixteen megabytes each way at once, then the half closes: bytes arrive
// whole and in order, an end of stream reaches the other side while the
// opposite direction still carries data, and the relay ends only when both
// directions have.
TEST_P(RelayTest, CarriesBothWaysAndPassesHalfCloses) {
  Relays relays(GetParam());
  size_t i = relays.start();
  const std::string up = pattern(16 << 20, 1);
  const std::string down = pattern(16 << 20, 2);
  const size_t half = down.size() / 2;
  std::string gotUp;
  bool upEnded = false;
  std::thread upSender([&] {
    sendAll(relays.a(i), up);
    ::shutdown(relays.a(i), SHUT_WR);
  });
  std::thread upReceiver([&] { upEnded = readToEnd(relays.b(i), gotUp); });
  std::thread downSender([&] { sendAll(relays.b(i), down.substr(0, half)); });
  std::string gotDown = readExactly(relays.a(i), half);
  upSender.join();
  upReceiver.join();
  downSender.join();
  EXPECT_TRUE(upEnded);
  EXPECT_TRUE(gotUp == up) << "received " << gotUp.size() << " of " << up.size();

  // Half closed: the other direction goes on, and the relay with it.
  EXPECT_EQ(relays.finished(), 0u);
  std::thread rest([&] {
    sendAll(relays.b(i), down.substr(half));
    ::shutdown(relays.b(i), SHUT_WR);
  });
  EXPECT_TRUE(readToEnd(relays.a(i), gotDown));
  rest.join();
  EXPECT_TRUE(gotDown == down) << "received " << gotDown.size() << " of " << down.size();
  EXPECT_TRUE(relays.waitFinished(1));
}

// A reset on one side ends the relay and closes the other side, though that
// one is idle and a plain end of stream would have left the relay running.
TEST_P(RelayTest, ResetClosesBothSides) {
  Relays relays(GetParam());
  size_t i = relays.start();
  sendAll(relays.a(i), "hello");
  char buf[5];
  ASSERT_TRUE(readable(relays.b(i)));
  ASSERT_EQ(::recv(relays.b(i), buf, sizeof buf, MSG_WAITALL), 5);
  relays.resetA(i);
  std::string got;
  EXPECT_TRUE(readToEnd(relays.b(i), got));
  EXPECT_EQ(got, "");
  EXPECT_TRUE(relays.waitFinished(1));
}

// A reset from a side that has already ended its stream fails the next write
// to it (EPIPE); the relay ends and closes the other side, and the process
// lives on.
TEST_P(RelayTest, ResetAfterEndOfStreamFailsTheWriteAndEndsTheRelay) {
  Relays relays(GetParam());
  size_t i = relays.start();
  ::shutdown(relays.b(i), SHUT_WR);
  std::string got;
  EXPECT_TRUE(readToEnd(relays.a(i), got));  // the half close came through
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string chunk = pattern(1 << 16, 4);
    while (!stop) {
      if (::send(relays.a(i), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  char buf[65536];
  ASSERT_TRUE(readable(relays.b(i)));
  ASSERT_GT(::recv(relays.b(i), buf, sizeof buf, 0), 0);
  relays.resetB(i);
  EXPECT_TRUE(relays.waitFinished(1));
  stop = true;
  sender.join();
}

// Cancellation from the loop ends a relay in the middle of a transfer: both
// user ends see it closed and the awaiting coroutine resumes.
TEST_P(RelayTest, CancellationEndsARelayMidTransfer) {
  size_t fdsBefore = openFds();
  size_t threadsBefore = threads();
  {
    Relays relays(GetParam());
    size_t i = relays.start();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      const std::string chunk = pattern(1 << 16, 3);
      while (!stop) {
        if (::send(relays.a(i), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
      }
    });
    std::string got;
    char buf[65536];
    while (got.size() < (4u << 20) && readable(relays.b(i))) {
      ssize_t n = ::recv(relays.b(i), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_GE(got.size(), 4u << 20);
    relays.cancel(i);
    EXPECT_TRUE(relays.waitFinished(1));
    stop = true;
    got.clear();
    readToEnd(relays.b(i), got);  // whatever was in flight, then the close
    pollfd p{relays.b(i), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_EQ(::recv(relays.b(i), buf, sizeof buf, MSG_DONTWAIT), 0);
    ::shutdown(relays.a(i), SHUT_RDWR);
    sender.join();
  }
  EXPECT_EQ(openFds(), fdsBefore);
  EXPECT_EQ(threads(), threadsBefore);
}

// Closing the instance ends relays that are still running: no descriptor or
// thread outlives it, and the user ends see their connections close.
TEST_P(RelayTest, InstanceCloseEndsRunningRelays) {
  size_t fdsBefore = openFds();
  size_t threadsBefore = threads();
  {
    Relays relays(GetParam());
    constexpr size_t kRelays = 8;
    for (size_t i = 0; i < kRelays; ++i) relays.start();
    for (size_t i = 0; i < kRelays; ++i) {
      sendAll(relays.a(i), "x");
      ASSERT_TRUE(readable(relays.b(i)));
    }
    relays.close();
    for (size_t i = 0; i < kRelays; ++i) {
      std::string got;
      readToEnd(relays.a(i), got);
      readToEnd(relays.b(i), got);
      char c;
      EXPECT_LE(::recv(relays.a(i), &c, 1, MSG_DONTWAIT), 0);
      EXPECT_EQ(::recv(relays.b(i), &c, 1, MSG_DONTWAIT), 0);
    }
  }
  EXPECT_EQ(openFds(), fdsBefore);
  EXPECT_EQ(threads(), threadsBefore);
}

// Many relays at once, each with its own bytes both ways.
TEST_P(RelayTest, ManyConcurrentRelaysKeepTheirBytesApart) {
  Relays relays(GetParam());
  constexpr size_t kRelays = 64;
  constexpr size_t kSize = 24 << 10;  // fits the socket buffers unread
  for (size_t i = 0; i < kRelays; ++i) relays.start();
  for (size_t i = 0; i < kRelays; ++i) {
    sendAll(relays.a(i), pattern(kSize, 100 + i));
    ::shutdown(relays.a(i), SHUT_WR);
    sendAll(relays.b(i), pattern(kSize, 1000 + i));
    ::shutdown(relays.b(i), SHUT_WR);
  }
  for (size_t i = 0; i < kRelays; ++i) {
    std::string up, down;
    EXPECT_TRUE(readToEnd(relays.b(i), up));
    EXPECT_TRUE(readToEnd(relays.a(i), down));
    EXPECT_TRUE(up == pattern(kSize, 100 + i)) << "relay " << i;
    EXPECT_TRUE(down == pattern(kSize, 1000 + i)) << "relay " << i;
  }
  EXPECT_TRUE(relays.waitFinished(kRelays));
  if (GetParam() != Path::loop && std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(relays.relayThreads(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayTest,
                         ::testing::Values(Path::kernel, Path::kernelWithoutPipes, Path::loop), pathName);

// Lowers the soft descriptor limit to a little above the highest open
// descriptor and fills the holes below it, so that new descriptors come from
// the top of the table; with all, takes every descriptor left but two (one
// pipe can be made, not both; the sanitizers' runtime needs a pipe too).
// Until it goes.
class DescriptorsShort {
 public:
  explicit DescriptorsShort(bool all) {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    fillers_.push_back(null);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(e.path().filename()));
    }
    rlimit tight = before_;
    tight.rlim_cur = static_cast<rlim_t>(highest) + 9;
    ::setrlimit(RLIMIT_NOFILE, &tight);
    for (;;) {
      int fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      fillers_.push_back(fd);
      if (!all && fd >= highest) break;
    }
    for (int i = 0; all && i < 2; ++i) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  ~DescriptorsShort() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before_);
  }
  DescriptorsShort(const DescriptorsShort&) = delete;
  DescriptorsShort& operator=(const DescriptorsShort&) = delete;

 private:
  rlimit before_{};
  std::vector<int> fillers_;
};

// Short of descriptors (those left go to the relay thread's own), a relay of
// plain sockets still carries its bytes, copying for want of a pipe.
TEST(Relay, ShortOfDescriptorsStillCarries) {
  Relays relays(Path::kernel);
  std::optional<DescriptorsShort> shortage;
  size_t i = relays.start([&] { shortage.emplace(true); });
  sendAll(relays.a(i), "without a pipe");
  ::shutdown(relays.a(i), SHUT_WR);
  std::string got;
  bool ended = readToEnd(relays.b(i), got);
  shortage.reset();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, "without a pipe");
}

// Pipes are borrowed only while bytes flow: once the relays are idle (and
// their threads have closed the pipes they kept), each holds its two sockets
// and nothing more, so thousands of held connections cost no pipes.
TEST(Relay, IdleRelaysHoldNoPipes) {
  Relays relays(Path::kernel);
  // The loop's reactor, and its descriptors, come with its first socket.
  asio::ip::tcp::socket first(relays.executor());
  const size_t before = openFds();
  constexpr size_t kRelays = 8;
  for (size_t n = 0; n < kRelays; ++n) {
    size_t i = relays.start();
    std::string data = pattern(256 * 1024, n);
    std::string got;
    std::thread reader([&] { got = readExactly(relays.b(i), data.size()); });
    sendAll(relays.a(i), data);
    reader.join();
    EXPECT_EQ(got, data);
  }
  // Two user ends and two relay ends each, and a relay thread's epoll and eventfd.
  const size_t expected = before + 4 * kRelays + 2 * relays.relayThreads();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (openFds() > expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(openFds(), expected);
}

}  // namespace
}  // namespace corvane::engine
