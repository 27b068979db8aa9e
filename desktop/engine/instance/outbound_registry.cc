/*
 * Maps an outbound's type string to a factory that builds the Outbound from its options and the
 * instance's environment. The built-in table is made once, on the first call to builtinOutbounds,
 * and is only read after that. The factories defined here, except block, check that the settings
 * variant matches their kind and return a mismatch error otherwise. Group kinds receive env.lookup
 * so that they can find their members by tag when dialling.
 */
#include "engine/instance/outbound_registry.h"

#include "engine/outbound/block/block_outbound.h"
#include "engine/outbound/direct/direct_outbound.h"
#include "engine/outbound/hysteria2/hysteria2_outbound.h"
#include "engine/outbound/selector/selector_outbound.h"
#include "engine/outbound/urltest/urltest_outbound.h"
#include "engine/outbound/vless/vless_outbound.h"

namespace corvane::engine {
namespace {

Error mismatch(const OutboundOptions& o) {
  // For example, tag "proxy" with type "direct" gives "outbound proxy: settings do not match type
  // direct".
  return Error{"outbound " + o.tag + ": settings do not match type " + o.type};
}

Result<std::unique_ptr<Outbound>> makeDirect(const OutboundOptions& o, const OutboundEnv& env) {
  const auto* direct = std::get_if<DirectOutbound>(&o.settings);
  if (!direct) return mismatch(o);
  return std::unique_ptr<Outbound>(std::make_unique<Direct>(
      o.tag, Dialer(env.executor, direct->dial, env.dialDefaults, env.lookup)));
}

Result<std::unique_ptr<Outbound>> makeBlock(const OutboundOptions& o, const OutboundEnv&) {
  return std::unique_ptr<Outbound>(std::make_unique<Block>(o.tag));
}

Result<std::unique_ptr<Outbound>> makeSelector(const OutboundOptions& o, const OutboundEnv& env) {
  const auto* group = std::get_if<SelectorOutbound>(&o.settings);
  if (!group) return mismatch(o);
  std::string selected = group->default_outbound;
  // An empty default falls back to the first member. With outbounds ["a","b"] and no default, "a"
  // is selected; with no members and no default, the selection stays empty.
  if (selected.empty() && !group->outbounds.empty()) selected = group->outbounds.front();
  return std::unique_ptr<Outbound>(std::make_unique<Selector>(o.tag, group->outbounds, selected,
                                                                env.lookup));
}

Result<std::unique_ptr<Outbound>> makeUrlTest(const OutboundOptions& o, const OutboundEnv& env) {
  const auto* group = std::get_if<UrlTestOutbound>(&o.settings);
  if (!group) return mismatch(o);
  UrlTestSettings settings;
  settings.members = group->outbounds;
  settings.url = group->url;
  settings.interval = group->interval;
  // The options hold tolerance as a count of milliseconds, so 50 becomes 50ms.
  settings.tolerance = std::chrono::milliseconds(group->tolerance);
  settings.idleTimeout = group->idle_timeout;
  settings.interruptExistConnections = group->interrupt_exist_connections;
  auto made = UrlTest::create(o.tag, std::move(settings), env.executor, env.lookup);
  if (!made) return made.error();
  return std::unique_ptr<Outbound>(std::move(*made));
}

OutboundRegistry makeBuiltins() {
  OutboundRegistry r;
  r.add("direct", makeDirect);
  r.add("block", makeBlock);
  r.add("selector", makeSelector);
  r.add("urltest", makeUrlTest);
  r.add("vless", Vless::create);
  r.add("hysteria2", Hysteria2::create);
  return r;
}

}  // namespace

void OutboundRegistry::add(std::string kind, OutboundFactory factory) {
  // A second add for the same kind replaces the earlier factory.
  factories_[std::move(kind)] = std::move(factory);
}

const OutboundFactory* OutboundRegistry::find(std::string_view kind) const {
  // The transparent std::less<> comparator lets this lookup take the string_view directly, without
  // building a std::string.
  auto it = factories_.find(kind);
  return it == factories_.end() ? nullptr : &it->second;
}

const OutboundRegistry& builtinOutbounds() {
  // A function-local static is built on the first call only, and the language makes its
  // initialization thread-safe.
  static const OutboundRegistry registry = makeBuiltins();
  return registry;
}

}  // namespace corvane::engine
