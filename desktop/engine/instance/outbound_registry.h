// Which outbound kinds the engine builds, and how. The instance looks up each
// outbound's `type` here when it starts; a kind that is missing fails the
// start with "outbound type <t> is not supported yet".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "common/result.h"
#include "engine/options/options.h"
#include "engine/outbound/direct/dialer.h"
#include "engine/outbound/outbound.h"

namespace corvane::engine {

// What a factory may use besides the outbound's own options.
struct OutboundEnv {
  asio::any_io_executor executor;  // the instance's event loop
  DialDefaults dialDefaults;       // route-wide socket defaults
  // The instance's outbounds by tag, for detours and groups. Call it on the
  // loop when dialling, not while building: later outbounds may not exist yet.
  OutboundLookup lookup;
};

using OutboundFactory = std::function<Result<std::unique_ptr<Outbound>>(
    const OutboundOptions& options, const OutboundEnv& env)>;

class OutboundRegistry {
 public:
  void add(std::string kind, OutboundFactory factory);
  // Null when the kind is not built by this engine.
  const OutboundFactory* find(std::string_view kind) const;

 private:
  std::map<std::string, OutboundFactory, std::less<>> factories_;
};

// Every kind this engine builds. A protocol outbound registers its kind by
// adding one line to the list in outbound_registry.cc.
const OutboundRegistry& builtinOutbounds();

}  // namespace corvane::engine
