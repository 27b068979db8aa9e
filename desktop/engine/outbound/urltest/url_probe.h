// One delay measurement: an HTTP/1.1 HEAD request to the probe URL through an
// outbound, timed from the dial to the response head.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/result.h"
#include "engine/http/http_client.h"
#include "engine/outbound/outbound.h"
#include "engine/tls/tls_client.h"

namespace corvane::engine {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The delay through out, or why no response head arrived. tls is used when
// the URL is https. The clock reads the start and the arrival of the head.
asio::awaitable<Result<std::chrono::nanoseconds>> probeDelay(
    Outbound& out, const HttpUrl& url, std::shared_ptr<TlsClientContext> tls,
    const SteadyClock& clock);

}  // namespace corvane::engine
