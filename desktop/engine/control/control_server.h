// The control interface's HTTP/1.1 server on the instance's loop: a listener
// on the configured loopback address, one coroutine per connection, the
// secret checked before any endpoint runs, CORS for browser dashboards, and
// streams sent as chunked HTTP or, after an upgrade, as WebSocket text
// frames. Every resource a client can spend is bounded (ControlLimits).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "common/result.h"
#include "engine/control/control_api.h"
#include "engine/options/options.h"

namespace corvane::engine::control {

struct ControlLimits {
  size_t maxHeader = 16 * 1024;     // request line and headers; more is answered 431
  size_t maxBody = 64 * 1024;       // request body; more is answered 413
  size_t maxConnections = 32;       // open at once; more are closed unanswered
  size_t maxFrame = 4096;           // a client's WebSocket frame payload
  std::chrono::milliseconds requestTime{10000};  // from a request's first byte to its end
  std::chrono::milliseconds idleTime{60000};     // between requests on one connection
  std::chrono::milliseconds writeTime{10000};    // for one answer or stream message to leave
};

struct ControlSettings {
  asio::ip::tcp::endpoint listen;          // a loopback address and port
  std::string secret;                      // bearer token; empty = none asked
  std::vector<std::string> allowOrigins;   // CORS origins; empty or "*" = any
  bool allowPrivateNetwork = false;        // answer private-network preflights
  ControlLimits limits;
};

// The listening address of external_controller ("127.0.0.1:9090",
// "[::1]:9090"); only loopback addresses are served.
Result<asio::ip::tcp::endpoint> controllerEndpoint(std::string_view text);

// The settings clash_api asks for.
Result<ControlSettings> controlSettings(const ClashApiOptions& options);

class ControlServer {
 public:
  // Binds the listener (errors name the address) and starts accepting on
  // env.loop, whose cancelAll() stops the server and closes its connections.
  static Result<std::shared_ptr<ControlServer>> start(ControlSettings settings, ControlEnv env);

  struct State;

 private:
  explicit ControlServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvane::engine::control
