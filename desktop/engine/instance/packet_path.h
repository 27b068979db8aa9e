// The packet path of one TUN inbound: the system stack reading the device
// and, with auto_route, the routes and policy rules that send the machine's
// traffic to it. The stack stops through a loop canceller (instance close or
// a done context); the routes and rules go when this object goes.
#pragma once

#include <memory>

#include "common/result.h"
#include "engine/autoroute/auto_route_linux.h"
#include "engine/instance/event_loop.h"
#include "engine/options/options.h"
#include "engine/stack/tun_handler.h"
#include "engine/tun/tun_device_linux.h"

namespace corvane::engine {

class PacketPath {
 public:
  static Result<std::unique_ptr<PacketPath>> start(const TunInbound& tun, const RouteOptions& route,
                                                   const TunDevice& device,
                                                   const std::shared_ptr<EventLoop>& loop,
                                                   std::shared_ptr<stack::TunHandler> handler);

 private:
  std::unique_ptr<autoroute::AutoRoute> routes_;
};

}  // namespace corvane::engine
