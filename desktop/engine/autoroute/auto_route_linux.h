// Puts a route plan into the kernel and takes it out again. Every rule and
// route carries the engine's own protocol tag, so removal takes exactly what
// the engine made: on close, and at start for whatever a crashed earlier run
// left, whatever priorities and table it used.
#pragma once

#include <memory>

#include "common/result.h"
#include "engine/autoroute/route_plan.h"
#include "engine/autoroute/rtnetlink_linux.h"

namespace corvane::engine::autoroute {

// The protocol tag on the engine's rules and routes (free in the iproute2 registry).
inline constexpr uint8_t kRouteProtocol = 213;

class AutoRoute {
 public:
  // Removes leftovers, then adds the plan's routes and rules. On failure
  // whatever was added is taken out again.
  static Result<std::unique_ptr<AutoRoute>> install(const AutoRouteSettings& settings);
  ~AutoRoute();
  AutoRoute(const AutoRoute&) = delete;
  AutoRoute& operator=(const AutoRoute&) = delete;

  // Deletes the engine's rules and routes; safe to call twice.
  Status remove();

 private:
  AutoRoute(RtNetlink netlink, AutoRouteSettings settings)
      : netlink_(std::move(netlink)), settings_(std::move(settings)) {}

  RtNetlink netlink_;
  AutoRouteSettings settings_;
  bool removed_ = false;
};

// Deletes every rule and route carrying the engine's protocol tag.
Status removeEngineRoutes(RtNetlink& netlink);

}  // namespace corvane::engine::autoroute
