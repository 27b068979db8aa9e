#include "engine/dns/dns_client.h"

#include <openssl/rand.h>

#include "common/log.h"

namespace corvane::engine::dns {
namespace {

using namespace std::chrono_literals;

constexpr size_t kDefaultCacheCapacity = 1024;
constexpr auto kExchangeTimeout = 5s;

std::string serverTag(const DnsServer& s, size_t index) {
  return s.tag.empty() ? std::to_string(index) : s.tag;
}

// The dialer and address of one server; an error for kinds not built here.
Result<std::unique_ptr<DnsTransport>> transportFor(const DnsServer& s, const DnsClientEnv& env) {
  DialOptions dial;
  Destination to;
  DnsNetwork network = DnsNetwork::udp;
  DnsSecurity security;
  if (const auto* local = std::get_if<LocalDnsServer>(&s.settings)) {
    auto nameserver = firstNameserver(env.resolvConf);
    if (!nameserver) return Error{"dns: local: no nameserver in the system resolver configuration"};
    dial = local->dial;
    to = {*nameserver, 53};
  } else if (const auto* plain = std::get_if<PlainDnsServer>(&s.settings)) {
    dial = plain->dial;
    to = {plain->server, plain->server_port};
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
  auto dialer = std::make_shared<Dialer>(env.executor, dial, env.dialDefaults, env.lookup);
  return makeTransport(std::move(dialer), std::move(to), network, kExchangeTimeout,
                       std::move(security));
}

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
  for (size_t i = 0; i < opts.servers.size(); ++i) {
    auto t = transportFor(opts.servers[i], env);
    if (!t) return t.error();
    transports.emplace(serverTag(opts.servers[i], i), std::move(*t));
  }
  return std::make_shared<DnsClient>(std::move(opts), std::move(transports), env.clashMode,
                                     Clock::now, env.ruleSets);
}

asio::awaitable<Bytes> DnsClient::answer(std::span<const uint8_t> query, ConnectionInfo c) {
  auto q = parseQuery(query);
  if (!q) co_return Bytes{};
  c.domain = q->name;
  c.queryType = q->type;

  std::string server = final_;
  DnsRouteAction route;
  for (const DnsRule& rule : options_.rules) {
    if (!matcher_.matches(rule.rule, c)) continue;
    if (const auto* r = std::get_if<DnsRouteAction>(&rule.action)) {
      route = *r;
      server = r->server;
      break;
    }
    if (const auto* reject = std::get_if<DnsRejectAction>(&rule.action)) {
      if (reject->method == RejectMethod::drop) co_return Bytes{};
      co_return emptyResponse(query, *q, kRcodeRefused);
    }
  }
  const DnsServer* config = nullptr;
  for (size_t i = 0; i < options_.servers.size(); ++i) {
    if (serverTag(options_.servers[i], i) == server) config = &options_.servers[i];
  }
  DomainStrategy strategy = effectiveStrategy(route.strategy, config, options_.strategy);
  if ((strategy == DomainStrategy::ipv4_only && q->type == kTypeAAAA) ||
      (strategy == DomainStrategy::ipv6_only && q->type == kTypeA)) {
    co_return emptyResponse(query, *q, 0);
  }

  co_return co_await exchange(query, *q, server, route.disable_cache, route.rewrite_ttl);
}

asio::awaitable<Bytes> DnsClient::exchange(std::span<const uint8_t> query, const Question& q,
                                           const std::string& server, bool disableCache,
                                           std::optional<uint32_t> rewriteTtl) {
  bool cached = !options_.disable_cache && !disableCache;
  std::string key = (options_.independent_cache ? server + "|" : std::string()) + q.name + "|" +
                    std::to_string(q.type) + "|" + std::to_string(q.klass);
  Clock::time_point now = now_();
  if (cached) {
    if (const Cached* hit = lookupCache(key, now)) {
      Bytes response = hit->response;
      setId(response, q.id);
      if (!options_.disable_expire) {
        rewriteTtls(response, static_cast<uint32_t>(
                                  std::chrono::duration_cast<std::chrono::seconds>(now - hit->stored).count()));
      }
      co_return response;
    }
  }
  auto transport = transports_.find(server);
  if (transport == transports_.end()) co_return emptyResponse(query, q, kRcodeServerFailure);
  auto response = co_await transport->second->exchange(query);
  if (!response) {
    logLine("engine: dns: " + q.name + " via " + server + ": " + response.error().text);
    co_return emptyResponse(query, q, kRcodeServerFailure);
  }
  if (rewriteTtl) setTtls(*response, *rewriteTtl);
  if (cached) store(key, *response, now);
  setId(*response, q.id);
  co_return std::move(*response);
}

asio::awaitable<Result<std::vector<asio::ip::address>>> DnsClient::lookup(
    const std::string& domain, const ResolveAction& action) {
  std::string server = action.server.empty() ? final_ : action.server;
  const DnsServer* config = nullptr;
  for (size_t i = 0; i < options_.servers.size(); ++i) {
    if (serverTag(options_.servers[i], i) == server) config = &options_.servers[i];
  }
  DomainStrategy strategy = effectiveStrategy(action.strategy, config, options_.strategy);
  std::vector<uint16_t> types;
  switch (strategy) {
    case DomainStrategy::ipv4_only: types = {kTypeA}; break;
    case DomainStrategy::ipv6_only: types = {kTypeAAAA}; break;
    case DomainStrategy::prefer_ipv6: types = {kTypeAAAA, kTypeA}; break;
    default: types = {kTypeA, kTypeAAAA}; break;
  }
  std::vector<asio::ip::address> addresses;
  for (uint16_t type : types) {
    uint16_t id = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1)
      co_return Error{"dns: no random query id"};
    auto query = buildQuery(id, domain, type);
    if (!query) co_return query.error();
    auto q = parseQuery(*query);
    if (!q) co_return q.error();
    Bytes response = co_await exchange(*query, *q, server, action.disable_cache, action.rewrite_ttl);
    auto records = answerData(response, type);
    if (!records) continue;
    for (const auto& data : *records) {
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
  if (addresses.empty()) co_return Error{"dns: " + domain + " via " + server + ": no addresses"};
  co_return addresses;
}

const DnsClient::Cached* DnsClient::lookupCache(const std::string& key, Clock::time_point now) {
  auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  const Cached& entry = *it->second;
  if (!options_.disable_expire && now - entry.stored >= std::chrono::seconds(entry.ttl)) {
    lru_.erase(it->second);
    cache_.erase(it);
    return nullptr;
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  return &lru_.front();
}

void DnsClient::store(const std::string& key, const Bytes& response, Clock::time_point now) {
  uint8_t rcode = rcodeOf(response);
  auto ttl = minimumTtl(response);
  // Only answers and name errors that say how long they hold are kept.
  if ((rcode != 0 && rcode != 3) || !ttl || *ttl == 0) return;
  if (auto old = cache_.find(key); old != cache_.end()) {
    lru_.erase(old->second);
    cache_.erase(old);
  }
  lru_.push_front({key, response, now, *ttl});
  cache_[key] = lru_.begin();
  if (lru_.size() > capacity_) {
    cache_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

}  // namespace corvane::engine::dns
