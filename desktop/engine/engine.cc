#include "engine/engine.h"

#include "engine/instance/instance.h"

namespace corvane::engine {

Result<std::unique_ptr<Instance>> Instance::create(std::shared_ptr<const Options> options,
                                                   ContextPtr ctx) {
  return createInstance(std::move(options), std::move(ctx), builtinOutbounds());
}

}  // namespace corvane::engine
