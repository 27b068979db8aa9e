/*
 * Turns a Destination into a connected TCP socket or a bound UDP socket with the dial fields
 * applied. A dial goes either to a detour outbound found through lookup_, or through resolve.
 * resolve asks the DNS module, its own lookup against the resolv.conf nameservers, or the system
 * resolver; it then drops duplicate addresses and orders them by strategy. connectAddresses races
 * the two address families over a shared Race, with each attempt opened by connectOne and set up
 * by prepare. openUdpSocket uses the same prepare step, and dialUdp gives the socket a resolve
 * callback that keeps a copy of this dialer alive.
 */
#include "engine/outbound/direct/dialer.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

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

#include "engine/dns/dns_message.h"
#include "engine/dns/dns_transport.h"
#include "engine/outbound/direct/tcp_conn.h"
#include "engine/outbound/direct/udp_packet_conn.h"
#include "engine/outbound/socket_errors.h"
#include "engine/tun/netlink_linux.h"

namespace corvane::engine {
namespace {

using asio::ip::tcp;

// Only the first 4 bytes are read for v4; every other family is read as 16 bytes of IPv6.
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

// A stream socket of the destination's family: MPTCP when asked and the
// kernel has it (it falls back to TCP by itself when the server lacks it),
// else plain TCP.
std::error_code openStream(tcp::socket& socket, const tcp& protocol, bool multipath) {
  std::error_code ec;
  if (multipath) {
    // SOCK_CLOEXEC keeps the descriptor out of child processes; a kernel without MPTCP makes this
    // call fail and sets errno.
    int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
    if (fd >= 0) {
      socket.assign(protocol, fd, ec);
      // On a failed assign the socket does not own fd, so it is closed here rather than leaked.
      if (ec) ::close(fd);
      return ec;
    }
    // These three errno values are taken to mean no MPTCP support and fall through to plain TCP;
    // any other failure is reported and not retried.
    if (errno != EPROTONOSUPPORT && errno != EINVAL && errno != ENOPROTOOPT)
      return {errno, std::system_category()};
  }
  socket.open(protocol, ec);
  return ec;
}

// Allowed: datagrams larger than the path MTU leave in fragments (DF clear).
// Refused: DF set, and a datagram too large for the path fails to send.
Status setFragmentation(int fd, bool v6, bool allowed) {
  // v6 picks the IPv6 level, option and constants, else IPv4; allowed picks DONT (DF clear) over
  // DO (DF set). Example: v4 with allowed=false gives IP_PMTUDISC_DO at IPPROTO_IP.
  int mode = v6 ? (allowed ? IPV6_PMTUDISC_DONT : IPV6_PMTUDISC_DO)
                : (allowed ? IP_PMTUDISC_DONT : IP_PMTUDISC_DO);
  int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  int option = v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER;
  if (::setsockopt(fd, level, option, &mode, sizeof mode) < 0)
    return errnoError("set udp fragmentation", errno);
  return {};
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
      // stable_partition keeps the resolver's order inside each family: [v6a, v4a, v6b, v4b]
      // becomes [v4a, v4b, v6a, v6b].
      std::stable_partition(addrs.begin(), addrs.end(), isV4);
      break;
    case DomainStrategy::prefer_ipv6:
      std::stable_partition(addrs.begin(), addrs.end(), [&](auto& a) { return !isV4(a); });
      break;
    case DomainStrategy::ipv4_only:
      // Filtering can leave the list empty; resolve turns that into a "no suitable address" error.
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

// A routing_mark of 0 counts as unset, so the route default applies; 0 from both means prepare
// sets no SO_MARK.
uint32_t Dialer::mark() const {
  return options_.routing_mark ? options_.routing_mark : defaults_.defaultMark;
}

// Precedence is the dial's bind_interface, then auto detection, then route default_interface; an
// empty result means no binding.
Result<std::string> Dialer::interfaceFor(bool v6) const {
  if (!options_.bind_interface.empty()) return options_.bind_interface;
  if (defaults_.autoDetectInterface) {
    // Read at dial time so the binding follows the network as it changes.
    auto nl = RouteNetlink::open();
    if (!nl) return nl.error();
    // The default route is looked up per family, so v4 and v6 dials can bind to different devices.
    auto index = nl->defaultRouteInterface(v6 ? AF_INET6 : AF_INET);
    if (!index) return wrap("auto detect interface", index.error());
    // Zeroed and IF_NAMESIZE long, so the name if_indextoname writes always ends with a
    // terminator.
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(static_cast<unsigned>(*index), name))
      return errnoError("auto detect interface", errno);
    return std::string(name);
  }
  return defaults_.defaultInterface;
}

// Steps run in order and stop at the first failure; the caller drops the half-configured socket
// along with the error.
Status Dialer::prepare(int fd, bool v6) const {
  if (uint32_t m = mark()) {
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m) < 0)
      return errnoError("set routing mark", errno);
  }
  auto device = interfaceFor(v6);
  if (!device) return device.error();
  if (!device->empty()) {
    // The length is passed without the terminator; an empty name skips binding altogether.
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

// True whenever sockets of this dialer carry a mark or an interface binding that system resolver
// queries would lack; autoDetectInterface counts even before the interface is known.
bool Dialer::looksUpItself() const {
  return mark() != 0 || !options_.bind_interface.empty() || !defaults_.defaultInterface.empty() ||
         defaults_.autoDetectInterface;
}

// The dial-level domain_resolver wins over the route default; only an as_is strategy on it is
// replaced, so an explicit resolver strategy is kept.
std::optional<DomainResolver> Dialer::resolver() const {
  auto via = options_.domain_resolver ? options_.domain_resolver : defaults_.names.defaultResolver;
  // The deprecated dial field still picks the family when the resolver does not.
  if (via && via->strategy == DomainStrategy::as_is) via->strategy = options_.domain_strategy;
  return via;
}

asio::awaitable<Result<std::vector<asio::ip::address>>> Dialer::resolve(std::string host) {
  std::error_code ec;
  // A literal IP skips lookup, deduplication and strategy filtering, so even under ipv6_only a v4
  // literal comes back unchanged.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<asio::ip::address>{literal};

  // Placeholder only; each branch below overwrites it.
  Result<std::vector<asio::ip::address>> found = Error{""};
  const NameResolution& names = defaults_.names;
  auto via = resolver();
  // The DNS module answers only when it exists and either a resolver is named or its rules should
  // decide; otherwise a mark or binding sends the query to this dialer's own lookup, and without
  // one the system resolver is used.
  if (names.dns && (via || names.byRules)) {
    found = co_await names.dns(host, names.outbound, std::move(via));
  } else if (looksUpItself()) {
    found = co_await lookupByDns(host);
  } else {
    found = co_await lookupBySystem(host);
  }
  if (!found) co_return found.error();
  std::vector<asio::ip::address> addrs;
  for (const auto& a : *found) {
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  }
  // The dial's strategy is applied after every lookup path, including answers from the DNS module.
  addrs = byStrategy(std::move(addrs), options_.domain_strategy);
  if (addrs.empty()) co_return Error{"lookup " + host + ": no suitable address"};
  co_return addrs;
}

asio::awaitable<Result<std::vector<asio::ip::address>>> Dialer::lookupBySystem(const std::string& host) {
  std::error_code ec;
  tcp::resolver resolver(executor_);
  // The empty service asks for the host only; the endpoints carry port 0 and only their addresses
  // are kept.
  auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return socketError("lookup " + host, ec);
  std::vector<asio::ip::address> addrs;
  // Kept in the resolver's order with duplicates; resolve removes them.
  for (const auto& entry : results) addrs.push_back(entry.endpoint().address());
  co_return addrs;
}

std::shared_ptr<Dialer> Dialer::nameserverDialer(bool loopback) const {
  DialOptions options = options_;
  // The detour is cleared so queries leave from this host's own sockets and cannot loop back
  // through another outbound.
  options.detour.clear();
  DialDefaults defaults = defaults_;
  // names is reset so the nameserver dialer carries no DNS module or resolver; mark, source
  // addresses and reuse stay as in this dialer.
  defaults.names = {};
  // A socket bound to an outside interface cannot reach a resolver on loopback.
  if (loopback) {
    options.bind_interface.clear();
    defaults.defaultInterface.clear();
    defaults.autoDetectInterface = false;
  }
  // A null lookup_ is never consulted, since the detour was cleared above.
  return std::make_shared<Dialer>(executor_, std::move(options), std::move(defaults), nullptr);
}

namespace {

// Handed to makeTransport for every nameserver tried, so a lookup that walks several servers can
// take a multiple of it.
constexpr auto kNameserverTimeout = std::chrono::seconds(2);

// The response code of one query and, only when it is 0, the addresses of the asked type.
struct Answer {
  uint8_t rcode = 0;
  std::vector<asio::ip::address> addrs;
};

asio::awaitable<Result<Answer>> ask(dns::DnsTransport& transport, const std::string& host,
                                    uint16_t type) {
  // Two random bytes become the query id; if RAND_bytes fails the query is not sent at all rather
  // than sent with a guessable id.
  uint16_t id = 0;
  // Unpredictable, so an off-path sender cannot slip in an answer.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    co_return Error{"dns: no random query id"};
  }
  auto query = dns::buildQuery(id, host, type);
  if (!query) co_return query.error();
  auto response = co_await transport.exchange(*query);
  if (!response) co_return response.error();
  Answer answer{dns::rcodeOf(*response), {}};
  // A non-zero rcode returns with no addresses and leaves the decision to askServer.
  if (answer.rcode != 0) co_return answer;
  auto records = dns::answerData(*response, type);
  if (!records) co_return records.error();
  for (const auto& data : *records) {
    // A record whose length does not match its type is skipped without an error.
    if (type == dns::kTypeA && data.size() == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy_n(data.begin(), 4, b.begin());
      answer.addrs.push_back(asio::ip::address_v4(b));
    } else if (type == dns::kTypeAAAA && data.size() == 16) {
      asio::ip::address_v6::bytes_type b;
      std::copy_n(data.begin(), 16, b.begin());
      answer.addrs.push_back(asio::ip::address_v6(b));
    }
  }
  co_return answer;
}

// The record types to ask for, the preferred family first.
std::vector<uint16_t> typesFor(DomainStrategy strategy) {
  switch (strategy) {
    case DomainStrategy::ipv4_only:
      return {dns::kTypeA};
    case DomainStrategy::ipv6_only:
      return {dns::kTypeAAAA};
    case DomainStrategy::prefer_ipv6:
      return {dns::kTypeAAAA, dns::kTypeA};
    // Covers as_is and prefer_ipv4: A first, then AAAA.
    default:
      return {dns::kTypeA, dns::kTypeAAAA};
  }
}

// What one nameserver says of a host name.
struct Lookup {
  // Set on rcode 3 (no such name); it ends the search across nameservers.
  bool noSuchHost = false;
  std::vector<asio::ip::address> addrs;
};

// Asks for each type in turn. One family's answer is enough; a server that
// answers none gives way to the next.
asio::awaitable<Result<Lookup>> askServer(dns::DnsTransport& transport, const std::string& server,
                                          const std::string& host, std::vector<uint16_t> types) {
  Lookup found;
  std::optional<Error> failure;
  for (uint16_t type : types) {
    auto answer = co_await ask(transport, host, type);
    // Checked after each query, so a cancelled caller stops here instead of asking for the next
    // type.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      co_return socketError("lookup " + host, asio::error::operation_aborted);
    }
    if (!answer) {
      failure = answer.error();
    } else if (answer->rcode == 3) {
      found.noSuchHost = true;
      co_return found;
    } else if (answer->rcode != 0) {
      failure = Error{server + " answered with rcode " + std::to_string(answer->rcode)};
    } else {
      found.addrs.insert(found.addrs.end(), answer->addrs.begin(), answer->addrs.end());
    }
  }
  // Example: A times out and AAAA gives ::1, so the result is [::1] with the error dropped; when
  // both fail, the last failure is returned. Two empty rcode-0 answers return no addresses and no
  // error.
  if (found.addrs.empty() && failure) co_return *failure;
  co_return found;
}

std::vector<std::string> nameserversIn(const std::string& path) {
  // A file that cannot be opened gives empty text, which is handed on as is.
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return dns::nameservers(text.str());
}

}  // namespace

