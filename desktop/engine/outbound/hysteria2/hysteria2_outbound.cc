/*
 * Builds the hysteria2 outbound from its options and keeps one authenticated QUIC link to the
 * server, shared by every TCP stream and UDP session. create checks the settings and builds the
 * QUIC client config and port set. dialTcp and dialUdp race openTcp or openUdp against a
 * dialLimit_ timer. Both go through awaitLink, which returns the live link, starts connect() when
 * no attempt is under way, or waits on the shared Attempt timer until the running attempt ends and
 * then looks again. link_ and attempt_ are the state all dials share.
 */
#include "engine/outbound/hysteria2/hysteria2_outbound.h"

#include <openssl/rand.h>

#include <algorithm>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/outbound/hysteria2/hysteria2_conn.h"
#include "engine/outbound/hysteria2/hysteria2_packet_conn.h"
#include "engine/outbound/hysteria2/hysteria2_wire.h"
#include "engine/outbound/hysteria2/salamander.h"

namespace corvane::engine {
namespace {

using hysteria2::Link;

// How long a dial may wait for the connection when connect_timeout is unset.
constexpr std::chrono::seconds kDefaultDialLimit{15};
// Hops closer together than this would churn paths for nothing.
constexpr std::chrono::seconds kMinHopInterval{5};

// Ends a connection attempt on every path out of it, so waiting dials retry.
// A coroutine frame may outlive the outbound when the loop is torn down, so
// the guard holds the attempt state weakly.
class AttemptGuard {
 public:
  // Marking the attempt before connect() first suspends means any awaitLink that runs meanwhile
  // sees it and waits instead of dialing a second connection.
  explicit AttemptGuard(const std::shared_ptr<Hysteria2::Attempt>& attempt) : attempt_(attempt) {
    attempt->connecting = true;
  }
  // Cancelling `ended` completes every pending wait on it with operation_aborted, and each waiter
  // then rechecks link_. The timer's expiry stays at max, so cancel is the only thing that wakes
  // them. If the outbound is already gone, there is nothing to wake.
  ~AttemptGuard() {
    if (auto attempt = attempt_.lock()) {
      attempt->connecting = false;
      attempt->ended.cancel();
    }
  }
  AttemptGuard(const AttemptGuard&) = delete;
  AttemptGuard& operator=(const AttemptGuard&) = delete;

