// How a query reaches a DNS server: over UDP, TCP or TLS (two-byte length
// framing on a stream), or as an HTTP/1.1 POST over TLS, through the dialer
// of the server's dial fields, so `detour` sends it through an outbound.
// Every exchange has a time limit and a connection of its own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/result.h"
#include "engine/dns/dns_message.h"
#include "engine/http/http_client.h"
#include "engine/outbound/direct/dialer.h"
#include "engine/tls/tls_client.h"

namespace corvane::engine::dns {

class DnsTransport {
 public:
  virtual ~DnsTransport() = default;
  // One query out, its response (same ID) back.
  virtual asio::awaitable<Result<Bytes>> exchange(std::span<const uint8_t> query) = 0;
};

enum class DnsNetwork { udp, tcp, tls, https };

// What tls and https need beyond the address.
struct DnsSecurity {
  std::shared_ptr<TlsClientContext> tls;
  std::string host;                  // the Host header (https)
  std::string path = "/dns-query";   // the request path (https)
  HttpHeaders headers;               // extra request headers (https)
};

std::unique_ptr<DnsTransport> makeTransport(std::shared_ptr<Dialer> dialer, Destination server,
                                            DnsNetwork network,
                                            std::chrono::milliseconds timeout,
                                            DnsSecurity security = {});

// The DNS message in the body of an HTTP response of status 200.
Result<Bytes> dnsMessageOfHttpResponse(const HttpResponse& response);

// The "nameserver" addresses of a resolv.conf text, in order.
std::vector<std::string> nameservers(std::string_view resolvConf);
// The first of them; nullopt when there is none.
std::optional<std::string> firstNameserver(std::string_view resolvConf);

}  // namespace corvane::engine::dns
