// The engine's DNS client: answers the queries that `hijack-dns` takes from
// the TUN device, looks names up for `resolve` rules, and names the servers
// of outbounds and DNS servers. The DNS rules pick a server (or refuse), the
// strategy leaves out the family it excludes, queries carry the client subnet
// the document asks for, and answers are cached by name, type and subnet for
// their TTL.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "engine/dns/dns_message.h"
#include "engine/dns/dns_transport.h"
#include "engine/options/options.h"
#include "engine/router/reject_limit.h"
#include "engine/router/rule_match.h"

namespace corvane::engine::dns {

using Clock = std::chrono::steady_clock;

struct DnsClientEnv {
  asio::any_io_executor executor;    // the instance's loop
  DialDefaults dialDefaults;         // route-wide socket defaults
  OutboundLookup lookup;             // outbounds by tag, for detours
  std::string defaultOutbound;       // where legacy servers without detour send queries
  std::string resolvConf;            // the system resolver configuration, for "local"
  ClashMode clashMode;  // for clash_mode rules
  std::shared_ptr<const RuleSetStore> ruleSets;  // live route.rule_set, for rule_set references
  std::optional<DomainResolver> defaultResolver;  // route.default_domain_resolver, for server names
};

class DnsClient {
 public:
  // Servers by tag (untagged ones by their index as text) with their transports.
  DnsClient(DnsOptions options, std::map<std::string, std::unique_ptr<DnsTransport>> transports,
            ClashMode clashMode,
            std::function<Clock::time_point()> now = Clock::now,
            std::shared_ptr<const RuleSetStore> ruleSets = nullptr);

  // Builds the transports of options.servers; without servers, one "local".
  static Result<std::shared_ptr<DnsClient>> create(const std::optional<DnsOptions>& options,
                                                   const DnsClientEnv& env);

  // The response to one query from the device; empty when it is to be dropped.
  asio::awaitable<Bytes> answer(std::span<const uint8_t> query, ConnectionInfo c);

  // The addresses of domain through the action's server (empty: the final
  // one), the preferred family first; a `resolve` route action asks this.
  asio::awaitable<Result<std::vector<asio::ip::address>>> lookup(const std::string& domain,
                                                                 const ResolveAction& action);

  // The addresses of a dialer's host name: through resolver's server when
  // one is given, else as the DNS rules (their `outbound` field matching
  // outbound) and final say, for the A and the AAAA question each. A
  // `reject` rule refuses its family; the lookup fails when both are.
  asio::awaitable<Result<std::vector<asio::ip::address>>> lookupServerName(
      std::string host, std::string outbound, std::optional<DomainResolver> resolver);

 private:
  struct Cached {
    std::string key;
    Bytes response;
    Clock::time_point stored;
    uint32_t ttl = 0;
  };
  // The response of server to query, from the cache when it holds one.
  asio::awaitable<Bytes> exchange(std::span<const uint8_t> query, const Question& q,
                                  const std::string& server, bool disableCache,
                                  std::optional<uint32_t> rewriteTtl,
                                  const std::optional<AddressPrefix>& clientSubnet);
  // The addresses of domain, its A question through forA's server and its
  // AAAA question through forAaaa's (null: not asked), in the order their
  // strategies ask for.
  asio::awaitable<Result<std::vector<asio::ip::address>>> lookupFamilies(
      const std::string& domain, const ResolveAction* forA, const ResolveAction* forAaaa);
  // The first rule that routes or refuses c; null when none does (final).
  const DnsRule* decide(const ConnectionInfo& c);
  const DnsServer* serverConfig(const std::string& tag) const;
  // The client subnet a query to server carries when its rule names none.
  const std::optional<AddressPrefix>& defaultSubnet(const std::string& server) const;
  const Cached* lookupCache(const std::string& key, Clock::time_point now);
  void store(const std::string& key, const Bytes& response, Clock::time_point now);

  DnsOptions options_;
  std::map<std::string, std::unique_ptr<DnsTransport>> transports_;
  std::string final_;
  RuleMatcher matcher_;
  std::function<Clock::time_point()> now_;
  size_t capacity_;
  std::list<Cached> lru_;  // most recent first
  std::unordered_map<std::string, std::list<Cached>::iterator> cache_;
  RejectLimit rejects_;
};

// lookupServerName of the client while it lives; a DnsLookup for dialers
// that the client may outlive or that are built before it.
asio::awaitable<Result<std::vector<asio::ip::address>>> lookupServerNameOf(
    std::weak_ptr<DnsClient> client, std::string host, std::string outbound,
    std::optional<DomainResolver> resolver);

}  // namespace corvane::engine::dns
