/*
 * Builds VLESS outbound connections. create checks the settings and prepares either a
 * TlsClientContext or utls client options; only one is ever set. openStream dials TCP, may
 * fragment the ClientHello, runs one of the two TLS stacks and an optional transport under a time
 * limit, and for vision returns callbacks that detach each direction from the outer TLS. dialTcp
 * and dialUdp build the request header and wrap the stream in VlessConn or VlessPacketConn; with
 * the vision flow both go through openVision, which wraps it in VisionConn, and UDP then uses XUDP
 * framing.
 */
#include "engine/outbound/vless/vless_outbound.h"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "engine/outbound/vless/vless_conn.h"
#include "engine/outbound/vless/vless_packet_conn.h"
#include "engine/tls13/client_hello.h"
#include "engine/transport/transport.h"

namespace corvane::engine {
namespace {

// How long TLS and transport handshakes may take when connect_timeout is unset.
constexpr std::chrono::seconds kDefaultHandshakeLimit{15};

// Closes the innermost connection when the handshakes overrun their limit,
// so every layer above fails its pending operation.
class HandshakeWatchdog {
 public:
  // The state is shared with the timer handler, so the handler stays valid even after the watchdog
  // is gone.
  HandshakeWatchdog(asio::any_io_executor executor, std::chrono::nanoseconds limit, Conn* target)
      : state_(std::make_shared<State>(std::move(executor))) {
    state_->target = target;
    state_->timer.expires_after(limit);
    state_->timer.async_wait([state = state_](std::error_code ec) {
      // ec is set when the destructor cancels the timer; a null target covers a completion that
      // was already queued.
      if (ec || !state->target) return;
      state->fired = true;
      state->target->close();
    });
  }
  ~HandshakeWatchdog() {
    // Cleared before the cancel, because a handler already queued with success would otherwise
    // still close a connection that is in use.
    state_->target = nullptr;
    state_->timer.cancel();
  }
  HandshakeWatchdog(const HandshakeWatchdog&) = delete;
  HandshakeWatchdog& operator=(const HandshakeWatchdog&) = delete;

  // Lets callers tell a failure caused by the forced close apart from other handshake errors.
  bool fired() const { return state_->fired; }

