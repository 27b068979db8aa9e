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

namespace corvane::engine {
namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

std::string describe(const stack::Endpoint& e) {
  std::string host = e.address.to_string();
  if (e.address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(e.port);
}

bool wanted(const SniffAction* action, std::string_view protocol) {
  if (action == nullptr || action->sniffer.empty()) return true;
  return std::find(action->sniffer.begin(), action->sniffer.end(), protocol) != action->sniffer.end();
}

// Runs the chosen sniffers over bytes; true once one has decided for good.
bool applySniffers(std::span<const uint8_t> bytes, const SniffAction* action, bool datagram,
                   ConnectionInfo& c, bool& wantMore) {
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
    if (!head.empty() && applySniffers(head, action, false, c, wantMore)) co_return;
    if (!head.empty() && !wantMore) co_return;
    auto step = co_await (socket.async_read_some(asio::buffer(buf), kAwait) || timer.async_wait(kAwait));
    if (step.index() == 1) co_return;
    auto [ec, n] = std::get<0>(step);
    if (ec || n == 0) co_return;
    head.insert(head.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
  }
}

// A datagram is sniffed as it is: there is no waiting for more.
asio::awaitable<void> sniffDatagram(std::span<const uint8_t> first, const SniffAction* action,
                                    ConnectionInfo& c) {
  bool wantMore = false;
  applySniffers(first, action, true, c, wantMore);
  co_return;
}

}  // namespace

Router::Router(RouterSettings settings, std::function<Outbound*(std::string_view)> outbound,
               std::function<Outbound*()> finalOutbound, std::shared_ptr<dns::DnsClient> dns)
    : settings_(std::move(settings)),
      outbound_(std::move(outbound)),
      final_(std::move(finalOutbound)),
      matcher_(settings_.clashMode, settings_.ruleSets),
      dns_(std::move(dns)) {}

asio::awaitable<Router::Verdict> Router::decide(ConnectionInfo& c, const SniffStep& sniff) {
  bool sniffed = false;
  if (settings_.sniff) {
    co_await sniff(nullptr);
    sniffed = true;
  }
  for (const RouteRule& rule : settings_.rules) {
    if (!matcher_.matches(rule.rule, c)) continue;
    if (auto* route = std::get_if<RouteAction>(&rule.action)) {
      co_return Verdict{outbound_(route->outbound), false, false, false, &rule};
    }
    if (auto* reject = std::get_if<RejectAction>(&rule.action)) {
      bool drop = reject->method == RejectMethod::drop ||
                  rejects_.escalate(reject->no_drop, RejectLimit::Clock::now());
      co_return Verdict{nullptr, true, drop, false, &rule};
    }
    if (std::holds_alternative<HijackDnsAction>(rule.action) && dns_) {
      co_return Verdict{nullptr, false, false, true, &rule};
    }
    if (auto* resolve = std::get_if<ResolveAction>(&rule.action);
        resolve && dns_ && !c.domain.empty()) {
      // Later IP rules see the name's address; when it cannot be had the
      // connection goes on with the address it came with.
      auto addresses = co_await dns_->lookup(c.domain, *resolve);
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
  co_return Verdict{final_(), false, false, false};
}

Destination Router::dialDestination(const ConnectionInfo& c) const {
  if (settings_.sniffOverrideDestination && !c.domain.empty()) {
    return {c.domain, c.destination.port, true};
  }
  return {c.destination.address.to_string(), c.destination.port, true};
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
    asio::co_spawn(executor, serveDnsOverTcp(std::move(socket), std::move(head), dns_, c),
                   asio::detached);
    co_return;
  }
  TcpConn local(std::move(socket));
  Outbound* out = verdict.outbound;
  if (out == nullptr) {
    local.close();
    co_return;
  }
  auto remote = co_await out->dialTcp(dialDestination(c));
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
  if (settings_.tracker) {
    *remote = settings_.tracker->track(std::move(*remote), trackedInfo(c, verdict),
                                       [&local] { local.close(); });
  }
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
    if (verdict.drop) co_return Error{"rejected by rule"};
    route.unreachable = true;
    co_return route;
  }
  route.idleTimeout = udpTimeoutFor(c.protocol, destination.port);
  if (verdict.hijackDns) {
    route.conn = std::make_unique<DnsHijackConn>(co_await asio::this_coro::executor, dns_, c);
    co_return route;
  }
  Outbound* out = verdict.outbound;
  if (out == nullptr) co_return Error{"no outbound"};
  auto conn = co_await out->dialUdp(dialDestination(c));
  if (!conn) {
    logLazy(LogLevel::error, [&] {
      return "engine: udp " + describe(source) + " -> " + describe(destination) + " via " +
             out->tag() + ": " + conn.error().text;
    });
    co_return conn.error();
  }
  route.conn = std::move(*conn);
  if (settings_.tracker) route.conn = settings_.tracker->track(std::move(route.conn), trackedInfo(c, verdict));
  co_return route;
}

std::optional<std::chrono::steady_clock::duration> udpTimeoutFor(const std::string& protocol,
                                                                 uint16_t port) {
  using std::chrono::seconds;
  if (protocol == "dns" || protocol == "ntp" || protocol == "stun") return seconds(10);
  if (protocol == "quic" || protocol == "dtls") return seconds(30);
  if (!protocol.empty()) return std::nullopt;
  if (port == 53 || port == 123 || port == 3478) return seconds(10);
  if (port == 443) return seconds(30);
  return std::nullopt;
}

}  // namespace corvane::engine
