/*
 * Builds the core, using the caller's executor or else a thread pool of its own.
 */
#include "lib/app_core.h"

#include "store/store.h"

namespace corvane::app {
namespace {

std::unique_ptr<ThreadPool> ownPool(Executor* given) {
  return given ? nullptr : std::make_unique<ThreadPool>();
}

}  // namespace

AppCore::AppCore(Executor* executor)
    : pool_(ownPool(executor)),
      commands_({api_, daemon_, executor ? *executor : *pool_, conn_, [] { return app_data_dir(CORVANE_APP_ID); }}) {}

// Resets the pool first, before the members its workers use are destroyed.
AppCore::~AppCore() { pool_.reset(); }

}  // namespace corvane::app
