/*
 * Times one probe. It opens an HTTP connection to the URL's host through an outbound (with TLS
 * when the URL is https), sends a HEAD request and waits for the response head.
 */
#include "engine/outbound/urltest/url_probe.h"

namespace corvane::engine {
namespace {

asio::awaitable<Status> exchange(Conn& conn, const HttpUrl& url) {
  std::string request = "HEAD " + url.target + " HTTP/1.1\r\nHost: " + hostHeader(url) +
                        "\r\nUser-Agent: corvane\r\nConnection: close\r\n\r\n";
  auto bytes = std::as_bytes(std::span(request));
  if (auto s = co_await conn.writeAll(bytes); !s) co_return s;
  std::string rest;
  auto head = co_await readResponseHead(conn, rest);
  if (!head) co_return head.error();
  co_return Status{};
}

}  // namespace

asio::awaitable<Result<std::chrono::nanoseconds>> probeDelay(
    Outbound& out, const HttpUrl& url, std::shared_ptr<TlsClientContext> tls,
    const SteadyClock& clock) {
  auto start = clock();
  auto opened = co_await openHttpConn(out, url, std::move(tls));
  if (!opened) co_return opened.error();
  std::unique_ptr<Conn> stream = std::move(*opened);
  auto exchanged = co_await exchange(*stream, url);
  // The arrival time is read before close(), so teardown is not counted in the delay. The stream
  // is closed whether or not the exchange succeeded.
  auto arrived = clock();
  stream->close();
  if (!exchanged) co_return exchanged.error();
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(arrived - start);
}

}  // namespace corvane::engine