 private:
  struct State {
    explicit State(asio::any_io_executor e) : timer(std::move(e)) {}
    asio::steady_timer timer;
    Conn* target = nullptr;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
};

// Our TLS 1.3 client's settings for a tls block with utls on.
Result<tls13::ClientOptions> utlsOptions(const TlsOptions& tls, const std::string& server,
                                         std::vector<std::string> defaultAlpn) {
  if (tls.disable_sni) return Error{"tls: disable_sni is not supported with utls"};
  if (!tls.max_version.empty() && tls.max_version != "1.3")
    return Error{"tls: utls speaks TLS 1.3 only, max_version is " + tls.max_version};
  tls13::ClientOptions o;
  // Without server_name, the SNI is the server address. A configured alpn list replaces the
  // transport's default.
  o.serverName = tls.server_name.empty() ? server : tls.server_name;
  o.alpn = tls.alpn.empty() ? std::move(defaultAlpn) : tls.alpn;
  // Mapped once here, so a name we lack is logged once, not per connection.
  o.fingerprint = tls13::fingerprintName(tls13::fingerprintFor(tls.utls.fingerprint));
  o.insecure = tls.insecure;
  o.trustPem = certificatePem(tls);
  return o;
}

}  // namespace

// Rejects combinations this engine does not run: the http transport without TLS, and vision
// without TLS or with any transport.
Result<std::unique_ptr<Outbound>> Vless::create(const OutboundOptions& o, const OutboundEnv& env) {
  const auto* v = std::get_if<VlessOutbound>(&o.settings);
  if (!v) return Error{"outbound " + o.tag + ": settings do not match type " + o.type};
  if (v->transport && v->transport->type == "http" && !v->tls.enabled)
    return Error{"outbound " + o.tag + ": the http transport runs only over tls here"};
  if (!v->flow.empty() && (!v->tls.enabled || v->transport))
    return Error{"outbound " + o.tag + ": the vision flow runs only over tls on raw TCP"};
  std::shared_ptr<TlsClientContext> tls;
  std::optional<tls13::ClientOptions> utls;
  std::vector<std::string> alpn;
  // The transport's default ALPN applies to whichever TLS stack is chosen next; utls takes
  // precedence over the regular stack.
  if (v->transport) alpn = transport::defaultAlpn(*v->transport);
  if (v->tls.enabled && v->tls.utls.enabled) {
    auto made = utlsOptions(v->tls, v->server, std::move(alpn));
    if (!made) return wrap("outbound " + o.tag, made.error());
    utls = std::move(*made);
  } else if (v->tls.enabled) {
    auto made = TlsClientContext::create(v->tls, v->server, std::move(alpn));
    if (!made) return wrap("outbound " + o.tag, made.error());
    tls = std::move(*made);
  }
  return std::unique_ptr<Outbound>(new Vless(o.tag, *v,
                                             Dialer(env.executor, v->dial, env.dialDefaults, env.lookup),
                                             std::move(tls), std::move(utls)));
}

// handshakeLimit_ is connect_timeout when positive, otherwise 15 seconds.
Vless::Vless(std::string tag, const VlessOutbound& o, Dialer dialer,
             std::shared_ptr<TlsClientContext> tls, std::optional<tls13::ClientOptions> utls)
    : tag_(std::move(tag)),
      dialer_(std::move(dialer)),
      server_(o.server),
      serverPort_(o.server_port),
      id_(o.uuid_bytes),
      vision_(o.flow == vless::kVisionFlow),
      networks_(o.network),
      packetEncoding_(o.packet_encoding),
      transport_(o.transport),
      tls_(std::move(tls)),
      utls_(std::move(utls)),
      handshakeLimit_(o.dial.connect_timeout.count() > 0 ? o.dial.connect_timeout
                                                          : kDefaultHandshakeLimit) {
  // Reality is only applied through the utls stack; with the regular TLS stack it is ignored.
  if (utls_ && o.tls.reality.enabled)
    reality_ = tls13::RealityOptions{o.tls.reality.public_key_bytes, o.tls.reality.short_id_bytes};
  if (o.tls.enabled && (o.tls.fragment || o.tls.record_fragment))
    fragment_ = HelloFragmentOptions{o.tls.fragment, o.tls.record_fragment,
                                     o.tls.fragment_fallback_delay};
}

tls13::ClientOptions Vless::browserTls() const {
  // A copy per connection, so the hooks installed below never touch the shared options.
  tls13::ClientOptions options = *utls_;
  // Each connection seals its own hello under its own key.
  if (reality_) options.hooks = tls13::realityHooks(*reality_);
  return options;
}

bool Vless::allows(Network n) const {
  // An empty network list allows every network.
  return networks_.empty() || std::find(networks_.begin(), networks_.end(), n) != networks_.end();
}

// direct is non-null only for the vision flow and receives the detach callbacks.
asio::awaitable<Result<std::unique_ptr<Conn>>> Vless::openStream(vless::DirectCopy* direct) {
  auto executor = co_await asio::this_coro::executor;
  // A named argument: g++ 12 destroys a temporary passed to a coroutine twice.
  Destination server{server_, serverPort_};
  auto dialed = co_await dialer_.dialTcp(server);
  if (!dialed) co_return dialed.error();
  std::unique_ptr<Conn> conn = std::move(*dialed);
  bool secure = tls_ || utls_;
  // With neither TLS nor a transport there is no handshake to time, so the raw TCP conn returns at
  // once.
  if (!secure && !transport_) co_return conn;
  // Wrapped before TLS so the ClientHello written by the handshake passes through the fragmenter.
  if (fragment_) conn = fragmentClientHello(std::move(conn), *fragment_);

  // Armed for the TLS and transport handshakes together; leaving openStream destroys it and
  // disarms the timer.
  HandshakeWatchdog watchdog(executor, handshakeLimit_, conn.get());
  auto timedOut = [&](const Error& e) -> Error {
    return watchdog.fired() ? Error{"vless: handshake with " + server_ + " timed out"} : e;
  };
  std::string host = server_;
  // host becomes the TLS server name so the transport uses the same name as the handshake.
  if (utls_) {
    host = utls_->serverName;
    auto secured = co_await tls13::handshake(std::move(conn), browserTls());
    if (!secured) co_return timedOut(secured.error());
    // The callbacks keep a raw pointer; it stays valid because conn takes ownership next and ends
    // up inside the same VisionConn that holds the callbacks.
    if (direct) {
      tls13::Tls13Conn* tls = secured->get();
      tls->readOneRecordAtATime(true);
      *direct = vless::DirectCopy{[tls] { tls->detachWrite(); }, [tls] { tls->detachRead(); }};
    }
    conn = std::move(*secured);
  } else if (tls_) {
    if (!tls_->serverName().empty()) host = tls_->serverName();
    auto secured = co_await TlsConn::handshake(tls_, std::move(conn));
    if (!secured) co_return timedOut(secured.error());
    if (direct) {
      // The server leaves TLS only where inner TLS 1.3 records start, and only
      // over TLS 1.3 itself.
      TlsConn* tls = secured->get();
      // Direct copy needs TLS 1.3 negotiated on the outer connection; an older version fails the
      // dial.
      if (tls->version() != TLS1_3_VERSION)
        co_return Error{"vless: the vision flow needs TLS 1.3, " + server_ + " chose an older version"};
      tls->enableDirectCopy();
      *direct = vless::DirectCopy{[tls] { tls->detachWrite(); }, [tls] { tls->detachRead(); }};
    }
    conn = std::move(*secured);
  }
  if (transport_) {
    // secure tells the transport whether it runs over TLS.
    auto opened = co_await transport::open(*transport_, std::move(conn), host, secure);
    if (!opened) co_return timedOut(opened.error());
    conn = std::move(*opened);
  }
  co_return conn;
}

asio::awaitable<Result<std::unique_ptr<Conn>>> Vless::openVision(vless::Command command,
                                                                 Destination dest) {
  // The header is built before dialing, so a destination it rejects fails without any connection.
  auto header = vless::requestHeader(id_, command, dest, vless::kVisionFlow);
  if (!header) co_return header.error();
  vless::DirectCopy direct;
  auto conn = co_await openStream(&direct);
  if (!conn) co_return conn.error();
  auto executor = co_await asio::this_coro::executor;
  co_return std::unique_ptr<Conn>(std::make_unique<vless::VisionConn>(
      executor, std::move(*conn), std::move(direct), id_, std::move(*header)));
}

asio::awaitable<Result<std::unique_ptr<Conn>>> Vless::dialTcp(Destination dest) {
  if (!allows(Network::tcp)) co_return Error{"vless: tcp is not enabled on outbound " + tag_};
  if (vision_) co_return co_await openVision(vless::Command::tcp, std::move(dest));
  auto header = vless::requestHeader(id_, vless::Command::tcp, dest);
  if (!header) co_return header.error();
  // No direct pointer: plain VLESS never leaves the outer TLS.
  auto conn = co_await openStream();
  if (!conn) co_return conn.error();
  auto executor = co_await asio::this_coro::executor;
  co_return std::unique_ptr<Conn>(
      std::make_unique<vless::VlessConn>(executor, std::move(*conn), std::move(*header)));
}

asio::awaitable<Result<std::unique_ptr<PacketConn>>> Vless::dialUdp(Destination dest) {
  if (!allows(Network::udp)) co_return Error{"vless: udp is not enabled on outbound " + tag_};
  if (vision_) {
    // Vision carries UDP only as XUDP. QUIC is refused so that browsers fall
    // back to TCP, where vision hides the inner TLS.
    if (dest.port == 443) co_return Error{"vless: the vision flow does not carry UDP to port 443"};
    // The mux command with XUDP framing; the packet conn gets an empty header because VisionConn
    // already sends it.
    auto conn = co_await openVision(vless::Command::mux, dest);
    if (!conn) co_return conn.error();
    auto executor = co_await asio::this_coro::executor;
    co_return std::unique_ptr<PacketConn>(std::make_unique<vless::VlessPacketConn>(
        executor, std::move(*conn), std::vector<std::byte>{}, vless::Framing::xudp,
        std::move(dest)));
  }
  vless::Framing framing = vless::Framing::plain;
  Result<std::vector<std::byte>> header = std::vector<std::byte>{};
  std::error_code ec;
  // The comma expression parses dest.host only to learn whether it is an IP literal.
  bool ipDest = (asio::ip::make_address(dest.host, ec), !ec);
  if (packetEncoding_ == PacketEncoding::xudp) {
    framing = vless::Framing::xudp;
    header = vless::requestHeader(id_, vless::Command::mux, dest);
  } else if (packetEncoding_ == PacketEncoding::packetaddr && ipDest) {
    framing = vless::Framing::packetaddr;
    header = vless::requestHeader(id_, vless::Command::udp,
                                  Destination{std::string(vless::kPacketAddrHost), 0});
  } else {
    header = vless::requestHeader(id_, vless::Command::udp, dest);
  }
  if (!header) co_return header.error();
  auto conn = co_await openStream();
  if (!conn) co_return conn.error();
  auto executor = co_await asio::this_coro::executor;
  co_return std::unique_ptr<PacketConn>(std::make_unique<vless::VlessPacketConn>(
      executor, std::move(*conn), std::move(*header), framing, std::move(dest)));
}

}  // namespace corvane::engine
