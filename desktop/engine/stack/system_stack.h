// The "system" packet stack: TCP is terminated by the kernel's own TCP. A
// connection read from the TUN device is rewritten to come from the stack's
// peer address and go to a listener on the device's address; the listener's
// accepted socket is mapped back to the original destination and handed on,
// and the listener's packets are rewritten back on their way out. UDP
// datagrams become sessions keyed by their address pair, each with its own
// PacketConn. ICMP echo requests are answered at once; nothing else leaves.
// A device opened with virtio-net headers (IFF_VNET_HDR) hands over GSO
// super-packets with checksums left to the kernel; the stack rewrites them
// as they are and gives them back with their header.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "common/result.h"
#include "engine/stack/address_prefix.h"
#include "engine/stack/packet.h"
#include "engine/stack/tcp_nat.h"
#include "engine/stack/tun_handler.h"
#include "engine/tun/unique_fd.h"

namespace corvane::engine::stack {

struct SystemStackConfig {
  // The device's addresses; each family with one is served, at most one each.
  std::vector<AddressPrefix> addresses;
  // The device MTU: the largest packet read (default the format's 65535)
  // unless the device takes virtio-net headers, whose super-packets may be
  // larger.
  size_t mtu = 65535;
  // A UDP session with no datagram either way for this long ends (udp_timeout).
  Clock::duration udpTimeout = std::chrono::minutes(5);
  // Sessions open at once; a new one past this ends the least recently active.
  // Each holds a socket and a reply buffer until it ends, so a storm of short
  // sessions would otherwise spend descriptors and memory for udp_timeout.
  size_t maxUdpSessions = 1024;
  // TCP connections handed on at once; one more is refused with a reset. Each
  // holds descriptors until it ends, so the engine cuts this to its limit.
  size_t maxTcpConnections = 16384;
  // A TCP translation with no packet for this long is dropped.
  Clock::duration tcpIdleTimeout = std::chrono::hours(2);
  // A finished TCP translation stays this long for the last acknowledgements.
  Clock::duration tcpLinger = std::chrono::seconds(10);
  // How often expired translations and sessions are looked for.
  Clock::duration sweepInterval = std::chrono::seconds(5);
};

// The peer address the stack takes inside a device prefix: the one after the
// device's own address, or the one before when that is the last. An error
// when the prefix holds no second address (/32, /128).
Result<asio::ip::address> peerAddressIn(const AddressPrefix& prefix);

class SystemStack : public std::enable_shared_from_this<SystemStack> {
 public:
  // Binds the listeners and starts reading tunFd (not owned; it must stay
  // open until close()). Whether packets carry a virtio-net header is asked
  // of the descriptor itself. Call on the loop thread or before the loop runs.
  static Result<std::shared_ptr<SystemStack>> start(asio::any_io_executor executor, int tunFd,
                                                    SystemStackConfig config,
                                                    std::shared_ptr<TunHandler> handler);
  ~SystemStack();
  // Stops reading, closes the listeners and every UDP session. Loop thread.
  void close();

  size_t tcpTranslations() const { return nat_.size(); }
  size_t udpSessions() const { return udp_.size(); }
  // Connections handed on and not yet ended.
  size_t tcpConnections() const { return tcpOpen_; }

 private:
  struct Family {
    asio::ip::address local;  // the device's address; the listener binds here
    asio::ip::address peer;   // translated connections come from here
    uint16_t listenerPort = 0;
    std::optional<asio::ip::tcp::acceptor> acceptor;
  };
  struct UdpSession;
  using UdpKey = std::tuple<asio::ip::address, uint16_t, asio::ip::address, uint16_t>;

  SystemStack(asio::any_io_executor executor, int tunFd, SystemStackConfig config,
              std::shared_ptr<TunHandler> handler);
  Status bindListener(Family& family);

  asio::awaitable<void> readLoop();
  asio::awaitable<void> acceptLoop(Family* family);
  asio::awaitable<void> serveTcp(asio::ip::tcp::socket socket, Endpoint client, Endpoint server);
  bool refuseWaiting(Family& family);
  asio::awaitable<void> sweepLoop();
  void onFrame(std::span<uint8_t> frame);
  void onPacket(std::span<uint8_t> buf, std::span<const uint8_t> header, const VnetHeader& vnet);
  void onTcp(std::span<uint8_t> buf, Packet& p, std::span<const uint8_t> header);
  void onUdp(std::span<const uint8_t> buf, const Packet& p);
  asio::awaitable<void> openSession(std::shared_ptr<UdpSession> s, std::vector<uint8_t> first);
  asio::awaitable<void> writeQueued(std::shared_ptr<UdpSession> s);
  asio::awaitable<void> readReplies(std::shared_ptr<UdpSession> s);
  void endSession(const std::shared_ptr<UdpSession>& s);
  void endLeastActiveSession();
  void sweep();
  // header is the virtio-net header the packet came with; a packet the
  // stack made itself goes with a zero one (complete checksum, no GSO).
  void writeToTun(std::span<const uint8_t> packet, std::span<const uint8_t> header = {});
  Family* familyOf(const asio::ip::address& a);

  asio::any_io_executor executor_;
  int tunFd_;
  // Bytes of virtio-net header in front of every packet, 0 without.
  size_t vnetHeaderSize_ = 0;
  std::vector<uint8_t> zeroHeader_;
  SystemStackConfig config_;
  std::shared_ptr<TunHandler> handler_;
  asio::posix::stream_descriptor tun_;
  asio::steady_timer sweepTimer_;
  std::optional<Family> v4_, v6_;
  TcpNat nat_;
  std::map<UdpKey, std::shared_ptr<UdpSession>> udp_;
  size_t tcpOpen_ = 0;
  // Held for the moment the process is out of descriptors (refuseWaiting).
  UniqueFd spare_;
  bool closed_ = false;
};

}  // namespace corvane::engine::stack
