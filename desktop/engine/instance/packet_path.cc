/*
 * Brings up one TUN inbound's packet path. It converts the configured prefixes to the stack's
 * address type and starts the system stack on the event loop. When auto_route is set, it also
 * installs the routes and policy rules for the device. The started stack is captured by a loop
 * canceller that closes it, and PacketPath itself keeps only the AutoRoute in routes_, so the
 * routes last as long as the object.
 */
#include "engine/instance/packet_path.h"

#include "engine/instance/blocking_call.h"
#include "engine/log/engine_log.h"
#include "engine/router/descriptor_budget.h"
#include "engine/stack/system_stack.h"

namespace corvane::engine {
namespace {

stack::AddressPrefix stackPrefix(const AddressPrefix& p) {
  asio::ip::address a;
  if (p.address.family == IpFamily::v4) {
    asio::ip::address_v4::bytes_type b;
    // Only the first four bytes of the stored address are used for IPv4.
    std::copy_n(p.address.bytes.begin(), b.size(), b.begin());
    a = asio::ip::address_v4(b);
  } else {
    // For IPv6 the whole stored byte array is taken as the 16-byte address.
    a = asio::ip::address_v6(p.address.bytes);
  }
  return {a, p.length};
}

std::vector<stack::AddressPrefix> stackPrefixes(const std::vector<AddressPrefix>& ps) {
  std::vector<stack::AddressPrefix> out;
  for (const auto& p : ps) out.push_back(stackPrefix(p));
  return out;
}

Result<std::shared_ptr<stack::SystemStack>> startStack(const TunInbound& tun,
                                                       const TunDevice& device,
                                                       const std::shared_ptr<EventLoop>& loop,
                                                       std::shared_ptr<stack::TunHandler> handler) {
  stack::SystemStackConfig config;
  config.addresses = stackPrefixes(tun.address);
  config.mtu = tun.mtu;
  // duration_cast truncates toward zero if the stack clock is coarser than the option's unit.
  config.udpTimeout = std::chrono::duration_cast<stack::Clock::duration>(tun.udp_timeout);
  // The connection and session limits come from the process descriptor budget, not from the
  // document.
  DescriptorBudget budget = descriptorBudget();
  config.maxTcpConnections = budget.tcpConnections;
  config.maxUdpSessions = budget.udpSessions;
  EventLoop* l = loop.get();
  int fd = device.fd();
  // The stack start waits on a background context rather than any caller's context.
  ContextPtr ctx = Context::background();
  // The stack's sockets and the device watch belong to the loop thread.
  return runBlocking<std::shared_ptr<stack::SystemStack>>(
      loop, *ctx,
      [l, fd, config, handler]() -> asio::awaitable<Result<std::shared_ptr<stack::SystemStack>>> {
        auto s = stack::SystemStack::start(l->executor(), fd, config, handler);
        // The canceller holds its own copy of the shared stack pointer, so the stack stays alive
        // until the loop cancels and closes it.
        if (s) l->addCanceller([st = *s] { st->close(); });
        co_return s;
      },
      OnContextDone::kCancelAndWait);
}

}  // namespace

Result<std::unique_ptr<PacketPath>> PacketPath::start(const TunInbound& tun,
                                                      const RouteOptions& route,
                                                      const TunDevice& device,
                                                      const std::shared_ptr<EventLoop>& loop,
                                                      std::shared_ptr<stack::TunHandler> handler) {
  std::unique_ptr<PacketPath> path(new PacketPath);
  // The stack starts before any routes are installed, so a failed start leaves the routing
  // untouched.
  auto s = startStack(tun, device, loop, std::move(handler));
  if (!s) return s.error();
  // Without auto_route the returned PacketPath holds no routes, and the stack lives on through its
  // canceller.
  if (!tun.auto_route) return path;
  if (!route.auto_detect_interface && route.default_interface.empty() && route.default_mark == 0) {
    logAt(LogLevel::warn,
          "engine: auto_route without auto_detect_interface, default_interface or default_mark:"
          " outbound connections may loop into the tun device");
  }
  autoroute::AutoRouteSettings settings;
  settings.interfaceName = device.name();
  settings.interfaceIndex = device.index();
  settings.addresses = stackPrefixes(tun.address);
  settings.table = tun.iproute2_table_index;
  settings.rulePriority = tun.iproute2_rule_index;
  settings.strictRoute = tun.strict_route;
  settings.routeAddress = stackPrefixes(tun.route_address);
  settings.routeExcludeAddress = stackPrefixes(tun.route_exclude_address);
  // route.default_mark is passed as the bypass mark as is; 0 is also the unset value checked in
  // the warning above.
  settings.bypassMark = route.default_mark;
  auto routes = autoroute::AutoRoute::install(settings);
  if (!routes) return routes.error();
  path->routes_ = std::move(*routes);
  return path;
}

}  // namespace corvane::engine
