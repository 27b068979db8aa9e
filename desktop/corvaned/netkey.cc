/*
 * Builds the key for the network the machine is on and keeps, per key, the label last stored with
 * a timestamp. The two pure helpers turn a source address and the kernel's route table text into
 * that key; RouteCache guards its map with one mutex and judges age by the injected clock.
 */
#include "corvaned/netkey.h"

#include <utility>

namespace corvane {

// An empty clock, such as the nullptr that NewRouteCache passes, falls back to the system clock.
RouteCache::RouteCache(std::chrono::nanoseconds ttl, WallClock now)
    : ttl_(ttl), now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })) {}

std::optional<std::string> RouteCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  auto now = now_();
  // With a 30-minute ttl, an entry stored at t is returned at t+29 min, but is erased at t+30 min
  // or when its stamp is later than now.
  if (it->second.at <= now && now - it->second.at < ttl_) return it->second.label;
  m_.erase(it);
  return std::nullopt;
}

void RouteCache::Set(const std::string& key, std::string label) {
  std::lock_guard lock(mu_);
  m_[key] = cacheEntry{std::move(label), now_()};
}

void RouteCache::Clear(const std::string& key) {
  std::lock_guard lock(mu_);
  m_.erase(key);
}

std::shared_ptr<RouteCache> NewRouteCache() {
  return std::make_shared<RouteCache>(std::chrono::minutes(30), nullptr);
}

std::string networkKeyFrom(std::string_view localIPv4, std::string_view gateway) {
  auto lastDot = localIPv4.rfind('.');
  if (lastDot == std::string_view::npos) return "";
  std::string key(localIPv4.substr(0, lastDot));
  key += ".0/24";
  if (!gateway.empty()) {
    key += '@';
    key += gateway;
  }
  return key;
}

std::string defaultGatewayFrom(std::string_view table) {
  while (!table.empty()) {
    auto eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view() : table.substr(eol + 1);

    std::string_view fields[3];
    size_t n = 0;
    size_t pos = 0;
    while (pos < line.size()) {
      pos = line.find_first_not_of(" \t\r\v\f", pos);
      if (pos == std::string_view::npos) break;
      size_t end = line.find_first_of(" \t\r\v\f", pos);
      if (end == std::string_view::npos) end = line.size();
      if (n < 3) fields[n] = line.substr(pos, end - pos);
      ++n;
      pos = end;
    }
    // Needs at least three whitespace-separated fields. The header line fails because its second
    // field is "Destination"; the first data line with an all-zero destination and a non-zero
    // gateway column wins.
    if (n > 2 && fields[1] == "00000000" && fields[2] != "00000000")
      return std::string(fields[0]) + "/" + std::string(fields[2]);
  }
  return "";
}

}  // namespace corvane
