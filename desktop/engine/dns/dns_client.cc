/*
 * Routes DNS queries to configured servers and caches their answers. create builds one transport
 * per server, keyed by tag or by index as text. Each transport's dialer resolves host names by
 * calling back into this client through a shared weak pointer, which is filled in once the client
 * exists. answer parses a device query; the first matching route or reject rule picks the server
 * or refuses, and the strategy may drop a family. The query then gets its client subnet and goes
 * to exchange, which serves from or fills an LRU cache. lookup and lookupServerName build their
 * own A and AAAA queries and send them through that same exchange.
 */
#include "engine/dns/dns_client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "engine/log/engine_log.h"

namespace corvane::engine::dns {
namespace {

using namespace std::chrono_literals;

// The constructor takes the larger of this and the configured capacity, so a configured value
// below 1024 still gives 1024 entries.
constexpr size_t kDefaultCacheCapacity = 1024;
constexpr auto kExchangeTimeout = 5s;

// An untagged server at index 2 gets the tag "2". create, the constructor and serverConfig all
// name servers this way, so their tags agree.
std::string serverTag(const DnsServer& s, size_t index) {
  return s.tag.empty() ? std::to_string(index) : s.tag;
}

// The dialer and address of one server; an error for kinds not built here.
// A host name in the server's address is named through self's servers when
// the server or the route names a resolver.
Result<std::unique_ptr<DnsTransport>> transportFor(
    const DnsServer& s, const std::string& tag, const DnsClientEnv& env,
    const std::shared_ptr<std::weak_ptr<DnsClient>>& self) {
  DialOptions dial;
  Destination to;
  DnsNetwork network = DnsNetwork::udp;
  DnsSecurity security;
  // The local kind asks port 53 of the first nameserver in the system resolver configuration, and
  // fails when there is none.
  if (const auto* local = std::get_if<LocalDnsServer>(&s.settings)) {
    auto nameserver = firstNameserver(env.resolvConf);
    if (!nameserver) return Error{"dns: local: no nameserver in the system resolver configuration"};
    dial = local->dial;
    to = {*nameserver, 53};
  } else if (const auto* plain = std::get_if<PlainDnsServer>(&s.settings)) {
    dial = plain->dial;
    to = {plain->server, plain->server_port};
    // Plain settings use TCP only for the type "tcp"; any other type gets UDP.
    network = s.type == "tcp" ? DnsNetwork::tcp : DnsNetwork::udp;
  } else if (const auto* tls = std::get_if<TlsDnsServer>(&s.settings); tls && s.type == "tls") {
    dial = tls->dial;
    to = {tls->server, tls->server_port};
    network = DnsNetwork::tls;
    auto context = TlsClientContext::create(tls->tls, tls->server);
    if (!context) return wrap("dns: " + s.type, context.error());
    security.tls = std::move(*context);
  } else if (const auto* https = std::get_if<HttpsDnsServer>(&s.settings);
             https && s.type == "https") {
    dial = https->dial;
    to = {https->server, https->server_port};
    network = DnsNetwork::https;
    // HTTP/1.1 is what this client speaks, so that is all it offers.
    auto context = TlsClientContext::create(https->tls, https->server, {"http/1.1"});
    if (!context) return wrap("dns: " + s.type, context.error());
    security.tls = std::move(*context);
    // The Host value brackets an IPv6 literal and adds the port only when it is not 443. For
    // example, server "2001:db8::1" on port 8443 gives "[2001:db8::1]:8443".
    std::string host = https->tls.server_name.empty() ? https->server : https->tls.server_name;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    if (https->server_port != 443) host += ":" + std::to_string(https->server_port);
    security.host = std::move(host);
    security.path = https->path.empty() ? "/dns-query" : https->path;
    security.headers = https->headers;
  } else {
    return Error{"dns: server type " + s.type + " is not built"};
  }
  // A legacy remote server without detour speaks through the default outbound.
  if (s.legacy && dial.detour.empty() && !std::holds_alternative<LocalDnsServer>(s.settings))
    dial.detour = env.defaultOutbound;
  DialDefaults defaults = env.dialDefaults;
  // The callback goes through self, a weak pointer. A dialer therefore does not keep the client
  // alive, and it can be built before the client exists.
  defaults.names.dns = [self](std::string host, std::string outbound,
                              std::optional<DomainResolver> resolver) {
    return lookupServerNameOf(*self, std::move(host), std::move(outbound), std::move(resolver));
  };
  // The route's default names every server's host but its own.
  defaults.names.defaultResolver =
      env.defaultResolver && env.defaultResolver->server != tag ? env.defaultResolver : std::nullopt;
  defaults.names.outbound.clear();
  defaults.names.byRules = false;
  defaults.names.beforeDetour = true;
  auto dialer = std::make_shared<Dialer>(env.executor, dial, std::move(defaults), env.lookup);
  return makeTransport(std::move(dialer), std::move(to), network, kExchangeTimeout,
                       std::move(security));
}

// The rule's own strategy wins unless it is as_is. Then comes a legacy server's strategy, then the
// global one. For example, a rule with as_is and a legacy server with ipv4_only gives ipv4_only.
DomainStrategy effectiveStrategy(DomainStrategy action, const DnsServer* server,
                                 DomainStrategy global) {
  if (action != DomainStrategy::as_is) return action;
  if (server && server->legacy && server->strategy != DomainStrategy::as_is) return server->strategy;
  return global;
}

}  // namespace

DnsClient::DnsClient(DnsOptions options,
                     std::map<std::string, std::unique_ptr<DnsTransport>> transports,
                     ClashMode clashMode,
                     std::function<Clock::time_point()> now,
                     std::shared_ptr<const RuleSetStore> ruleSets)
    : options_(std::move(options)),
      transports_(std::move(transports)),
      matcher_(std::move(clashMode), std::move(ruleSets)),
      now_(std::move(now)),
      capacity_(std::max<size_t>(options_.cache_capacity, kDefaultCacheCapacity)) {
  // With no final set, the first server is final; for an untagged first server that is "0".
  final_ = options_.final;
  if (final_.empty() && !options_.servers.empty()) final_ = serverTag(options_.servers[0], 0);
}

Result<std::shared_ptr<DnsClient>> DnsClient::create(const std::optional<DnsOptions>& options,
                                                     const DnsClientEnv& env) {
  DnsOptions opts = options.value_or(DnsOptions{});
  if (opts.servers.empty()) {
    DnsServer local;
    local.type = "local";
    local.tag = "local";
    local.settings = LocalDnsServer{};
    opts.servers.push_back(local);
  }
  std::map<std::string, std::unique_ptr<DnsTransport>> transports;
  // self stays empty until the client is built below. A name lookup attempted before then fails as
  // if the client were closed.
  auto self = std::make_shared<std::weak_ptr<DnsClient>>();
  for (size_t i = 0; i < opts.servers.size(); ++i) {
    std::string tag = serverTag(opts.servers[i], i);
    auto t = transportFor(opts.servers[i], tag, env, self);
    // The first server whose transport fails aborts the whole creation.
    if (!t) return t.error();
    transports.emplace(std::move(tag), std::move(*t));
  }
  auto client = std::make_shared<DnsClient>(std::move(opts), std::move(transports), env.clashMode,
                                            Clock::now, env.ruleSets);
  *self = client;
  return client;
}

// Rules whose action is neither route nor reject are skipped and never end the scan.
const DnsRule* DnsClient::decide(const ConnectionInfo& c) {
  for (const DnsRule& rule : options_.rules) {
    if (!std::holds_alternative<DnsRouteAction>(rule.action) &&
        !std::holds_alternative<DnsRejectAction>(rule.action))
      continue;
    if (matcher_.matches(rule.rule, c)) return &rule;
  }
  return nullptr;
}

// This is a linear scan that recomputes each tag, returning null for an unknown tag.
const DnsServer* DnsClient::serverConfig(const std::string& tag) const {
  for (size_t i = 0; i < options_.servers.size(); ++i)
    if (serverTag(options_.servers[i], i) == tag) return &options_.servers[i];
  return nullptr;
}

// A server's own subnet overrides the global one.
const std::optional<AddressPrefix>& DnsClient::defaultSubnet(const std::string& server) const {
  const DnsServer* config = serverConfig(server);
  if (config && config->client_subnet) return config->client_subnet;
  return options_.client_subnet;
}

asio::awaitable<Bytes> DnsClient::answer(std::span<const uint8_t> query, ConnectionInfo c) {
  auto q = parseQuery(query);
  // An unparsable query gets empty bytes, which the caller drops.
  if (!q) co_return Bytes{};
  c.domain = q->name;
  c.queryType = q->type;

  std::string server = final_;
  DnsRouteAction route;
  if (const DnsRule* rule = decide(c)) {
    if (const auto* reject = std::get_if<DnsRejectAction>(&rule->action)) {
      // The drop method always drops. Otherwise the query is dropped when rejects_.escalate
      // returns true for no_drop and the current time, and answered REFUSED when it returns false.
      if (reject->method == RejectMethod::drop || rejects_.escalate(reject->no_drop, now_()))
        co_return Bytes{};
      co_return emptyResponse(query, *q, kRcodeRefused);
    }
    // Without a matching rule, route stays default-constructed and the server stays final_.
    route = std::get<DnsRouteAction>(rule->action);
    server = route.server;
  }
  DomainStrategy strategy = effectiveStrategy(route.strategy, serverConfig(server), options_.strategy);
  // A family the strategy excludes gets an empty success (rcode 0), not an error. For example, an
  // AAAA question under ipv4_only.
  if ((strategy == DomainStrategy::ipv4_only && q->type == kTypeAAAA) ||
      (strategy == DomainStrategy::ipv6_only && q->type == kTypeA)) {
    co_return emptyResponse(query, *q, 0);
  }
  // The rule's subnet wins over the server's or global default.
  const auto& subnet = route.client_subnet ? route.client_subnet : defaultSubnet(server);
  co_return co_await exchange(query, *q, server, route.disable_cache, route.rewrite_ttl, subnet);
}

asio::awaitable<Bytes> DnsClient::exchange(std::span<const uint8_t> query, const Question& q,
                                           const std::string& server, bool disableCache,
                                           std::optional<uint32_t> rewriteTtl,
                                           const std::optional<AddressPrefix>& clientSubnet) {
  // The cache is used only when neither the options nor the route disable it.
  bool cached = !options_.disable_cache && !disableCache;
  // The key looks like "example.com|1|1", or with independent_cache "dns1|example.com|1|1". Cached
  // answers from one server are then never served for another.
  std::string key = (options_.independent_cache ? server + "|" : std::string()) + q.name + "|" +
                    std::to_string(q.type) + "|" + std::to_string(q.klass);
  Bytes withSubnet;
  if (clientSubnet) {
    // Answers differ by subnet, so the subnet is part of the cache key.
    key += "|" + clientSubnet->text;
    const auto& a = clientSubnet->address;
    // Only the first 4 address bytes are sent for IPv4, and all 16 for IPv6.
    auto made = withClientSubnet(query, std::span(a.bytes).first(a.family == IpFamily::v4 ? 4 : 16),
                                 clientSubnet->length);
    if (!made) co_return emptyResponse(query, q, kRcodeServerFailure);
    withSubnet = std::move(*made);
    // From here query points into withSubnet, which lives until the coroutine returns.
    query = withSubnet;
  }
  Clock::time_point now = now_();
  if (cached) {
    if (const Cached* hit = lookupCache(key, now)) {
      // The hit is copied, so the stored bytes keep their original id and TTLs.
      Bytes response = hit->response;
      setId(response, q.id);
      if (!options_.disable_expire) {
        // The TTLs are rewritten using the whole seconds the entry has been held.
        rewriteTtls(response, static_cast<uint32_t>(
                                  std::chrono::duration_cast<std::chrono::seconds>(now - hit->stored).count()));
      }
      co_return response;
    }
  }
  auto transport = transports_.find(server);
  // A tag with no transport, such as a rule naming an unknown server, gets SERVFAIL.
  if (transport == transports_.end()) co_return emptyResponse(query, q, kRcodeServerFailure);
  auto response = co_await transport->second->exchange(query);
  if (!response) {
    logLazy(LogLevel::error, [&] {
      return "engine: dns: " + q.name + " via " + server + ": " + response.error().text;
    });
    co_return emptyResponse(query, q, kRcodeServerFailure);
  }
  // The TTL rewrite happens before storing, so the cache lifetime follows the rewritten TTL.
  if (rewriteTtl) setTtls(*response, *rewriteTtl);
  if (cached) store(key, *response, now);
  // The id is set after storing. A cache hit sets it again from its own question anyway.
  setId(*response, q.id);
  co_return std::move(*response);
}

asio::awaitable<Result<std::vector<asio::ip::address>>> DnsClient::lookup(
    const std::string& domain, const ResolveAction& action) {
  co_return co_await lookupFamilies(domain, &action, &action);
}

asio::awaitable<Result<std::vector<asio::ip::address>>> DnsClient::lookupFamilies(
    const std::string& domain, const ResolveAction* forA, const ResolveAction* forAaaa) {
  struct Family {
    uint16_t type;
    const ResolveAction* action;
    std::string server;
    DomainStrategy strategy;
  };
  std::vector<Family> families;
  // A is considered before AAAA, and a null action leaves its family out.
  for (auto [type, action] : {std::pair{kTypeA, forA}, std::pair{kTypeAAAA, forAaaa}}) {
    if (!action) continue;
    std::string server = action->server.empty() ? final_ : action->server;
    DomainStrategy strategy = effectiveStrategy(action->strategy, serverConfig(server), options_.strategy);
    // A family its own strategy leaves out is not asked, as in answer().
    if ((strategy == DomainStrategy::ipv4_only && type == kTypeAAAA) ||
        (strategy == DomainStrategy::ipv6_only && type == kTypeA))
      continue;
    families.push_back({type, action, std::move(server), strategy});
  }
  // If either family prefers IPv6, the order flips so AAAA is asked first. Addresses are appended
  // in asking order, so v6 addresses come first.
  bool v6First = std::any_of(families.begin(), families.end(), [](const Family& f) {
    return f.strategy == DomainStrategy::prefer_ipv6;
  });
  if (families.empty()) co_return Error{"dns: " + domain + ": no address family left to ask"};
  if (v6First) std::reverse(families.begin(), families.end());

  std::vector<asio::ip::address> addresses;
  std::string servers;
  for (const Family& f : families) {
    // This collects server names for the error message: the first server, plus the second when it
    // differs, e.g. "a, b".
    if (servers.empty() || f.server != families.front().server)
      servers += (servers.empty() ? "" : ", ") + f.server;
    uint16_t id = 0;
    // Each question gets a fresh random id.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1)
      co_return Error{"dns: no random query id"};
    auto query = buildQuery(id, domain, f.type);
    if (!query) co_return query.error();
    // The built query is parsed back to get the Question that exchange needs.
    auto q = parseQuery(*query);
    if (!q) co_return q.error();
    const auto& subnet = f.action->client_subnet ? f.action->client_subnet : defaultSubnet(f.server);
    Bytes response = co_await exchange(*query, *q, f.server, f.action->disable_cache,
                                       f.action->rewrite_ttl, subnet);
    auto records = answerData(response, f.type);
    // A failed or unusable answer for one family is skipped. The lookup fails only when no family
    // yields an address.
    if (!records) continue;
    for (const auto& data : *records) {
      // Records of 4 bytes become IPv4 addresses and records of 16 bytes IPv6; any other length is
      // ignored.
      if (data.size() == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy_n(data.begin(), 4, b.begin());
        addresses.push_back(asio::ip::address_v4(b));
      } else if (data.size() == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy_n(data.begin(), 16, b.begin());
        addresses.push_back(asio::ip::address_v6(b));
      }
    }
  }
  if (addresses.empty()) co_return Error{"dns: " + domain + " via " + servers + ": no addresses"};
  co_return addresses;
}

asio::awaitable<Result<std::vector<asio::ip::address>>> DnsClient::lookupServerName(
    std::string host, std::string outbound, std::optional<DomainResolver> resolver) {
  if (resolver) {
    // With a resolver, both families use its server and settings, and the DNS rules are not
    // consulted.
    ResolveAction action{resolver->server, resolver->strategy, resolver->disable_cache,
                         resolver->rewrite_ttl, resolver->client_subnet};
    co_return co_await lookup(host, action);
  }
  // Each family's question goes through the rule that matches its own type,
  // as the device's A and AAAA queries do: a query_type rule holds for one.
  ConnectionInfo c;
  c.domain = host;
  // The host is lowercased before rule matching.
  std::transform(c.domain.begin(), c.domain.end(), c.domain.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  c.outbound = std::move(outbound);
  // A family a rule refuses is left out, so a rule that refuses AAAA keeps
  // the servers reachable over IPv4.
  std::array<std::optional<ResolveAction>, 2> actions;
  for (size_t i = 0; i < actions.size(); i++) {
    c.queryType = i == 0 ? kTypeA : kTypeAAAA;
    const DnsRule* rule = decide(c);
    if (!rule) {
      // With no matching rule, the default action sends the question to the final server. A reject
      // rule leaves the slot empty, so that family is not asked.
      actions[i].emplace();
    } else if (const auto* route = std::get_if<DnsRouteAction>(&rule->action)) {
      actions[i] = ResolveAction{route->server, route->strategy, route->disable_cache,
                                 route->rewrite_ttl, route->client_subnet};
    }
  }
  if (!actions[0] && !actions[1]) co_return Error{"dns: " + host + ": refused by a DNS rule"};
  co_return co_await lookupFamilies(host, actions[0] ? &*actions[0] : nullptr,
                                    actions[1] ? &*actions[1] : nullptr);
}

asio::awaitable<Result<std::vector<asio::ip::address>>> lookupServerNameOf(
    std::weak_ptr<DnsClient> client, std::string host, std::string outbound,
    std::optional<DomainResolver> resolver) {
  // If the client is gone, the lookup fails instead of touching freed memory.
  auto alive = client.lock();
  if (!alive) co_return Error{"dns: lookup " + host + ": the DNS client is closed"};
  co_return co_await alive->lookupServerName(std::move(host), std::move(outbound),
                                             std::move(resolver));
}

const DnsClient::Cached* DnsClient::lookupCache(const std::string& key, Clock::time_point now) {
  auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  const Cached& entry = *it->second;
  // An entry expires once its age reaches its TTL. An entry stored with TTL 60 is removed when
  // looked up 60 seconds later.
  if (!options_.disable_expire && now - entry.stored >= std::chrono::seconds(entry.ttl)) {
    lru_.erase(it->second);
    cache_.erase(it);
    return nullptr;
  }
  // A hit moves to the front of the LRU list. The returned pointer stays valid until the next
  // store evicts or replaces it.
  lru_.splice(lru_.begin(), lru_, it->second);
  return &lru_.front();
}

void DnsClient::store(const std::string& key, const Bytes& response, Clock::time_point now) {
  uint8_t rcode = rcodeOf(response);
  auto ttl = minimumTtl(response);
  // Only answers and name errors that say how long they hold are kept.
  if ((rcode != 0 && rcode != 3) || !ttl || *ttl == 0) return;
  // A repeated key replaces its old entry rather than leaving a second list node.
  if (auto old = cache_.find(key); old != cache_.end()) {
    lru_.erase(old->second);
    cache_.erase(old);
  }
  lru_.push_front({key, response, now, *ttl});
  cache_[key] = lru_.begin();
  // Above capacity the least recently used entry, at the back, is evicted.
  if (lru_.size() > capacity_) {
    cache_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

}  // namespace corvane::engine::dns
