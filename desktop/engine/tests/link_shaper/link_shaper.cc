// A lossy, slow link between two interfaces, for tests and benchmarks on a
// kernel without a delaying qdisc. It reads every frame that arrives on one
// interface through a packet socket, holds it for the configured delay (with
// jitter, reordering if asked), drops a given share of frames, and sends the
// rest out of the other interface; both directions, a thread each. Memory is
// bounded by a fixed pool of frame slots per direction (a full queue drops,
// as a router's would) and the process ends by itself after a time limit.
//
//   link_shaper <if-a> <if-b> [--delay-ms N] [--jitter-ms N] [--loss PERCENT]
//               [--reorder] [--queue FRAMES] [--seconds N] [--seed N]
//
// Prints "ready" once both sockets are bound, and a line of counts when it
// ends. Frames larger than a slot (offloaded segments) are dropped and
// counted: give the senders' devices gso_max_segs 1.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Room for a 1500-byte frame with its Ethernet header and the 10-byte
// virtio header the packet sockets add in front, forwarded as it came.
constexpr size_t kSlotBytes = 2048;
// Frames moved per system call.
constexpr size_t kBatch = 64;

struct Options {
  std::string ifA, ifB;
  // Time every frame is held, each direction.
  std::chrono::microseconds delay{0};
  // Uniform spread around the delay, each direction.
  std::chrono::microseconds jitter{0};
  // Share of frames dropped, in percent, each direction.
  double lossPercent = 0;
  // Whether jitter may let a frame overtake an earlier one.
  bool reorder = false;
  // Frames held at most, each direction.
  size_t queue = 4096;
  // Lifetime of the process.
  std::chrono::seconds lifetime{60};
  // Seed of the loss and jitter draws; 0 takes a random one.
  unsigned long seed = 0;
};

struct Held {
  Clock::time_point release;
  uint64_t order;
  uint32_t slot;
  uint32_t size;
  bool operator>(const Held& o) const {
    return release != o.release ? release > o.release : order > o.order;
  }
};

// One direction: frames read from `in`, held, then written to `out`.
struct Direction {
  int in = -1, out = -1;
  std::vector<std::byte> slots;
  std::vector<uint32_t> free;
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
  Clock::time_point lastRelease{};
  uint64_t order = 0;
  std::mt19937_64 rng;
  std::uniform_real_distribution<double> lossDraw{0.0, 100.0};
  uint64_t forwarded = 0, lost = 0, overflow = 0, oversize = 0, sendErrors = 0;
};

volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

