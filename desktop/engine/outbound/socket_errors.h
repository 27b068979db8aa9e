// Error texts for socket failures, in the lower-case "op: reason" form.
#pragma once

#include <string_view>
#include <system_error>

#include "common/result.h"

namespace corvane::engine {

// "<op>: <reason>", e.g. "dial tcp 127.0.0.1:9: connection refused".
Error socketError(std::string_view op, const std::error_code& ec);

// "127.0.0.1:80", "[::1]:80", "example.org:443".
std::string hostPort(std::string_view host, uint16_t port);

}  // namespace corvane::engine