// The system resolver's queries would leave without this dialer's mark and
// interface binding, and a kill switch drops them; so the nameservers of the
// resolver configuration are asked from sockets of this dialer, in turn.
asio::awaitable<Result<std::vector<asio::ip::address>>> Dialer::lookupByDns(const std::string& host) {
  std::string what = "lookup " + host;
  // The file is read on every lookup, so a change to it applies to the next dial.
  auto servers = nameserversIn(defaults_.resolvConfPath);
  if (servers.empty()) co_return Error{what + ": no nameserver in " + defaults_.resolvConfPath};

  Error failure{what + ": no usable nameserver"};
  for (const auto& server : servers) {
    std::error_code ec;
    auto address = asio::ip::make_address(server, ec);
    // Entries that are not IP literals are skipped.
    if (ec) continue;
    // A loopback nameserver gets a dialer with no interface binding; each server is asked on port
    // 53 over UDP.
    auto transport = dns::makeTransport(nameserverDialer(address.is_loopback()), {server, 53},
                                        dns::DnsNetwork::udp, kNameserverTimeout);
    auto found = co_await askServer(*transport, server, host, typesFor(options_.domain_strategy));
    // Checked after each server, so a cancelled dial does not go on through the rest of the list.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      co_return socketError(what, asio::error::operation_aborted);
    }
    if (!found) {
      // A failing server is remembered and the next one tried; only the last failure is returned.
      failure = wrap(what, found.error());
      continue;
    }
    // A no-such-name answer from any server ends the search without asking the rest.
    if (found->noSuchHost) co_return Error{what + ": no such host"};
    // An empty list counts as success here; resolve turns it into "no suitable address".
    co_return std::move(found->addrs);
  }
  co_return failure;
}

