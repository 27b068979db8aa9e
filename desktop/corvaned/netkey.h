// Which candidate worked last on which network: a key naming the network the
// machine is on now, and an in-memory map from that key to a candidate label
// whose entries live for a fixed time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class RouteCache {
 public:
  // ttl: lifetime of an entry from the moment it is stored; now: the clock
  // (the system clock when empty).
  RouteCache(std::chrono::nanoseconds ttl, WallClock now);

  // The label remembered for key while its entry is younger than ttl. An
  // expired or future-dated entry (the clock was set back) is dropped.
  std::optional<std::string> Get(const std::string& key);
  // Remembers label for key, stamped now; replaces an earlier entry.
  void Set(const std::string& key, std::string label);
  void Clear(const std::string& key);

 private:
  struct cacheEntry {
    std::string label;
    std::chrono::system_clock::time_point at;
  };

  std::mutex mu_;
  const std::chrono::nanoseconds ttl_;
  const WallClock now_;
  std::map<std::string, cacheEntry> m_;
};

// The daemon's cache: entries live 30 minutes on the system clock.
std::shared_ptr<RouteCache> NewRouteCache();

// "a.b.c.0/24" from the machine's outgoing IPv4 address, then "@" and the
// default gateway when there is one; empty when no IPv4 route exists. The
// address is the one the engine's own marked sockets get, so a running
// tunnel's routes do not change the key.
std::string networkKey();

// "<interface>/<gateway column>" of the first default route with a real
// gateway in the kernel's IPv4 routing table; empty when there is none.
std::string defaultGateway();

// The two halves of the above over given inputs, so that they can be tested
// without the machine's routes.
std::string networkKeyFrom(std::string_view localIPv4, std::string_view gateway);
std::string defaultGatewayFrom(std::string_view routeTable);

}  // namespace corvane
