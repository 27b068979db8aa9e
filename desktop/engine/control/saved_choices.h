// Group outbounds' choices kept across runs in the cache file: the member a
// selector was switched to through the control interface, and the one a
// urltest group's last round chose.
#pragma once

#include <memory>
#include <vector>

#include "engine/cache/cache_file.h"
#include "engine/outbound/outbound.h"

namespace corvane::engine::control {

// Applies the saved choices to the groups among outbounds (a saved member
// that is no longer one is ignored) and saves what urltest groups choose
// later. Before the loop runs.
void restoreChoices(const std::vector<Outbound*>& outbounds, std::shared_ptr<CacheFile> cache);

}  // namespace corvane::engine::control