asio::awaitable<Result<tcp::socket>> Dialer::connectOne(asio::ip::address addr, uint16_t port,
                                                        const std::string& what) {
  tcp::endpoint remote(addr, port);
  std::error_code ec;
  tcp::socket socket(executor_);
  ec = openStream(socket, remote.protocol(), options_.tcp_multi_path);
  if (ec) co_return socketError(what, ec);
  // prepare runs before bind and connect so the mark and device binding apply from the first
  // packet.
  if (auto s = prepare(socket.native_handle(), addr.is_v6()); !s) co_return wrap(what, s.error());
  if (options_.tcp_fast_open) {
    // connect returns at once and the SYN leaves with the first write,
    // carrying it when the server gave a cookie before; a failed connection
    // shows on that write. A kernel without client Fast Open connects as usual.
    int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on);
  }
  // The source address is chosen by the destination's family; port 0 lets the kernel pick the
  // port.
  const auto& source = addr.is_v4() ? options_.inet4_bind_address : options_.inet6_bind_address;
  if (source) {
    socket.bind(tcp::endpoint(toAsio(*source), 0), ec);
    if (ec) co_return socketError(what + ": bind " + source->text, ec);
  }
  co_await socket.async_connect(remote, asio::redirect_error(asio::use_awaitable, ec));
  // A cancelled attempt is reported under what; other failures name the exact address that was
  // tried.
  if (ec == asio::error::operation_aborted) co_return socketError(what, ec);
  if (ec) co_return socketError("dial tcp " + hostPort(addr.to_string(), port), ec);
  // Relayed bytes go on as they come: the client's own small writes must not
  // wait for acknowledgements here.
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

