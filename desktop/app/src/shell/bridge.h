// The page-to-program command bridge: the page posts {command, args}, the
// command runs on a worker thread, and the page's promise settles with its
// JSON result or its error string. The GTK main loop never blocks.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace corvane::shell {

// Starts one command and settles it exactly once, from any thread.
using Dispatch = std::function<void(const std::string& command, const Json& args,
                                    std::function<void(Result<Json>)> settle)>;

// Installs the bridge script and its message channel into the page's content manager.
void installBridge(WebKitUserContentManager* manager, Dispatch dispatch);

}  // namespace corvane::shell
