#include "engine/outbound/socket_errors.h"

#include <cctype>
#include <string>

#include <asio/error.hpp>

namespace corvane::engine {

Error socketError(std::string_view op, const std::error_code& ec) {
  // Asio's own text for a cancelled operation ("Operation aborted.") reads
  // unlike every other reason.
  std::string reason = ec == asio::error::operation_aborted ? "operation was canceled" : ec.message();
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Error{std::string(op) + ": " + reason};
}

std::string hostPort(std::string_view host, uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

}  // namespace corvane::engine