namespace {

// The state two families' turns share while they race.
struct Race {
  explicit Race(const asio::any_io_executor& ex) : wake(ex) {}
  // Set by the first turn to connect; a later success finds it set and its socket is dropped.
  std::optional<tcp::socket> winner;
  // Overwritten by each failed attempt of either turn, so it holds the latest error.
  std::optional<Error> failure;  // the last attempt's error
  // Turns launched and not yet finished; the main loop keeps waiting while this is above zero.
  int running = 0;
  asio::steady_timer wake;  // cancelled whenever a turn ends
  // One signal per launched turn; stopAll emits on each to cancel turns still connecting.
  std::vector<std::unique_ptr<asio::cancellation_signal>> stops;
};

}  // namespace

asio::awaitable<Result<tcp::socket>> Dialer::connectAddresses(std::vector<asio::ip::address> addrs,
                                                              uint16_t port, std::string what,
                                                              std::chrono::nanoseconds fallbackDelay) {
  if (addrs.empty()) co_return Error{what + ": no address"};
  std::vector<asio::ip::address> turns[2];
  // Split by the first address's family: [v6a, v4a, v6b] gives turns[0] = [v6a, v6b] and turns[1]
  // = [v4a].
  for (const auto& a : addrs) turns[a.is_v6() == addrs.front().is_v6() ? 0 : 1].push_back(a);

  // Shared ownership because detached turns can still be running after this coroutine returns.
  auto race = std::make_shared<Race>(executor_);
  // Arguments are taken by value, not captured, so the coroutine frame holds its own copies after
  // launch's scope ends.
  auto turn = [](Dialer* self, std::shared_ptr<Race> race, std::vector<asio::ip::address> list,
                 uint16_t port, std::string what) -> asio::awaitable<void> {
    for (const auto& addr : list) {
      // Stops before the next address once the other family has won.
      if (race->winner) break;
      auto s = co_await self->connectOne(addr, port, what);
      if (s) {
        if (!race->winner) race->winner.emplace(std::move(*s));
        break;
      }
      race->failure = s.error();
      auto cs = co_await asio::this_coro::cancellation_state;
      // A cancel from stopAll ends the turn without trying further addresses.
      if (cs.cancelled() != asio::cancellation_type::none) break;
    }
    // Each way out of the loop decrements running and wakes the main loop, cancels included.
    --race->running;
    race->wake.cancel();
  };
  auto launch = [&](int i) {
    auto stop = std::make_unique<asio::cancellation_signal>();
    ++race->running;
    // Detached: a turn reports only through race, and its cancellation slot is tied to the signal
    // kept in stops.
    asio::co_spawn(executor_, turn(this, race, std::move(turns[i]), port, what),
                   asio::bind_cancellation_slot(stop->slot(), asio::detached));
    race->stops.push_back(std::move(stop));
  };
  auto stopAll = [&] {
    for (auto& stop : race->stops) stop->emit(asio::cancellation_type::terminal);
  };

  // Example: a dest fallbackDelay of 50ms beats a configured 250ms; with both 0 the delay is
  // 300ms.
  auto delay = fallbackDelay.count() > 0           ? fallbackDelay
               : options_.fallback_delay.count() > 0 ? options_.fallback_delay
                                                     : std::chrono::nanoseconds(std::chrono::milliseconds(300));
  launch(0);
  // With no second family the fallback counts as started, so the loop only waits for turn 0.
  bool fallbackStarted = turns[1].empty();
  while (!race->winner && (race->running > 0 || !fallbackStarted)) {
    // The first turn ended without a winner before the delay: the other family starts at once.
    if (!fallbackStarted && race->running == 0) {
      launch(1);
      fallbackStarted = true;
      continue;
    }
    if (fallbackStarted) {
      // With both turns launched the timer is only a wake-up; it waits until a turn ends and
      // cancels it.
      race->wake.expires_at(asio::steady_timer::time_point::max());
    } else {
      race->wake.expires_after(delay);
    }
    std::error_code ec;
    // ec is operation_aborted when a turn ended and clear when the delay ran out.
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    // When this coroutine is cancelled, as by connectSocket's timer, both turns are stopped before
    // returning.
    if (cs.cancelled() != asio::cancellation_type::none) {
      stopAll();
      co_return socketError(what, asio::error::operation_aborted);
    }
    if (!ec && !fallbackStarted) {  // the delay passed with the first turn still connecting
      launch(1);
      fallbackStarted = true;
    }
  }
  // Cancels a losing turn that is still connecting.
  stopAll();
  if (race->winner) co_return std::move(*race->winner);
  // The no-address error is only a default; a failed turn always sets failure.
  co_return race->failure ? *race->failure : Error{what + ": no address"};
}

