/*
 * Opens the transport chosen by the options variant over an already connected Conn. ws and
 * httpupgrade do an HTTP/1.1 upgrade and wrap the stream. http and grpc open one HTTP/2 stream
 * through H2Conn with an idle health check. When an upgrade fails, or for a type with no branch,
 * the inner Conn is closed before the error is returned.
 */
#include "engine/transport/transport.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <asio/this_coro.hpp>

#include "engine/transport/h2_conn.h"
#include "engine/transport/http_upgrade.h"
#include "engine/transport/ws_conn.h"

namespace corvane::engine::transport {
namespace {

// 16 random bytes base64-encode to 24 characters; the 25th byte of out holds the terminator
// EVP_EncodeBlock writes.
std::string randomWsKey() {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  unsigned char out[25];
  int n = EVP_EncodeBlock(out, raw, sizeof raw);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// n must be above zero; the only caller passes the size of a non-empty host list.
size_t randomIndex(size_t n) {
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return r % n;
}

// The waits for an answer to a health-check PING when the document gives
// none: the format's default for http, gRPC's own for grpc.
constexpr std::chrono::seconds kHttpPingTimeout{15};
constexpr std::chrono::seconds kGrpcPingTimeout{20};

H2KeepAlive keepAlive(std::chrono::nanoseconds idle, std::chrono::nanoseconds ping,
                      std::chrono::nanoseconds fallback) {
  // A ping timeout of zero or less takes the fallback, so idle 30s with no ping timeout gives an
  // http check that waits 15s.
  return H2KeepAlive{idle, ping.count() > 0 ? ping : fallback};
}

}  // namespace

std::vector<std::string> defaultAlpn(const TransportOptions& options) {
  // The upgrade transports speak HTTP/1.1; every other type, an unknown one included, gets h2.
  if (options.type == "ws" || options.type == "httpupgrade") return {"http/1.1"};
  return {"h2"};
}

asio::awaitable<Result<std::unique_ptr<Conn>>> open(const TransportOptions& options,
                                                    std::unique_ptr<Conn> conn,
                                                    const std::string& host, bool tls) {
  auto executor = co_await asio::this_coro::executor;
  if (const auto* ws = std::get_if<WsTransport>(&options.settings)) {
    UpgradeRequest request{host, ws->path, ws->headers, randomWsKey()};
    auto early = co_await upgrade(*conn, request);
    if (!early) {
      conn->close();
      co_return early.error();
    }
    co_return std::unique_ptr<Conn>(
        std::make_unique<WsConn>(executor, std::move(conn), std::move(*early)));
  }
  if (const auto* hu = std::get_if<HttpUpgradeTransport>(&options.settings)) {
    // httpupgrade passes no key, so upgrade sends no WebSocket headers and skips the accept check.
    UpgradeRequest request{hu->host.empty() ? host : hu->host, hu->path, hu->headers, {}};
    auto early = co_await upgrade(*conn, request);
    if (!early) {
      conn->close();
      co_return early.error();
    }
    co_return std::unique_ptr<Conn>(
        std::make_unique<PrefixedConn>(std::move(conn), std::move(*early)));
  }
  if (const auto* h = std::get_if<HttpTransport>(&options.settings)) {
    // The method defaults to PUT and the path to "/". With several hosts configured, each open
    // picks one at random as the authority.
    H2Request request{h->method.empty() ? "PUT" : h->method, "https",
                      h->host.empty() ? host : h->host[randomIndex(h->host.size())],
                      h->path.empty() ? "/" : h->path, h->headers, false};
    if (request.path.front() != '/') request.path.insert(request.path.begin(), '/');
    co_return co_await H2Conn::open(std::move(conn), std::move(request),
                                    keepAlive(h->idle_timeout, h->ping_timeout, kHttpPingTimeout));
  }
  if (const auto* g = std::get_if<GrpcTransport>(&options.settings)) {
    // The gRPC path is "/<service_name>/Tun", and the scheme follows whether TLS is in use,
    // whereas http always says https.
    H2Request request{"POST", tls ? "https" : "http", host, "/" + g->service_name + "/Tun", {},
                      true};
    co_return co_await H2Conn::open(std::move(conn), std::move(request),
                                    keepAlive(g->idle_timeout, g->ping_timeout, kGrpcPingTimeout));
  }
  conn->close();
  co_return Error{"transport type " + options.type + " is not built"};
}

}  // namespace corvane::engine::transport
