#include "engine/transport/transport.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <asio/this_coro.hpp>

#include "engine/transport/http_upgrade.h"
#include "engine/transport/ws_conn.h"

namespace corvane::engine::transport {
namespace {

std::string randomWsKey() {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  unsigned char out[25];
  int n = EVP_EncodeBlock(out, raw, sizeof raw);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

}  // namespace

std::vector<std::string> defaultAlpn(const TransportOptions& options) {
  if (options.type == "ws" || options.type == "httpupgrade") return {"http/1.1"};
  return {};
}

asio::awaitable<Result<std::unique_ptr<Conn>>> open(const TransportOptions& options,
                                                    std::unique_ptr<Conn> conn,
                                                    const std::string& host, bool) {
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
    UpgradeRequest request{hu->host.empty() ? host : hu->host, hu->path, hu->headers, {}};
    auto early = co_await upgrade(*conn, request);
    if (!early) {
      conn->close();
      co_return early.error();
    }
    co_return std::unique_ptr<Conn>(
        std::make_unique<PrefixedConn>(std::move(conn), std::move(*early)));
  }
  conn->close();
  co_return Error{"transport type " + options.type + " is not built"};
}

}  // namespace corvane::engine::transport