asio::awaitable<Result<tcp::socket>> Dialer::connectAll(Destination dest) {
  std::string what = "dial tcp " + hostPort(dest.host, dest.port);
  // Resolution errors are wrapped with what; dest.fallbackDelay overrides the configured delay.
  auto addrs = co_await resolve(dest.host);
  if (!addrs) co_return wrap(what, addrs.error());
  co_return co_await connectAddresses(std::move(*addrs), dest.port, what, dest.fallbackDelay);
}

asio::awaitable<Result<tcp::socket>> Dialer::connectSocket(Destination dest) {
  // A zero or negative connect_timeout means no time limit.
  if (options_.connect_timeout.count() <= 0) co_return co_await connectAll(std::move(dest));

  using namespace asio::experimental::awaitable_operators;
  std::string what = "dial tcp " + hostPort(dest.host, dest.port);
  asio::steady_timer timer(executor_, options_.connect_timeout);
  // The || operator cancels the side that loses, so a timeout cancels resolution or the connection
  // race, and a finished connect cancels the timer.
  auto first = co_await (connectAll(std::move(dest)) ||
                         timer.async_wait(asio::use_awaitable));
  // Index 1 means the timer finished first.
  if (first.index() == 1) co_return Error{what + ": i/o timeout"};
  co_return std::move(std::get<0>(first));
}

