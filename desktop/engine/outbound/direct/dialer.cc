#include "engine/outbound/direct/dialer.h"

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/outbound/direct/tcp_conn.h"
#include "engine/outbound/direct/udp_packet_conn.h"
#include "engine/outbound/socket_errors.h"
#include "engine/tun/netlink_linux.h"

namespace corvane::engine {
namespace {

using asio::ip::tcp;

asio::ip::address toAsio(const IpAddress& a) {
  if (a.family == IpFamily::v4) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(a.bytes.begin(), 4, b.begin());
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::copy_n(a.bytes.begin(), 16, b.begin());
  return asio::ip::address_v6(b);
}

// Orders (and filters) addresses by the domain strategy; the resolver's own
// order is kept within a family.
std::vector<asio::ip::address> byStrategy(std::vector<asio::ip::address> addrs,
                                          DomainStrategy strategy) {
  auto isV4 = [](const asio::ip::address& a) { return a.is_v4(); };
  switch (strategy) {
    case DomainStrategy::as_is:
      break;
    case DomainStrategy::prefer_ipv4:
      std::stable_partition(addrs.begin(), addrs.end(), isV4);
      break;
    case DomainStrategy::prefer_ipv6:
      std::stable_partition(addrs.begin(), addrs.end(), [&](auto& a) { return !isV4(a); });
      break;
    case DomainStrategy::ipv4_only:
      std::erase_if(addrs, [&](auto& a) { return !isV4(a); });
      break;
    case DomainStrategy::ipv6_only:
      std::erase_if(addrs, isV4);
      break;
  }
  return addrs;
}

}  // namespace

Dialer::Dialer(asio::any_io_executor executor, DialOptions options, DialDefaults defaults,
               OutboundLookup lookup)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      defaults_(std::move(defaults)),
      lookup_(std::move(lookup)) {}

uint32_t Dialer::mark() const {
  return options_.routing_mark ? options_.routing_mark : defaults_.defaultMark;
}

Result<std::string> Dialer::interfaceFor(bool v6) const {
  if (!options_.bind_interface.empty()) return options_.bind_interface;
  if (defaults_.autoDetectInterface) {
    // Read at dial time so the binding follows the network as it changes.
    auto nl = RouteNetlink::open();
    if (!nl) return nl.error();
    auto index = nl->defaultRouteInterface(v6 ? AF_INET6 : AF_INET);
    if (!index) return wrap("auto detect interface", index.error());
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(static_cast<unsigned>(*index), name))
      return errnoError("auto detect interface", errno);
    return std::string(name);
  }
  return defaults_.defaultInterface;
}

Status Dialer::prepare(int fd, bool v6) const {
  if (uint32_t m = mark()) {
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m) < 0)
      return errnoError("set routing mark", errno);
  }
  auto device = interfaceFor(v6);
  if (!device) return device.error();
  if (!device->empty()) {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device->c_str(),
                     static_cast<socklen_t>(device->size())) < 0)
      return errnoError("bind to interface " + *device, errno);
  }
  if (options_.reuse_addr) {
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
      return errnoError("set reuse address", errno);
  }
  return {};
}

asio::awaitable<Result<std::vector<asio::ip::address>>> Dialer::resolve(std::string host) {
  std::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<asio::ip::address>{literal};

  tcp::resolver resolver(executor_);
  auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return socketError("lookup " + host, ec);
  std::vector<asio::ip::address> addrs;
  for (const auto& entry : results) {
    auto a = entry.endpoint().address();
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  }
  addrs = byStrategy(std::move(addrs), options_.domain_strategy);
  if (addrs.empty()) co_return Error{"lookup " + host + ": no suitable address"};
  co_return addrs;
}

asio::awaitable<Result<tcp::socket>> Dialer::connectOne(asio::ip::address addr, uint16_t port,
                                                        const std::string& what) {
  tcp::endpoint remote(addr, port);
  std::error_code ec;
  tcp::socket socket(executor_);
  socket.open(remote.protocol(), ec);
  if (ec) co_return socketError(what, ec);
  if (auto s = prepare(socket.native_handle(), addr.is_v6()); !s) co_return wrap(what, s.error());
  const auto& source = addr.is_v4() ? options_.inet4_bind_address : options_.inet6_bind_address;
  if (source) {
    socket.bind(tcp::endpoint(toAsio(*source), 0), ec);
    if (ec) co_return socketError(what + ": bind " + source->text, ec);
  }
  co_await socket.async_connect(remote, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) co_return socketError(what, ec);
  if (ec) co_return socketError("dial tcp " + hostPort(addr.to_string(), port), ec);
  co_return std::move(socket);
}

namespace {

// The state two families' turns share while they race.
struct Race {
  explicit Race(const asio::any_io_executor& ex) : wake(ex) {}
  std::optional<tcp::socket> winner;
  std::optional<Error> failure;  // the last attempt's error
  int running = 0;
  asio::steady_timer wake;  // cancelled whenever a turn ends
  std::vector<std::unique_ptr<asio::cancellation_signal>> stops;
};

}  // namespace

