// The page-to-program command bridge: the page posts {command, args}, the
// command runs on a GLib worker thread, and the page's promise settles with
// its JSON result or its error string. The GTK main loop never blocks.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace corvane::shell {

// Runs one command to completion; called on a worker thread.
using CommandRunner = std::function<Result<Json>(const std::string& command, const Json& args)>;

// Checks a call against the ten commands and their arguments; the error is
// the shell's own message naming the command and the key.
Status checkCall(const std::string& command, const Json& args);

// Installs the bridge script and its message channel into the page's content manager.
void installBridge(WebKitUserContentManager* manager, CommandRunner runner);

}  // namespace corvane::shell