asio::awaitable<Result<Destination>> Dialer::forDetour(Destination dest) {
  std::error_code ec;
  asio::ip::make_address(dest.host, ec);
  // The host goes on unresolved when it is already a literal, when names are not to be resolved
  // before the detour, or when there is no DNS module or resolver.
  if (!ec || !defaults_.names.beforeDetour || !defaults_.names.dns || !resolver()) co_return dest;
  auto addrs = co_await resolve(dest.host);
  if (!addrs) co_return addrs.error();
  // Only the first address in strategy order reaches the detour; the others are dropped.
  dest.host = addrs->front().to_string();
  co_return dest;
}

asio::awaitable<Result<std::unique_ptr<Conn>>> Dialer::dialTcp(Destination dest) {
  if (!options_.detour.empty()) {
    // The detour is looked up at dial time; a null lookup_ counts the same as a missing tag.
    Outbound* via = lookup_ ? lookup_(options_.detour) : nullptr;
    if (!via) co_return Error{"outbound detour not found: " + options_.detour};
    auto to = co_await forDetour(std::move(dest));
    if (!to) co_return wrap("dial tcp", to.error());
    co_return co_await via->dialTcp(std::move(*to));
  }
  auto socket = co_await connectSocket(std::move(dest));
  if (!socket) co_return socket.error();
  // The explicit upcast gives co_return the exact Result type.
  co_return std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(*socket)));
}

Result<asio::ip::udp::socket> Dialer::openUdpSocket(asio::ip::udp family) {
  std::error_code ec;
  asio::ip::udp::socket socket(executor_);
  socket.open(family, ec);
  if (ec) return socketError("listen udp", ec);
  // Only the two families from asio::ip::udp are expected; anything not v6 is set up as v4.
  bool v6 = family == asio::ip::udp::v6();
  if (auto s = prepare(socket.native_handle(), v6); !s) return wrap("listen udp", s.error());
  // When udp_fragment is unset, the kernel's default for path MTU discovery is left alone.
  if (options_.udp_fragment) {
    if (auto s = setFragmentation(socket.native_handle(), v6, *options_.udp_fragment); !s)
      return wrap("listen udp", s.error());
  }
  // The source address is chosen by the socket's family; without one the socket binds the wildcard
  // with port 0, an ephemeral port.
  const auto& source = v6 ? options_.inet6_bind_address : options_.inet4_bind_address;
  asio::ip::udp::endpoint local(family, 0);
  if (source) local = asio::ip::udp::endpoint(toAsio(*source), 0);
  // Bound even without a source, so the local endpoint, and with it the family that UdpPacketConn
  // reads, is fixed before the first send.
  socket.bind(local, ec);
  if (ec) return socketError("listen udp", ec);
  return socket;
}

asio::awaitable<Result<std::unique_ptr<PacketConn>>> Dialer::dialUdp(Destination dest) {
  if (!options_.detour.empty()) {
    Outbound* via = lookup_ ? lookup_(options_.detour) : nullptr;
    if (!via) co_return Error{"outbound detour not found: " + options_.detour};
    auto to = co_await forDetour(std::move(dest));
    if (!to) co_return wrap("dial udp", to.error());
    co_return co_await via->dialUdp(std::move(*to));
  }
  auto addrs = co_await resolve(dest.host);
  if (!addrs) co_return wrap("dial udp " + hostPort(dest.host, dest.port), addrs.error());
  // The socket's family follows the first resolved address, so with prefer_ipv6 a v6 socket is
  // opened and later v4 targets go out as v4-mapped addresses.
  auto family = addrs->front().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4();
  auto socket = openUdpSocket(family);
  if (!socket) co_return socket.error();
  if (dest.udpConnect) {
    std::error_code ec;
    // With udpConnect the socket is connected to the first address, so sends go only there and the
    // kernel drops datagrams from other peers.
    socket->connect({addrs->front(), dest.port}, ec);
    if (ec) co_return socketError("dial udp " + hostPort(dest.host, dest.port), ec);
  }
  // The packet conn's resolve callback holds a copy of this dialer, so per-packet lookups still
  // work after this dialer is gone.
  auto self = std::make_shared<Dialer>(*this);
  auto resolve = [self](std::string host) { return self->resolve(std::move(host)); };
  co_return std::unique_ptr<PacketConn>(
      std::make_unique<UdpPacketConn>(std::move(*socket), resolve, dest.udpConnect));
}

}  // namespace corvane::engine
