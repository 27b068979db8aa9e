// The engine's own HTTP/1.1 client for its requests through an outbound: the
// urltest probes and rule-set downloads. One request per connection
// ("Connection: close"); https runs over the engine's TLS layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/result.h"
#include "engine/outbound/outbound.h"
#include "engine/tls/tls_client.h"

namespace corvane::engine {

struct HttpUrl {
  bool tls = false;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string target;  // path and query, at least "/"
};

// Accepts http:// and https:// URLs; the fragment is dropped.
Result<HttpUrl> parseHttpUrl(std::string_view url);

// The Host header's value: the port only when it is not the scheme's.
std::string hostHeader(const HttpUrl& url);

// A connection to the URL's server through out, with TLS when the URL is
// https (tls is then required).
asio::awaitable<Result<std::unique_ptr<Conn>>> openHttpConn(Outbound& out, const HttpUrl& url,
                                                            std::shared_ptr<TlsClientContext> tls);

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string reason;  // the status line's text after the code
  HttpHeaderList headers;
  std::string body;
  // The first header of that name (compared without case), "" when absent.
  std::string header(std::string_view name) const;
};

// GET url through out. The body is read by Content-Length, chunked, or to the
// end of the stream, and refused when it grows past maxBody. Cancellation
// arrives through the awaiting coroutine, as for any outbound operation.
asio::awaitable<Result<HttpResponse>> httpGet(Outbound& out, const HttpUrl& url,
                                              std::shared_ptr<TlsClientContext> tls,
                                              const HttpHeaderList& extraHeaders, size_t maxBody);

// The URL a redirect's Location names, resolved against the request's URL.
Result<HttpUrl> resolveLocation(const HttpUrl& base, std::string_view location);

// Makes the TLS context for an https URL's server.
using TlsForUrl = std::function<Result<std::shared_ptr<TlsClientContext>>(const HttpUrl&)>;

// httpGet that follows up to maxRedirects redirects (301, 302, 303, 307,
// 308), sending the same extra headers to each hop.
asio::awaitable<Result<HttpResponse>> httpGetFollowing(Outbound& out, HttpUrl url,
                                                       const TlsForUrl& tlsFor,
                                                       const HttpHeaderList& extraHeaders,
                                                       size_t maxBody, int maxRedirects = 10);

// The status line and header fields of a response head (without its blank line).
Result<HttpResponse> parseResponseHead(std::string_view head);

// Reads one response head from conn; what arrived after it stays in rest.
asio::awaitable<Result<HttpResponse>> readResponseHead(Conn& conn, std::string& rest);

// Reads one whole response from conn: the head, then the body by
// Content-Length, chunked, or to the end of the stream, refused past maxBody.
asio::awaitable<Result<HttpResponse>> readResponse(Conn& conn, size_t maxBody);

}  // namespace corvane::engine