asio::awaitable<Result<tcp::socket>> Dialer::connectAddresses(std::vector<asio::ip::address> addrs,
                                                              uint16_t port, std::string what) {
  if (addrs.empty()) co_return Error{what + ": no address"};
  std::vector<asio::ip::address> turns[2];
  for (const auto& a : addrs) turns[a.is_v6() == addrs.front().is_v6() ? 0 : 1].push_back(a);

  auto race = std::make_shared<Race>(executor_);
  auto turn = [](Dialer* self, std::shared_ptr<Race> race, std::vector<asio::ip::address> list,
                 uint16_t port, std::string what) -> asio::awaitable<void> {
    for (const auto& addr : list) {
      if (race->winner) break;
      auto s = co_await self->connectOne(addr, port, what);
      if (s) {
        if (!race->winner) race->winner.emplace(std::move(*s));
        break;
      }
      race->failure = s.error();
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) break;
    }
    --race->running;
    race->wake.cancel();
  };
  auto launch = [&](int i) {
    auto stop = std::make_unique<asio::cancellation_signal>();
    ++race->running;
    asio::co_spawn(executor_, turn(this, race, std::move(turns[i]), port, what),
                   asio::bind_cancellation_slot(stop->slot(), asio::detached));
    race->stops.push_back(std::move(stop));
  };
  auto stopAll = [&] {
    for (auto& stop : race->stops) stop->emit(asio::cancellation_type::terminal);
  };

  auto delay = options_.fallback_delay.count() > 0 ? options_.fallback_delay
                                                   : std::chrono::nanoseconds(std::chrono::milliseconds(300));
  launch(0);
  bool fallbackStarted = turns[1].empty();
  while (!race->winner && (race->running > 0 || !fallbackStarted)) {
    if (!fallbackStarted && race->running == 0) {
      launch(1);
      fallbackStarted = true;
      continue;
    }
    if (fallbackStarted) {
      race->wake.expires_at(asio::steady_timer::time_point::max());
    } else {
      race->wake.expires_after(delay);
    }
    std::error_code ec;
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      stopAll();
      co_return socketError(what, asio::error::operation_aborted);
    }
    if (!ec && !fallbackStarted) {  // the delay passed with the first turn still connecting
      launch(1);
      fallbackStarted = true;
    }
  }
  stopAll();
  if (race->winner) co_return std::move(*race->winner);
  co_return race->failure ? *race->failure : Error{what + ": no address"};
}

asio::awaitable<Result<tcp::socket>> Dialer::connectAll(Destination dest) {
  std::string what = "dial tcp " + hostPort(dest.host, dest.port);
  auto addrs = co_await resolve(dest.host);
  if (!addrs) co_return wrap(what, addrs.error());
  co_return co_await connectAddresses(std::move(*addrs), dest.port, what);
}

asio::awaitable<Result<tcp::socket>> Dialer::connectSocket(Destination dest) {
  if (options_.connect_timeout.count() <= 0) co_return co_await connectAll(std::move(dest));

  using namespace asio::experimental::awaitable_operators;
  std::string what = "dial tcp " + hostPort(dest.host, dest.port);
  asio::steady_timer timer(executor_, options_.connect_timeout);
  auto first = co_await (connectAll(std::move(dest)) ||
                         timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return Error{what + ": i/o timeout"};
  co_return std::move(std::get<0>(first));
}

asio::awaitable<Result<std::unique_ptr<Conn>>> Dialer::dialTcp(Destination dest) {
  if (!options_.detour.empty()) {
    Outbound* via = lookup_ ? lookup_(options_.detour) : nullptr;
    if (!via) co_return Error{"outbound detour not found: " + options_.detour};
    co_return co_await via->dialTcp(std::move(dest));
  }
  auto socket = co_await connectSocket(std::move(dest));
  if (!socket) co_return socket.error();
  co_return std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(*socket)));
}

Result<asio::ip::udp::socket> Dialer::openUdpSocket(asio::ip::udp family) {
  std::error_code ec;
  asio::ip::udp::socket socket(executor_);
  socket.open(family, ec);
  if (ec) return socketError("listen udp", ec);
  bool v6 = family == asio::ip::udp::v6();
  if (auto s = prepare(socket.native_handle(), v6); !s) return wrap("listen udp", s.error());
  const auto& source = v6 ? options_.inet6_bind_address : options_.inet4_bind_address;
  asio::ip::udp::endpoint local(family, 0);
  if (source) local = asio::ip::udp::endpoint(toAsio(*source), 0);
  socket.bind(local, ec);
  if (ec) return socketError("listen udp", ec);
  return socket;
}

asio::awaitable<Result<std::unique_ptr<PacketConn>>> Dialer::dialUdp(Destination dest) {
  if (!options_.detour.empty()) {
    Outbound* via = lookup_ ? lookup_(options_.detour) : nullptr;
    if (!via) co_return Error{"outbound detour not found: " + options_.detour};
    co_return co_await via->dialUdp(std::move(dest));
  }
  auto addrs = co_await resolve(dest.host);
  if (!addrs) co_return wrap("dial udp " + hostPort(dest.host, dest.port), addrs.error());
  auto family = addrs->front().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4();
  auto socket = openUdpSocket(family);
  if (!socket) co_return socket.error();
  co_return std::unique_ptr<PacketConn>(std::make_unique<UdpPacketConn>(std::move(*socket), options_.domain_strategy));
}

}  // namespace corvane::engine
