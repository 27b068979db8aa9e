#include "engine/options/options.h"

namespace corvane::engine {

const DialOptions* dialOptions(const OutboundOptions& outbound) {
  if (auto* d = std::get_if<DirectOutbound>(&outbound.settings)) return &d->dial;
  if (auto* v = std::get_if<VlessOutbound>(&outbound.settings)) return &v->dial;
  if (auto* h = std::get_if<Hysteria2Outbound>(&outbound.settings)) return &h->dial;
  return nullptr;
}

}  // namespace corvane::engine
