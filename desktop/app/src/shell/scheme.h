// Serves the interface's files, compiled into the executable, under the
// program's own URL scheme.
#pragma once

#include <webkit2/webkit2.h>

namespace corvane::shell {

inline constexpr const char* kScheme = "corvane";
inline constexpr const char* kStartUrl = "corvane://app/index.html";

// The policy every HTML answer carries: the page loads only its own files,
// and talks to the program only through the command bridge, which needs no
// network connection.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; connect-src 'none'";

void registerScheme(WebKitWebContext* context);

}  // namespace corvane::shell
