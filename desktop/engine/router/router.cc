/*
 * Decides and carries out the route of each TUN connection. decide walks the rules in order. It
 * runs the caller's sniff step for sniff actions and merges route-options as it goes, until a
 * route, reject or hijack-dns rule ends the walk; otherwise the final outbound is used. serveTcp
 * and openUdp build a ConnectionInfo, take the verdict, and then refuse, hand off to DNS, or dial
 * the outbound at dialDestination. Before relaying, they wrap the result for hello fragmenting,
 * redirection and tracking. Bytes read while sniffing a stream are kept and written to the
 * outbound before the relay starts.
 */
#include "engine/router/router.h"

#include <algorithm>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/log/engine_log.h"
#include "engine/outbound/direct/tcp_conn.h"
#include "engine/control/rule_text.h"
#include "engine/router/dns_hijack.h"
#include "engine/router/relay.h"
#include "engine/router/sniff.h"
#include "engine/tls/hello_fragment.h"

// g++ 12 inlines asio's coroutine frame allocation (aligned_alloc) into the
// coroutines here once a verdict carries route-options, then takes the frame's
// own operator delete for a mismatch; both are asio's recycling allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane::engine {
namespace {

// Awaited operations yield a tuple whose first element is the error_code instead of throwing, so
// failures are checked inline.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

std::string describe(const stack::Endpoint& e) {
  std::string host = e.address.to_string();
  // IPv6 is bracketed to keep the port separator unambiguous: ::1 port 80 prints as [::1]:80.
  if (e.address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(e.port);
}

bool wanted(const SniffAction* action, std::string_view protocol) {
  // No action, or an action listing no sniffers, allows every sniffer; otherwise only those named,
  // so {"tls"} skips all but tls.
  if (action == nullptr || action->sniffer.empty()) return true;
  return std::find(action->sniffer.begin(), action->sniffer.end(), protocol) != action->sniffer.end();
}

// Runs the chosen sniffers over bytes; true once one has decided for good.
bool applySniffers(std::span<const uint8_t> bytes, const SniffAction* action, bool datagram,
                   ConnectionInfo& c, bool& wantMore) {
  // The first matching sniffer in list order wins; wantMore reports whether any wanted sniffer
  // asked for more bytes.
  wantMore = false;
  for (const NamedSniffer& sniffer : datagram ? datagramSniffers() : streamSniffers()) {
    if (!wanted(action, sniffer.protocol)) continue;
    Sniffed s = sniffer.sniff(bytes);
    if (s.state == Sniffed::State::matched) {
      c.protocol = s.protocol;
      c.domain = s.domain;
      return true;
    }
    if (s.state == Sniffed::State::needMore) wantMore = true;
  }
  return false;
}

std::chrono::nanoseconds sniffTimeout(const SniffAction* action, std::chrono::nanoseconds fallback) {
  // A zero or negative timeout on the action falls back to the router's setting.
  if (action != nullptr && action->timeout.count() > 0) return action->timeout;
  return fallback;
}

// Reads the client's first bytes until a sniffer decides or the time is up;
// what was read is kept in head for the outbound.
asio::awaitable<void> sniffStream(asio::ip::tcp::socket& socket, std::vector<uint8_t>& head,
                                  const SniffAction* action, std::chrono::nanoseconds timeout,
                                  ConnectionInfo& c) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(timeout);
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    bool wantMore = false;
    // Each pass reruns the sniffers over all bytes read so far and stops on a match, or once no
    // sniffer wants more. An empty head always reads first.
    if (!head.empty() && applySniffers(head, action, false, c, wantMore)) co_return;
    if (!head.empty() && !wantMore) co_return;
    // The read races the one timer set before the loop, so the timeout bounds the whole sniff
    // rather than each read; index 1 means the timer won.
    auto step = co_await (socket.async_read_some(asio::buffer(buf), kAwait) || timer.async_wait(kAwait));
    if (step.index() == 1) co_return;
    auto [ec, n] = std::get<0>(step);
    // A read error or end of stream ends sniffing with whatever head already holds.
    if (ec || n == 0) co_return;
    head.insert(head.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
  }
}

// A datagram is sniffed as it is: there is no waiting for more.
asio::awaitable<void> sniffDatagram(std::span<const uint8_t> first, const SniffAction* action,
                                    ConnectionInfo& c) {
  bool wantMore = false;
  // The result is not needed: a match has already filled c, and a datagram cannot be extended.
  applySniffers(first, action, true, c, wantMore);
  co_return;
}

// A session that route-options send elsewhere: every datagram goes to the new
// destination, and every reply reads as from the one the client addressed,
// the only peer its socket expects.
class RedirectedPacketConn final : public PacketConn {
 public:
  RedirectedPacketConn(std::unique_ptr<PacketConn> inner, Destination to, Destination addressed)
      : inner_(std::move(inner)), to_(std::move(to)), addressed_(std::move(addressed)) {}

