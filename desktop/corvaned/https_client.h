// A minimal HTTPS/1.1 client over a stream that someone else opens (in the
// daemon: a stream through the tunnel's proxy outbound). One GET per
// connection, no redirects followed, no compression asked for, certificates
// and host names verified; every wait ends as soon as the context is done.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"
#include "engine/engine.h"

namespace corvane {

// Opens a stream to dest; a domain name in dest is passed on unresolved.
using StreamDialer =
    std::function<Result<std::unique_ptr<engine::Stream>>(const engine::Destination& dest, Context& ctx)>;

struct HttpsURL {
  std::string host;  // domain name or IP literal (without brackets)
  uint16_t port = 443;
  std::string target;  // path and query, "/" at least
};

// Accepts only "https://host[:port][/path][?query]"; a fragment is dropped.
Result<HttpsURL> parseHttpsURL(std::string_view url);

// The answer to one request: its status and a reader for its body. Closing
// (or destroying) it drops the connection, read or not.
class HttpsResponse {
 public:
  virtual ~HttpsResponse() = default;
  virtual int status() const = 0;
  // Reads body bytes; 0 once the body has ended.
  virtual Result<size_t> readBody(std::span<std::byte> buf, Context& ctx) = 0;
};

class HttpsClient {
 public:
  // handshakeTimeout bounds the TLS handshake on top of the request's context.
  explicit HttpsClient(StreamDialer dial,
                       std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(4));

  // Sends one GET for url on a fresh connection and reads the answer's head.
  // A 3xx answer is returned as it is.
  Result<std::unique_ptr<HttpsResponse>> get(std::string_view url, Context& ctx) const;

 private:
  StreamDialer dial_;
  std::chrono::nanoseconds handshakeTimeout_;
};

// Reads the trust store now rather than at the first request, so that the
// first probe after start-up does not wait for some 150 certificates to be
// parsed. Fails as that first request would.
Status loadTrustStore();

// Makes every client trust only the certificate authorities in caFile instead
// of the system's store; an empty path restores the system's store. For tests,
// which bring their own authority.
void setTrustStoreForTesting(std::string caFile);

}  // namespace corvane
