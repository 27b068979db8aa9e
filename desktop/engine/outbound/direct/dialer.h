// Opens sockets the way the dial fields say: SO_MARK, SO_BINDTODEVICE, source
// addresses, SO_REUSEADDR, a connect time limit, name resolution in the
// chosen family order, or a detour through another outbound. Direct uses it
// as is; protocol outbounds use it to reach their server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "common/result.h"
#include "engine/options/options.h"
#include "engine/outbound/outbound.h"

namespace corvane::engine {

// The route-wide socket defaults that a dialer falls back on.
struct DialDefaults {
  uint32_t defaultMark = 0;          // route.default_mark
  std::string defaultInterface;      // route.default_interface
  bool autoDetectInterface = false;  // route.auto_detect_interface
  // Where the nameservers for lookups that must carry the mark or binding are listed.
  std::string resolvConfPath = "/etc/resolv.conf";
};

// Finds an outbound of the same instance by tag (for detour); null if none.
using OutboundLookup = std::function<Outbound*(std::string_view tag)>;

class Dialer {
 public:
  Dialer(asio::any_io_executor executor, DialOptions options, DialDefaults defaults,
         OutboundLookup lookup);

  // A stream to dest, through the detour when one is set.
  asio::awaitable<Result<std::unique_ptr<Conn>>> dialTcp(Destination dest);
  // A datagram session, through the detour when one is set. dest picks the
  // address family of the local socket.
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> dialUdp(Destination dest);

  // A connected socket, never through the detour: for protocols that run
  // their own framing over TCP.
  asio::awaitable<Result<asio::ip::tcp::socket>> connectSocket(Destination dest);
  // An unconnected UDP socket of the family with this dialer's options: for
  // protocols that run their own datagrams.
  Result<asio::ip::udp::socket> openUdpSocket(asio::ip::udp family);

  // Addresses of host in the order the domain strategy asks for. With a
  // mark or an interface binding the dialer asks the nameservers itself, from
  // sockets that carry them; otherwise the system resolver answers.
  asio::awaitable<Result<std::vector<asio::ip::address>>> resolve(std::string host);
  // Connects to resolved addresses. Those of the first address's family are
  // tried in turn; the other family's turn starts alongside after
  // fallback_delay (300ms when unset), or at once when the first fails. The
  // first connection wins; the rest are cancelled. what names the dial in errors.
  asio::awaitable<Result<asio::ip::tcp::socket>> connectAddresses(
      std::vector<asio::ip::address> addrs, uint16_t port, std::string what);

  const DialOptions& options() const { return options_; }

 private:
  uint32_t mark() const;
  bool looksUpItself() const;
  asio::awaitable<Result<std::vector<asio::ip::address>>> lookupBySystem(const std::string& host);
  asio::awaitable<Result<std::vector<asio::ip::address>>> lookupByDns(const std::string& host);
  // A dialer for queries to a nameserver: this one's sockets, never a detour.
  std::shared_ptr<Dialer> nameserverDialer(bool loopback) const;
  // The interface to bind to for a destination of this family, or "".
  Result<std::string> interfaceFor(bool v6) const;
  // Mark, device, reuse and source address on a freshly opened socket.
  Status prepare(int fd, bool v6) const;
  asio::awaitable<Result<asio::ip::tcp::socket>> connectAll(Destination dest);
  asio::awaitable<Result<asio::ip::tcp::socket>> connectOne(asio::ip::address addr, uint16_t port,
                                                            const std::string& what);

  asio::any_io_executor executor_;
  DialOptions options_;
  DialDefaults defaults_;
  OutboundLookup lookup_;
};

}  // namespace corvane::engine