int openPacketSocket(const std::string& name) {
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) {
    std::fprintf(stderr, "link_shaper: no interface %s\n", name.c_str());
    return -1;
  }
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) {
    std::fprintf(stderr, "link_shaper: packet socket for %s: %s\n", name.c_str(), std::strerror(errno));
    return -1;
  }
  int on = 1, buffer = 8 << 20;
  // The virtio header carries the checksum state of frames whose checksum the
  // sender left to the device; without it they would leave here unfinished.
  bool ok = ::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) == 0 &&
            ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) == 0;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(index);
  if (!ok || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::fprintf(stderr, "link_shaper: bind %s: %s\n", name.c_str(), std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

class Shaper {
 public:
  explicit Shaper(const Options& o) : o_(o) {
    unsigned long seed = o.seed ? o.seed : std::random_device{}();
    dirs_[0].rng.seed(seed);
    dirs_[1].rng.seed(seed + 1);
  }

  bool open() {
    int a = openPacketSocket(o_.ifA), b = a < 0 ? -1 : openPacketSocket(o_.ifB);
    if (a < 0 || b < 0) return false;
    dirs_[0].in = dirs_[1].out = a;
    dirs_[1].in = dirs_[0].out = b;
    for (auto& d : dirs_) {
      d.slots.resize(o_.queue * kSlotBytes);
      for (size_t i = o_.queue; i-- > 0;) d.free.push_back(static_cast<uint32_t>(i));
    }
    return true;
  }

  // One thread per direction, so acknowledgements never queue behind data.
  void run() {
    auto end = Clock::now() + o_.lifetime;
    std::thread other([&] { loop(dirs_[1], end); });
    loop(dirs_[0], end);
    other.join();
  }

  void report() const {
    for (int i = 0; i < 2; i++) {
      const auto& d = dirs_[i];
      std::printf("%s->%s forwarded %llu lost %llu overflow %llu oversize %llu send-errors %llu\n",
                  (i ? o_.ifB : o_.ifA).c_str(), (i ? o_.ifA : o_.ifB).c_str(),
                  (unsigned long long)d.forwarded, (unsigned long long)d.lost,
                  (unsigned long long)d.overflow, (unsigned long long)d.oversize,
                  (unsigned long long)d.sendErrors);
    }
  }

 private:
  // Drains the socket, so a full queue drops at arrival rather than in the
  // kernel's buffer, where the frames would be delayed further.
  void receive(Direction& d) {
    for (int budget = 16; budget > 0; budget--) {
      size_t want = std::min(kBatch, d.free.size());
      if (want == 0) {
        std::byte spill[kSlotBytes];
        if (::recv(d.in, spill, sizeof spill, 0) < 0) return;
        d.overflow++;
        continue;
      }
      mmsghdr msgs[kBatch]{};
      iovec iov[kBatch];
      for (size_t i = 0; i < want; i++) {
        iov[i] = {&d.slots[size_t{d.free[d.free.size() - 1 - i]} * kSlotBytes], kSlotBytes};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int got = ::recvmmsg(d.in, msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
      if (got <= 0) return;
      auto now = Clock::now();
      for (int i = 0; i < got; i++) {
        uint32_t slot = d.free.back();
        d.free.pop_back();
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
          d.oversize++;
        } else if (d.lossDraw(d.rng) < o_.lossPercent) {
          d.lost++;
        } else {
          d.held.push({releaseTime(d, now), d.order++, slot, msgs[i].msg_len});
          continue;
        }
        d.free.push_back(slot);
      }
      if (static_cast<size_t>(got) < want) return;
    }
  }

  Clock::time_point releaseTime(Direction& d, Clock::time_point now) {
    auto hold = o_.delay;
    if (o_.jitter.count() > 0) {
      std::uniform_int_distribution<long long> spread(-o_.jitter.count(), o_.jitter.count());
      hold = std::max(std::chrono::microseconds(0), hold + std::chrono::microseconds(spread(d.rng)));
    }
    auto release = now + hold;
    if (!o_.reorder) release = std::max(release, d.lastRelease);
    d.lastRelease = std::max(d.lastRelease, release);
    return release;
  }

  void release(Direction& d) {
    auto now = Clock::now();
    while (!d.held.empty() && d.held.top().release <= now) {
      mmsghdr msgs[kBatch]{};
      iovec iov[kBatch];
      uint32_t slots[kBatch];
      size_t n = 0;
      for (; n < kBatch && !d.held.empty() && d.held.top().release <= now; n++) {
        Held h = d.held.top();
        d.held.pop();
        slots[n] = h.slot;
        iov[n] = {&d.slots[size_t{h.slot} * kSlotBytes], h.size};
        msgs[n].msg_hdr.msg_iov = &iov[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
      }
      // A frame the device refuses (link down, full queue) is lost, as on a wire.
      for (size_t at = 0; at < n;) {
        int sent = ::sendmmsg(d.out, msgs + at, static_cast<unsigned>(n - at), MSG_DONTWAIT);
        if (sent <= 0) {
          d.sendErrors++;
          at++;
        } else {
          d.forwarded += static_cast<uint64_t>(sent);
          at += static_cast<size_t>(sent);
        }
      }
      for (size_t i = 0; i < n; i++) d.free.push_back(slots[i]);
    }
  }

  void loop(Direction& d, Clock::time_point end) {
    pollfd in{d.in, POLLIN, 0};
    while (!stopRequested && Clock::now() < end) {
      // Short naps at most, so a signal taken by the other thread ends this one too.
      auto wake = std::min(end, Clock::now() + std::chrono::milliseconds(100));
      if (!d.held.empty()) wake = std::min(wake, d.held.top().release);
      auto wait = std::max(Clock::duration::zero(), wake - Clock::now());
      timespec ts{0, static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count())};
      if (::ppoll(&in, 1, &ts, nullptr) < 0 && errno != EINTR) break;
      if (in.revents & POLLIN) receive(d);
      release(d);
    }
  }

  Options o_;
  Direction dirs_[2];
};

bool parseNumber(const char* text, double min, double max, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && out >= min && out <= max;
}

bool parseArgs(int argc, char** argv, Options& o) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--reorder") {
      o.reorder = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    double v;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "link_shaper: %s needs a value\n", arg.c_str());
      return false;
    }
    const char* value = argv[++i];
    bool ok = false;
    if (arg == "--delay-ms" && (ok = parseNumber(value, 0, 10000, v)))
      o.delay = std::chrono::microseconds(static_cast<long long>(v * 1000));
    else if (arg == "--jitter-ms" && (ok = parseNumber(value, 0, 10000, v)))
      o.jitter = std::chrono::microseconds(static_cast<long long>(v * 1000));
    else if (arg == "--loss" && (ok = parseNumber(value, 0, 100, v)))
      o.lossPercent = v;
    else if (arg == "--queue" && (ok = parseNumber(value, 1, 1 << 16, v)))
      o.queue = static_cast<size_t>(v);
    else if (arg == "--seconds" && (ok = parseNumber(value, 1, 86400, v)))
      o.lifetime = std::chrono::seconds(static_cast<long long>(v));
    else if (arg == "--seed" && (ok = parseNumber(value, 0, 4e9, v)))
      o.seed = static_cast<unsigned long>(v);
    if (!ok) {
      std::fprintf(stderr, "link_shaper: bad option %s %s\n", arg.c_str(), value);
      return false;
    }
  }
  if (positional.size() != 2) {
    std::fprintf(stderr, "usage: link_shaper <if-a> <if-b> [--delay-ms N] [--jitter-ms N] "
                         "[--loss PERCENT] [--reorder] [--queue FRAMES] [--seconds N] [--seed N]\n");
    return false;
  }
  o.ifA = positional[0];
  o.ifB = positional[1];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) return 2;
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  Shaper shaper(o);
  if (!shaper.open()) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  shaper.run();
  shaper.report();
  return 0;
}
