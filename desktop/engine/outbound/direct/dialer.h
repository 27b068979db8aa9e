// Opens sockets the way the dial fields say: SO_MARK, SO_BINDTODEVICE, source
// addresses, SO_REUSEADDR, a connect time limit, name resolution in the
// chosen family order, or a detour through another outbound. Direct uses it
// as is; protocol outbounds use it to reach their server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// The engine's DNS module as a dialer asks it: the addresses of host, looked
// up for the outbound named (the DNS rules' `outbound` field; "" for a DNS
// server's own name), through resolver's server when one is given, else by
// the DNS rules and final.
using DnsLookup = std::function<asio::awaitable<Result<std::vector<asio::ip::address>>>(
    std::string host, std::string outbound, std::optional<DomainResolver> resolver)>;

// Which resolver names a dialer's host names.
struct NameResolution {
  DnsLookup dns;                                  // the DNS module; null: none is built
  std::optional<DomainResolver> defaultResolver;  // route.default_domain_resolver
  std::string outbound;  // the outbound this dialer belongs to; "" for a DNS server
  bool byRules = false;  // without a resolver, ask the DNS rules and final
  // Name hosts here even when dialing through a detour, which then gets the
  // address (a DNS server's own host name, as its resolver says).
  bool beforeDetour = false;
};

// The route-wide socket defaults that a dialer falls back on.
struct DialDefaults {
  uint32_t defaultMark = 0;          // route.default_mark
  std::string defaultInterface;      // route.default_interface
  bool autoDetectInterface = false;  // route.auto_detect_interface
  // Where the nameservers for lookups that must carry the mark or binding are listed.
  std::string resolvConfPath = "/etc/resolv.conf";
  NameResolution names;              // when host names go to the DNS module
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
  // address family of the local socket, and with udpConnect its peer.
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> dialUdp(Destination dest);

  // A connected socket, never through the detour: for protocols that run
  // their own framing over TCP.
  asio::awaitable<Result<asio::ip::tcp::socket>> connectSocket(Destination dest);
  // An unconnected UDP socket of the family with this dialer's options: for
  // protocols that run their own datagrams.
  Result<asio::ip::udp::socket> openUdpSocket(asio::ip::udp family);

  // Addresses of host in the order the domain strategy asks for. The DNS
  // module answers when the dial fields or the route name a resolver, or when
  // the document's DNS rules decide. Otherwise, with a mark or an interface
  // binding, the dialer asks the nameservers itself, from sockets that carry
  // them; else the system resolver answers.
  asio::awaitable<Result<std::vector<asio::ip::address>>> resolve(std::string host);
  // Connects to resolved addresses. Those of the first address's family are
  // tried in turn; the other family's turn starts alongside after
  // fallbackDelay (else fallback_delay, else 300ms), or at once when the first
  // fails. The first connection wins; the rest are cancelled. what names the
  // dial in errors.
  asio::awaitable<Result<asio::ip::tcp::socket>> connectAddresses(
      std::vector<asio::ip::address> addrs, uint16_t port, std::string what,
      std::chrono::nanoseconds fallbackDelay = {});

  const DialOptions& options() const { return options_; }

 private:
  uint32_t mark() const;
  bool looksUpItself() const;
  // The resolver of the DNS module that names hosts for this dialer, if any.
  std::optional<DomainResolver> resolver() const;
  // dest with its host named here when the detour should get an address.
  asio::awaitable<Result<Destination>> forDetour(Destination dest);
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
