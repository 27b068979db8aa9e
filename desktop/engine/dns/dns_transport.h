// How a query reaches a DNS server: over UDP or TCP (two-byte length
// framing), through the dialer of the server's dial fields, so `detour`
// sends it through an outbound. Every exchange has a time limit.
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
#include "engine/outbound/direct/dialer.h"

namespace corvane::engine::dns {

class DnsTransport {
 public:
  virtual ~DnsTransport() = default;
  // One query out, its response (same ID) back.
  virtual asio::awaitable<Result<Bytes>> exchange(std::span<const uint8_t> query) = 0;
};

enum class DnsNetwork { udp, tcp };

std::unique_ptr<DnsTransport> makeTransport(std::shared_ptr<Dialer> dialer, Destination server,
                                            DnsNetwork network,
                                            std::chrono::milliseconds timeout);

// The "nameserver" addresses of a resolv.conf text, in order.
std::vector<std::string> nameservers(std::string_view resolvConf);
// The first of them; nullopt when there is none.
std::optional<std::string> firstNameserver(std::string_view resolvConf);

}  // namespace corvane::engine::dns