  asio::awaitable<Result<Packet>> readPacket(std::span<std::byte> buf) override {
    auto got = co_await inner_->readPacket(buf);
    if (got) got->from = addressed_;
    co_return got;
  }
  asio::awaitable<Status> writePacket(std::span<const std::byte> data, const Destination&) override {
    co_return co_await inner_->writePacket(data, to_);
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<PacketConn> inner_;
  Destination to_;
  Destination addressed_;
};

HelloFragmentOptions helloFragment(const RouteOverrides& o) {
  HelloFragmentOptions options{o.tls_fragment, o.tls_record_fragment};
  // Only a positive delay replaces the fallbackDelay that HelloFragmentOptions starts with.
  if (o.tls_fragment_fallback_delay.count() > 0) options.fallbackDelay = o.tls_fragment_fallback_delay;
  return options;
}

}  // namespace

void mergeRouteOverrides(RouteOverrides& into, const RouteOverrides& later) {
  // A default RouteOverrides gives each field's unset value. A later field counts as set only when
  // it differs from that value, so a later value equal to the default never clears an earlier one.
  const RouteOverrides unset;
  auto take = [&](auto field) {
    if (later.*field != unset.*field) into.*field = later.*field;
  };
  take(&RouteOverrides::override_address);
  take(&RouteOverrides::override_port);
  take(&RouteOverrides::network_strategy);
  take(&RouteOverrides::network_type);
  take(&RouteOverrides::fallback_network_type);
  take(&RouteOverrides::fallback_delay);
  take(&RouteOverrides::udp_disable_domain_unmapping);
  take(&RouteOverrides::udp_connect);
  take(&RouteOverrides::udp_timeout);
  take(&RouteOverrides::tls_fragment);
  take(&RouteOverrides::tls_fragment_fallback_delay);
  take(&RouteOverrides::tls_record_fragment);
}

Router::Router(RouterSettings settings, std::function<Outbound*(std::string_view)> outbound,
               std::function<Outbound*()> finalOutbound, std::shared_ptr<dns::DnsClient> dns)
    : settings_(std::move(settings)),
      outbound_(std::move(outbound)),
      final_(std::move(finalOutbound)),
      matcher_(settings_.clashMode, settings_.ruleSets),
      dns_(std::move(dns)) {}

asio::awaitable<Router::Verdict> Router::decide(ConnectionInfo& c, const SniffStep& sniff) {
  // The legacy sniff runs once before the first rule. A sniff action then runs only if nothing has
  // sniffed yet.
  bool sniffed = false;
  RouteOverrides overrides;
  if (settings_.sniff) {
    co_await sniff(nullptr);
    sniffed = true;
  }
  for (const RouteRule& rule : settings_.rules) {
    if (!matcher_.matches(rule.rule, c)) continue;
    if (auto* route = std::get_if<RouteAction>(&rule.action)) {
      mergeRouteOverrides(overrides, route->overrides);
      // The route's own overrides merge last, so they win over earlier route-options with the same
      // field set.
      co_return Verdict{outbound_(route->outbound), false, false, false, &rule, std::move(overrides)};
    }
    if (auto* options = std::get_if<RouteOptionsAction>(&rule.action)) {
      mergeRouteOverrides(overrides, options->overrides);
      continue;
    }
    if (auto* reject = std::get_if<RejectAction>(&rule.action)) {
      // The drop method always drops; otherwise rejects_.escalate, given the current time, decides
      // whether this reject becomes a drop.
      bool drop = reject->method == RejectMethod::drop ||
                  rejects_.escalate(reject->no_drop, RejectLimit::Clock::now());
      // A reject carries no overrides, since nothing is dialed.
      co_return Verdict{nullptr, true, drop, false, &rule, {}};
    }
    // Without a DNS client, hijack-dns is passed over and the walk goes on to the next rule.
    if (std::holds_alternative<HijackDnsAction>(rule.action) && dns_) {
      co_return Verdict{nullptr, false, false, true, &rule, std::move(overrides)};
    }
    if (auto* resolve = std::get_if<ResolveAction>(&rule.action);
        resolve && dns_ && !c.domain.empty()) {
      // Later IP rules see the name's address; when it cannot be had the
      // connection goes on with the address it came with.
      auto addresses = co_await dns_->lookup(c.domain, *resolve);
      // Only the first address returned is used.
      if (addresses) c.destination.address = addresses->front();
      else logLazy(LogLevel::warn, [&] {
        return "engine: resolve " + c.domain + ": " + addresses.error().text;
      });
    }
    if (auto* action = std::get_if<SniffAction>(&rule.action); action && !sniffed) {
      co_await sniff(action);
      sniffed = true;
    }
  }
  // No rule decided: the final outbound, with whatever route-options were met. rule stays null,
  // which trackedInfo reports as final.
  co_return Verdict{final_(), false, false, false, nullptr, std::move(overrides)};
}

Destination Router::dialDestination(const ConnectionInfo& c, const RouteOverrides& o) const {
  // Host precedence from lowest to highest is the IP destination, the sniffed domain when
  // sniffOverrideDestination is on, then override_address. The port is replaced only by a nonzero
  // override_port.
  Destination d{c.destination.address.to_string(), c.destination.port, true};
  if (settings_.sniffOverrideDestination && !c.domain.empty()) d.host = c.domain;
  if (!o.override_address.empty()) d.host = o.override_address;
  if (o.override_port != 0) d.port = o.override_port;
  d.fallbackDelay = o.fallback_delay;
  d.udpConnect = o.udp_connect;
  return d;
}

control::TrackedInfo Router::trackedInfo(const ConnectionInfo& c, const Verdict& v) const {
  control::TrackedInfo info;
  info.connection = c;
  info.chains = control::outboundChain(v.outbound, outbound_);
  if (v.rule == nullptr) {
    info.rule = "final";
  } else {
    info.rule = control::describeRule(v.rule->rule);
    info.rulePayload = control::describeRulePayload(v.rule->rule);
  }
  return info;
}

asio::awaitable<void> Router::serveTcp(asio::ip::tcp::socket socket, stack::Endpoint source,
                                       stack::Endpoint destination) {
  ConnectionInfo c{settings_.inbound, Network::tcp, source, destination, "", ""};
  std::vector<uint8_t> head;
  // The sniff step reads from this socket into head; those bytes are later written to the
  // outbound, so nothing the client sent is lost.
  Verdict verdict = co_await decide(c, [&](const SniffAction* action) {
    return sniffStream(socket, head, action, sniffTimeout(action, settings_.sniffTimeout), c);
  });
  if (verdict.reject) {
    std::error_code ec;
    // The kernel has already accepted the connection: a reset is the refusal.
    if (!verdict.drop) socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
    co_return;
  }
  if (verdict.hijackDns) {
    auto executor = socket.get_executor();
    // The socket and the sniffed bytes move into a detached DNS-over-TCP coroutine on the same
    // executor; this coroutine ends at once.
    asio::co_spawn(executor, serveDnsOverTcp(std::move(socket), std::move(head), dns_, c),
                   asio::detached);
    co_return;
  }
  const RouteOverrides& o = verdict.overrides;
  bool fragment = o.tls_fragment || o.tls_record_fragment;
  if (fragment) {
    // The ClientHello is cut only when it is there whole: read on until it is,
    // unless the sniffing before has already decided what the bytes are.
    ConnectionInfo scratch = c;
    SniffAction tlsOnly{{"tls"}, {}};
    co_await sniffStream(socket, head, &tlsOnly, settings_.sniffTimeout, scratch);
  }
  TcpConn local(std::move(socket));
  Outbound* out = verdict.outbound;
  // A non-reject verdict can still carry a null outbound when the tag lookup or the final outbound
  // yields none; the client is then closed without a dial.
  if (out == nullptr) {
    local.close();
    co_return;
  }
  Destination to = dialDestination(c, o);
  auto remote = co_await out->dialTcp(to);
  if (!remote) {
    logLazy(LogLevel::error, [&] {
      return "engine: tcp " + describe(source) + " -> " + describe(destination) + " via " +
             out->tag() + ": " + remote.error().text;
    });
    // A reset tells the client at once, as a refused connect would have.
    std::error_code ec;
    local.socket().set_option(asio::socket_base::linger(true, 0), ec);
    local.close();
    co_return;
  }
  // The relay takes the sockets into the kernel only after the fragmenter has
  // written the hello: until then it hides the plain socket.
  if (fragment) *remote = fragmentClientHello(std::move(*remote), helloFragment(o));
  if (settings_.tracker) {
    *remote = settings_.tracker->track(std::move(*remote), trackedInfo(c, verdict),
                                       [&local] { local.close(); });
  }
  // Sniffed bytes go out in full before relaying; if that write fails, both ends are closed.
  if (!head.empty() && !co_await (*remote)->writeAll(std::as_bytes(std::span(head)))) {
    local.close();
    (*remote)->close();
    co_return;
  }
  co_await relay(local, **remote);
}

asio::awaitable<Result<stack::UdpRoute>> Router::openUdp(stack::Endpoint source,
                                                         stack::Endpoint destination,
                                                         std::span<const uint8_t> first) {
  ConnectionInfo c{settings_.inbound, Network::udp, source, destination, "", ""};
  Verdict verdict = co_await decide(
      c, [&](const SniffAction* action) { return sniffDatagram(first, action, c); });
  stack::UdpRoute route;
  if (verdict.reject) {
    // Drop fails the session outright; otherwise the route returned is flagged unreachable and has
    // no connection.
    if (verdict.drop) co_return Error{"rejected by rule"};
    route.unreachable = true;
    co_return route;
  }
  const RouteOverrides& o = verdict.overrides;
  // A positive udp_timeout from route-options wins; otherwise the protocol and port table applies,
  // and its nullopt leaves the inbound's default.
  if (o.udp_timeout.count() > 0) {
    route.idleTimeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(o.udp_timeout);
  } else {
    route.idleTimeout = udpTimeoutFor(c.protocol, destination.port);
  }
  if (verdict.hijackDns) {
    route.conn = std::make_unique<DnsHijackConn>(co_await asio::this_coro::executor, dns_, c);
    co_return route;
  }
  Outbound* out = verdict.outbound;
  if (out == nullptr) co_return Error{"no outbound"};
  Destination to = dialDestination(c, o);
  auto conn = co_await out->dialUdp(to);
  if (!conn) {
    logLazy(LogLevel::error, [&] {
      return "engine: udp " + describe(source) + " -> " + describe(destination) + " via " +
             out->tag() + ": " + conn.error().text;
    });
    co_return conn.error();
  }
  route.conn = std::move(*conn);
  if (!o.override_address.empty() || o.override_port != 0) {
    Destination addressed{destination.address.to_string(), destination.port};
    route.conn = std::make_unique<RedirectedPacketConn>(std::move(route.conn), to, addressed);
  }
  // Tracking wraps last, around any redirection.
  if (settings_.tracker) route.conn = settings_.tracker->track(std::move(route.conn), trackedInfo(c, verdict));
  co_return route;
}

std::optional<std::chrono::steady_clock::duration> udpTimeoutFor(const std::string& protocol,
                                                                 uint16_t port) {
  using std::chrono::seconds;
  // A sniffed protocol decides first.
  if (protocol == "dns" || protocol == "ntp" || protocol == "stun") return seconds(10);
  if (protocol == "quic" || protocol == "dtls") return seconds(30);
  // A sniffed protocol missing from the table gets nullopt even on a listed port: http on 443
  // keeps the inbound's default.
  if (!protocol.empty()) return std::nullopt;
  // Ports count only when nothing was sniffed.
  if (port == 53 || port == 123 || port == 3478) return seconds(10);
  if (port == 443) return seconds(30);
  return std::nullopt;
}

}  // namespace corvane::engine
