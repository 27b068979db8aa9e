// delay-link: joins two network devices into one wire that holds every frame
// for its far side's share of a round trip (the kernel here has no netem).
//
//   delay-link -near DEV -far DEV [-rtt MS] [-jitter MS] [-peer ADDRESS=MS]...
//              [-queue-bytes N]
//
// Frames from the near device go out of the far one after half the round trip
// of their destination address; frames from the far device come back after
// half of their source's. Frames that are not IP pass at once. Both devices
// should carry no addresses of their own (the lab gives them a namespace).
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "delay_queue.h"

namespace corvane::lab {
namespace {

// Each frame read or sent through a socket is led by the kernel's offload
// header (struct virtio_net_hdr, whose header is not C++), so segmentation
// and checksums are left to the receiving side.
constexpr size_t kLead = 10;
constexpr size_t kFrameLimit = 65536 + 256;
constexpr int kReceiveBuffer = 8 << 20;
constexpr int kReadsPerWake = 256;

volatile sig_atomic_t stopping = 0;

void noteStop(int) { stopping = 1; }

struct Args {
  std::string near;     // the desktop's end of the wire
  std::string far;      // the provider's end
  DelayOptions delays;  // round trips, jitter and queue bound
};

bool parseMillis(std::string_view text, std::chrono::microseconds& out) {
  double ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms < 0 || ms > 10000) return false;
  out = std::chrono::microseconds(int64_t(ms * 1000));
  return true;
}

bool parseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "delay-link: %s needs a value\n", argv[i]);
      return false;
    }
    std::string_view value = argv[++i];
    bool ok = true;
    if (flag == "-near") {
      args.near = value;
    } else if (flag == "-far") {
      args.far = value;
    } else if (flag == "-rtt") {
      ok = parseMillis(value, args.delays.rtt);
    } else if (flag == "-jitter") {
      ok = parseMillis(value, args.delays.jitter);
    } else if (flag == "-queue-bytes") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), args.delays.queueBytes);
      ok = ec == std::errc() && end == value.data() + value.size() && args.delays.queueBytes >= kFrameLimit;
    } else if (flag == "-peer") {
      size_t eq = value.find('=');
      auto address = IpAddress::parse(value.substr(0, eq));
      Peer peer;
      ok = eq != std::string_view::npos && address && parseMillis(value.substr(eq + 1), peer.rtt);
      if (ok) {
        peer.address = *address;
        args.delays.peers.push_back(peer);
      }
    } else {
      std::fprintf(stderr, "delay-link: unknown flag %s\n", argv[i - 1]);
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "delay-link: bad value for %s: \"%s\"\n", argv[i - 1], argv[i]);
      return false;
    }
  }
  if (args.near.empty() || args.far.empty()) {
    std::fprintf(stderr, "delay-link: -near and -far name the two devices\n");
    return false;
  }
  return true;
}

// A raw socket that reads every frame arriving on dev and sends out of it.
int openDevice(const std::string& dev) {
  unsigned index = ::if_nametoindex(dev.c_str());
  if (index == 0) {
    std::fprintf(stderr, "delay-link: device \"%s\": %s\n", dev.c_str(), std::strerror(errno));
    return -1;
  }
  // Protocol 0 until bound, so no frame of another device slips in first.
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "delay-link: packet socket: %s\n", std::strerror(errno));
    return -1;
  }
  int one = 1;
  int buffer = kReceiveBuffer;
  packet_mreq promisc{};
  promisc.mr_ifindex = int(index);
  promisc.mr_type = PACKET_MR_PROMISC;
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = int(index);
  const char* step = nullptr;
  if (::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) < 0) {
    step = "offload header";
  } else if (::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) < 0) {
    step = "ignore outgoing";
  } else if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) < 0) {
    step = "receive buffer";
  } else if (::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promisc, sizeof promisc) < 0) {
    step = "promiscuous mode";
  } else if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0) {
    step = "bind";
  }
  if (step) {
    std::fprintf(stderr, "delay-link: device \"%s\": %s: %s\n", dev.c_str(), step, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

// Moves what waits on fd into the queue. A device that goes down and comes
// back (the lab's network faults) only costs the frames in between.
void drain(int fd, Direction dir, DelayQueue& queue, std::vector<uint8_t>& buf) {
  for (int i = 0; i < kReadsPerWake; ++i) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0) return;  // nothing left, or the device's error, which reading clears
    if (size_t(n) > buf.size() || size_t(n) <= kLead) continue;  // larger than any frame a device sends
    queue.push(dir, std::span<const uint8_t>(buf.data(), size_t(n)), kLead, Clock::now());
  }
}

int run(const Args& args) {
  int near = openDevice(args.near);
  int far = near < 0 ? -1 : openDevice(args.far);
  if (far < 0) {
    if (near >= 0) ::close(near);
    return 1;
  }
  DelayQueue queue(args.delays);
  std::vector<uint8_t> buf(kFrameLimit);
  uint64_t sendFailures = 0;
  auto send = [&](Direction dir, std::span<const uint8_t> bytes) {
    // A device that cannot take the frame now loses it, as a wire would.
    if (::send(dir == Direction::outward ? far : near, bytes.data(), bytes.size(), 0) < 0) sendFailures++;
  };
  pollfd fds[2] = {{near, POLLIN, 0}, {far, POLLIN, 0}};
  int status = 0;
  while (!stopping) {
    timespec wait{};
    timespec* timeout = nullptr;
    if (auto due = queue.nextDue()) {
      auto left = std::max(Clock::duration::zero(), *due - Clock::now());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait = {time_t(ns / 1000000000), long(ns % 1000000000)};
      timeout = &wait;
    }
    if (::ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) {
      std::fprintf(stderr, "delay-link: poll: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    if (fds[0].revents & (POLLIN | POLLERR)) drain(near, Direction::outward, queue, buf);
    if (fds[1].revents & (POLLIN | POLLERR)) drain(far, Direction::inward, queue, buf);
    queue.release(Clock::now(), send);
  }
  std::fprintf(stderr, "delay-link: stopped; dropped %llu outward, %llu inward (queue full), %llu unsent\n",
               (unsigned long long)queue.dropped(Direction::outward),
               (unsigned long long)queue.dropped(Direction::inward), (unsigned long long)sendFailures);
  ::close(near);
  ::close(far);
  return status;
}

}  // namespace
}  // namespace corvane::lab

int main(int argc, char** argv) {
  corvane::lab::Args args;
  if (!corvane::lab::parseArgs(argc, argv, args)) return 2;
  struct sigaction stop {};
  stop.sa_handler = corvane::lab::noteStop;
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  return corvane::lab::run(args);
}