 private:
  std::weak_ptr<Hysteria2::Attempt> attempt_;
};

// Returns a value in [low, high) from 32 random bits taken modulo the width. For example, low 64
// and high 512 gives r % 448 + 64, which is 64..511. high must exceed low.
size_t randomBelow(size_t low, size_t high) {
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return low + r % (high - low);
}

// The port generator owns its own copy of the port set and a separate mt19937_64 seeded by the
// caller, so hop draws leave the outbound's rng_ untouched. The hop coroutine is detached, so
// nothing awaits it or sees it end.
void startHopping(std::shared_ptr<Link> link, std::chrono::nanoseconds interval,
                  hysteria2::PortSet ports, uint64_t seed) {
  auto executor = link->executor();
  std::function<uint16_t()> next = [ports = std::move(ports), rng = std::mt19937_64(seed)]() mutable {
    return ports.pick(rng);
  };
  asio::co_spawn(
      executor, [link = std::move(link), interval, next]() { return link->hop(interval, next); },
      asio::detached);
}

}  // namespace

Result<std::unique_ptr<Outbound>> Hysteria2::create(const OutboundOptions& o,
                                                    const OutboundEnv& env) {
  // The settings variant must hold Hysteria2Outbound for this type; anything else is reported with
  // the tag and type.
  const auto* h = std::get_if<Hysteria2Outbound>(&o.settings);
  if (!h) return Error{"outbound " + o.tag + ": settings do not match type " + o.type};
  // Fails when no ranges are given and the port is 0, or when every range is unusable.
  auto ports = hysteria2::PortSet::create(h->server_ports, h->server_port);
  if (!ports) return wrap("outbound " + o.tag, ports.error());
  quic::ClientConfig config;
  // Without an explicit TLS server name, the server host is sent as SNI.
  config.serverName = h->tls.server_name.empty() ? h->server : h->tls.server_name;
  if (!h->tls.alpn.empty()) config.alpn = h->tls.alpn;
  config.insecure = h->tls.insecure;
  config.trustPem = certificatePem(h->tls);
  config.sendRateBytesPerSec = hysteria2::mbpsToBytes(h->up_mbps);
  if (h->obfs.type == "salamander")
    config.transform = std::make_shared<hysteria2::Salamander>(h->obfs.password);
  // A mark of 0 or an empty interface name means the environment's default applies.
  config.routingMark = h->dial.routing_mark != 0 ? h->dial.routing_mark : env.dialDefaults.defaultMark;
  config.bindInterface =
      !h->dial.bind_interface.empty() ? h->dial.bind_interface : env.dialDefaults.defaultInterface;
  config.reuseAddress = h->dial.reuse_addr;
  // Each tuple pairs an optional bind address with its option name (used in the error) and the
  // config field it fills. An unset address is skipped, and unparsable text fails create.
  for (const auto& [source, field, into] :
       {std::tuple{&h->dial.inet4_bind_address, "inet4_bind_address", &config.source4},
        std::tuple{&h->dial.inet6_bind_address, "inet6_bind_address", &config.source6}}) {
    if (!*source) continue;
    std::error_code ec;
    *into = asio::ip::make_address((*source)->text, ec);
    if (ec) return Error{"outbound " + o.tag + ": " + field + ": " + (*source)->text + ": " + ec.message()};
  }
  // A connect_timeout of zero or less falls back to 15 s. This one limit bounds the whole dial and
  // also sets the TCP answer deadline.
  auto limit = h->dial.connect_timeout.count() > 0 ? h->dial.connect_timeout
                                                   : std::chrono::nanoseconds(kDefaultDialLimit);
  // The constructor is private, so the object is built with new here rather than make_unique.
  return std::unique_ptr<Outbound>(
      new Hysteria2(o.tag, *h, env.executor,
                    Dialer(env.executor, h->dial, env.dialDefaults, env.lookup), std::move(*ports),
                    std::move(config), limit));
}

// The hop interval is clamped up to 5 s, so a configured 1 s becomes 5 s. attempt_ is created on
// the same executor so its timer waits run there.
Hysteria2::Hysteria2(std::string tag, const Hysteria2Outbound& o, asio::any_io_executor executor,
                     Dialer dialer, hysteria2::PortSet ports, quic::ClientConfig config,
                     std::chrono::nanoseconds dialLimit)
    : tag_(std::move(tag)),
      executor_(std::move(executor)),
      dialer_(std::move(dialer)),
      server_(o.server),
      ports_(std::move(ports)),
      hopInterval_(std::max<std::chrono::nanoseconds>(o.hop_interval, kMinHopInterval)),
      password_(o.password),
      upRate_(hysteria2::mbpsToBytes(o.up_mbps)),
      downRate_(hysteria2::mbpsToBytes(o.down_mbps)),
      networks_(o.network),
      config_(std::move(config)),
      dialLimit_(dialLimit),
      rng_(std::random_device{}()),
      attempt_(std::make_shared<Attempt>(executor_)) {}

// Closes the live link so its QUIC connection ends with the outbound.
Hysteria2::~Hysteria2() {
  if (link_) link_->close();
}

// An empty network list allows both TCP and UDP.
bool Hysteria2::allows(Network n) const {
  return networks_.empty() || std::find(networks_.begin(), networks_.end(), n) != networks_.end();
}

// Only the first resolved address is used, with a port drawn from the set. The new link is
// returned, not stored; awaitLink installs it.
asio::awaitable<Result<std::shared_ptr<Link>>> Hysteria2::connect() {
  auto addrs = co_await dialer_.resolve(server_);
  if (!addrs) co_return wrap("hysteria2: resolve " + server_, addrs.error());
  if (addrs->empty()) co_return Error{"hysteria2: resolve " + server_ + ": no address"};
  asio::ip::udp::endpoint endpoint(addrs->front(), ports_.pick(rng_));
  std::string where = hysteria2::formatAddress({endpoint.address().to_string(), endpoint.port()});
  auto connected = co_await quic::connect(executor_, endpoint, config_);
  if (!connected) co_return wrap("hysteria2: connect to " + where, connected.error());
  std::shared_ptr<quic::Connection> connection = std::move(*connected);
  auto auth = co_await hysteria2::authenticate(*connection, where, password_, upRate_, downRate_);
  if (!auth) co_return auth.error();
  auto link = std::make_shared<Link>(executor_, std::move(connection), *auth, endpoint.address());
  link->start();
  // Draws each link's hop seed from rng_, so successive links hop through different sequences.
  if (ports_.hops()) startHopping(link, hopInterval_, ports_, rng_());
  co_return link;
}

asio::awaitable<Result<std::shared_ptr<Link>>> Hysteria2::awaitLink() {
  for (;;) {
    // A link that has closed counts as none, so this dial replaces it.
    if (link_ && !link_->closed()) co_return link_;
    if (!attempt_->connecting) {
      // The guard is destroyed only when the coroutine returns, after link_ is set, so woken
      // waiters find the new link. On failure they wake, see no attempt under way, and one of them
      // dials anew.
      AttemptGuard guard(attempt_);
      auto made = co_await connect();
      if (!made) co_return made.error();
      // Closes the previous link before the outbound drops its reference to it.
      if (link_) link_->close();
      link_ = std::move(*made);
      co_return link_;
    }
    std::error_code ec;
    // A local copy keeps the Attempt and its timer alive across the wait, even if attempt_ is
    // released meanwhile.
    auto attempt = attempt_;
    // The error is ignored because operation_aborted is the normal wake-up.
    co_await attempt->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // When the caller cancels, for example when the dial timer wins the race in dialTcp, the
    // aborted wait would otherwise loop back and dial again. This check ends it with an error
    // instead.
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return Error{"hysteria2: dial cancelled"};
  }
}

// The request, with 64..511 bytes of random padding, is built once and reused on a retry. A
// failure on a link that turned out to be closed earns one retry on a fresh link. A failure on a
// live link, or on the second pass, is returned, so the loop runs at most twice.
asio::awaitable<Result<std::unique_ptr<Conn>>> Hysteria2::openTcp(Destination dest) {
  auto request = hysteria2::tcpRequest(dest, randomBelow(64, 512));
  if (!request) co_return request.error();
  // The deadline is measured from the start of openTcp, so time spent connecting counts against
  // the server's answer.
  const auto answerBy = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(dialLimit_);
  // A connection that ended unnoticed fails its first stream; the retry gets a new one.
  for (int attempt = 0;; attempt++) {
    auto link = co_await awaitLink();
    if (!link) co_return link.error();
    auto stream = co_await (*link)->connection().openStream();
    if (stream) {
      if (auto s = co_await (*stream)->writeAll(*request); s) {
        co_return std::unique_ptr<Conn>(std::make_unique<hysteria2::TcpConn>(
            std::move(*stream), (*link)->sharedConnection(), std::move(dest), answerBy));
      } else if (!(*link)->closed() || attempt > 0) {
        co_return s.error();
      }
    } else if (!(*link)->closed() || attempt > 0) {
      co_return stream.error();
    }
  }
}

// The server's auth reply must allow UDP. A null inbox from openSession is reported as too many
// sessions, and the UdpConn holds the link for its lifetime.
asio::awaitable<Result<std::unique_ptr<PacketConn>>> Hysteria2::openUdp() {
  auto link = co_await awaitLink();
  if (!link) co_return link.error();
  if (!(*link)->auth().udp) co_return Error{"hysteria2: the server does not relay UDP"};
  auto inbox = (*link)->openSession();
  if (!inbox) co_return Error{"hysteria2: too many UDP sessions"};
  co_return std::unique_ptr<PacketConn>(
      std::make_unique<hysteria2::UdpConn>(std::move(*link), std::move(inbox)));
}

// With awaitable operator ||, whichever branch finishes first cancels the other. Index 1 means the
// timer fired after dialLimit_ before openTcp finished.
asio::awaitable<Result<std::unique_ptr<Conn>>> Hysteria2::dialTcp(Destination dest) {
  if (!allows(Network::tcp)) co_return Error{"hysteria2: tcp is not enabled on outbound " + tag_};
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(executor_, dialLimit_);
  auto first = co_await (openTcp(dest) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return Error{"hysteria2: dial through " + server_ + " timed out"};
  co_return std::move(std::get<0>(first));
}

// The destination is unused here because each UDP packet names its own destination in writePacket.
asio::awaitable<Result<std::unique_ptr<PacketConn>>> Hysteria2::dialUdp(Destination) {
  if (!allows(Network::udp)) co_return Error{"hysteria2: udp is not enabled on outbound " + tag_};
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(executor_, dialLimit_);
  auto first = co_await (openUdp() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return Error{"hysteria2: dial through " + server_ + " timed out"};
  co_return std::move(std::get<0>(first));
}

}  // namespace corvane::engine
