// The endpoints of the control interface over one running instance: version,
// configs and mode, proxies and groups with their choices and delay tests,
// connections, rules, and the traffic, memory, log and connection streams.
// Everything runs on the instance's loop; the server (control_server.h)
// has checked the secret before a request gets here.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/json.h"

#include "engine/cache/cache_file.h"
#include "engine/control/connection_tracker.h"
#include "engine/control/http_message.h"
#include "engine/http/http_client.h"
#include "engine/instance/event_loop.h"
#include "engine/options/options.h"
#include "engine/outbound/outbound.h"

namespace corvane::engine::control {

struct ControlEnv {
  std::shared_ptr<EventLoop> loop;               // the instance's loop
  std::vector<std::string> tags;                 // every outbound's tag, in order
  std::function<Outbound*(std::string_view)> outbound;  // by tag; null when none
  std::function<Outbound*()> finalOutbound;      // route.final, else the first
  std::shared_ptr<std::string> mode;             // the mode clash_mode rules compare with
  std::vector<std::string> modes;                // the modes PATCH /configs accepts
  std::shared_ptr<ConnectionTracker> tracker;    // the inbounds' connections
  std::shared_ptr<CacheFile> choices;            // keeps group choices; null = not kept
  std::vector<RouteRule> rules;                  // route.rules, for /rules
  std::string logLevel = "info";                 // log.level as dashboards name it
};

// The next message of a stream, or nothing once it ends.
using StreamNext = std::function<asio::awaitable<std::optional<std::string>>()>;

// What a request gets: one response, or a stream of JSON messages (chunked
// HTTP or WebSocket text frames, as the client asked).
using ApiReply = std::variant<HttpResponse, StreamNext>;

class ControlApi {
 public:
  explicit ControlApi(ControlEnv env) : env_(std::move(env)) {}

  asio::awaitable<ApiReply> handle(const HttpRequest& request, const std::string& body);

 private:
  struct DelayRecord {
    std::chrono::system_clock::time_point time;
    std::optional<std::chrono::milliseconds> delay;  // none: failed
  };

  HttpResponse configs() const;
  HttpResponse patchConfigs(const std::string& body);
  Json proxyInfo(Outbound& out) const;
  HttpResponse proxies() const;
  HttpResponse groups() const;
  HttpResponse select(Outbound& out, const std::string& body);
  // Measures a delay test on out as the query asks; the record is kept.
  asio::awaitable<std::optional<std::chrono::milliseconds>> measure(
      Outbound& out, const HttpUrl& url, std::chrono::milliseconds timeout);
  // measure, with a success written into results under out's tag.
  asio::awaitable<void> measureInto(Outbound* out, HttpUrl url, std::chrono::milliseconds timeout,
                                    std::shared_ptr<Json> results);
  asio::awaitable<HttpResponse> proxyDelay(Outbound& out, const HttpRequest& request);
  asio::awaitable<HttpResponse> groupDelay(Outbound& out, const HttpRequest& request);
  Json connections() const;
  HttpResponse rules() const;
  StreamNext trafficStream();
  StreamNext memoryStream();
  StreamNext connectionsStream(std::chrono::milliseconds interval);
  std::optional<StreamNext> logStream(const std::string& level);

  ControlEnv env_;
  std::map<std::string, DelayRecord> history_;  // last delay test per outbound
};

}  // namespace corvane::engine::control
