// V2Ray-style transports: what runs between the (TLS) connection to the
// server and the VLESS stream.
#pragma once

#include <asio/any_io_executor.hpp>

#include "engine/options/options.h"
#include "engine/outbound/outbound.h"

namespace corvane::engine::transport {

// ALPN a transport needs when the document names none.
std::vector<std::string> defaultAlpn(const TransportOptions& options);

// Opens the transport's stream over conn. host is what the Host header or
// :authority names by default (the TLS server name, else the server).
asio::awaitable<Result<std::unique_ptr<Conn>>> open(const TransportOptions& options,
                                                    std::unique_ptr<Conn> conn,
                                                    const std::string& host, bool tls);

}  // namespace corvane::engine::transport
