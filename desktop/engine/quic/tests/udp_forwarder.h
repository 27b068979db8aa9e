// A UDP forwarder between the QUIC client and the test peer, on loopback: it
// listens on several ports (a server's port range), follows the client to
// whatever address and port it last sent from, can strip and add a packet
// transform on the client side, and can throw hostile datagrams at the client.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>

#include "engine/quic/quic_connection.h"

namespace corvane::engine::quic::testing {

// XOR with a key byte mixed with a random one-byte salt in front: enough to
// make the bytes on the wire differ from plain QUIC both ways.
class XorTransform : public PacketTransform {
 public:
  explicit XorTransform(uint8_t key) : key_(key) {}
  size_t overhead() const override { return 1; }
  void encode(std::span<const std::byte> in, std::vector<std::byte>& out) override {
    out.resize(in.size() + 1);
    uint8_t salt = static_cast<uint8_t>(rng_());
    out[0] = std::byte{salt};
    for (size_t i = 0; i < in.size(); ++i) out[i + 1] = in[i] ^ std::byte(key_ ^ salt);
  }
  bool decode(std::span<const std::byte> in, std::vector<std::byte>& out) override {
    if (in.size() < 2) return false;
    uint8_t salt = static_cast<uint8_t>(in[0]);
    out.resize(in.size() - 1);
    for (size_t i = 1; i < in.size(); ++i) out[i - 1] = in[i] ^ std::byte(key_ ^ salt);
    return true;
  }

 private:
  uint8_t key_;
  std::minstd_rand rng_{7};
};

class UdpForwarder {
 public:
  UdpForwarder(uint16_t peerPort, int ports, std::shared_ptr<PacketTransform> transform = nullptr)
      : transform_(std::move(transform)) {
    for (int i = 0; i < ports; ++i) fronts_.push_back(bound());
    back_ = bound();
    peer_ = address(peerPort);
    thread_ = std::thread([this] { loop(); });
  }
  ~UdpForwarder() {
    stop_ = true;
    thread_.join();
    for (int fd : fronts_) ::close(fd);
    ::close(back_);
  }

  asio::ip::udp::endpoint endpoint(int i) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fronts_[static_cast<size_t>(i)], reinterpret_cast<sockaddr*>(&a), &len);
    return {asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port)};
  }
  // Client source ports seen so far.
  std::set<uint16_t> clientPorts() {
    std::lock_guard lock(mu_);
    return clientPorts_;
  }
  // From now on, every datagram towards the client is preceded by hostile
  // ones: random bytes, and the real packet with bytes flipped.
  void hostile(bool on) { hostile_ = on; }
  // Drops everything both ways while set (a vanished server).
  void blackhole(bool on) { blackhole_ = on; }
  // Drops this share of datagrams each way, and swaps neighbours in this share.
  void impair(int lossPercent, int reorderPercent) {
    loss_ = lossPercent;
    reorder_ = reorderPercent;
  }

 private:
  static int bound() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = address(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("forwarder socket");
    return fd;
  }
  static sockaddr_in address(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  void toClient(std::span<const std::byte> packet) {
    std::vector<std::byte> wire(packet.begin(), packet.end());
    if (transform_) transform_->encode(packet, wire);
    auto send = [&](std::span<const std::byte> b) {
      ::sendto(fronts_[clientFront_], b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&client_),
               sizeof client_);
    };
    if (hostile_) {
      std::vector<std::byte> junk(1 + rng_() % 1400);
      for (auto& b : junk) b = std::byte(rng_());
      send(junk);
      std::vector<std::byte> flipped = wire;
      for (int i = 0; i < 3; ++i) flipped[rng_() % flipped.size()] ^= std::byte(1 + rng_() % 255);
      send(flipped);
      send(std::span(wire).first(std::min<size_t>(wire.size(), 1 + rng_() % 40)));
    }
    send(wire);
  }

  void loop() {
    std::vector<std::byte> buf(65536), plain;
    while (!stop_) {
      std::vector<pollfd> fds;
      for (int fd : fronts_) fds.push_back({fd, POLLIN, 0});
      fds.push_back({back_, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0 || blackhole_) continue;
        if (static_cast<int>(rng_() % 100) < loss_) continue;
        std::span<const std::byte> packet(buf.data(), static_cast<size_t>(n));
        // Reordering: this datagram waits and goes out after the next one on its way.
        auto& held = fds[i].fd == back_ ? heldDown_ : heldUp_;
        std::vector<std::byte> late;
        if (!held.empty()) {
          late = std::move(held);
          held.clear();
        } else if (static_cast<int>(rng_() % 100) < reorder_) {
          held.assign(packet.begin(), packet.end());
          if (fds[i].fd != back_) client_ = from;
          continue;
        }
        if (fds[i].fd == back_) {
          if (client_.sin_port != 0) {
            toClient(packet);
            if (!late.empty()) toClient(late);
          }
          continue;
        }
        client_ = from;
        clientFront_ = i;
        {
          std::lock_guard lock(mu_);
          clientPorts_.insert(ntohs(from.sin_port));
        }
        auto up = [&](std::span<const std::byte> p) {
          if (transform_) {
            if (!transform_->decode(p, plain)) return;
            p = plain;
          }
          ::sendto(back_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
        };
        up(packet);
        if (!late.empty()) up(late);
      }
    }
  }

  std::shared_ptr<PacketTransform> transform_;
  std::vector<int> fronts_;
  int back_ = -1;
  sockaddr_in peer_{};
  sockaddr_in client_{};
  size_t clientFront_ = 0;
  std::mutex mu_;
  std::set<uint16_t> clientPorts_;
  std::atomic<bool> hostile_{false}, blackhole_{false}, stop_{false};
  std::atomic<int> loss_{0}, reorder_{0};
  std::vector<std::byte> heldUp_, heldDown_;
  std::minstd_rand rng_{11};
  std::thread thread_;
};

}  // namespace corvane::engine::quic::testing
