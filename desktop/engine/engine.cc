/*
 * Instance::create passes the options, context and state directory to createInstance, together
 * with what builtinOutbounds() returns, and returns its result unchanged.
 */
#include "engine/engine.h"

#include "engine/instance/instance.h"

namespace corvane::engine {

Result<std::unique_ptr<Instance>> Instance::create(std::shared_ptr<const Options> options,
                                                   ContextPtr ctx, std::string stateDir) {
  return createInstance(std::move(options), std::move(ctx), builtinOutbounds(),
                        std::move(stateDir));
}

}  // namespace corvane::engine
