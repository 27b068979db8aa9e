// What the commands and the candidate set need from the provider's backend:
// registration, the location list and one tunnel configuration. ApiClient is
// the HTTPS implementation; tests put fakes behind the same interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace corvane::app {

struct ConfigRequest {
  std::string location;
  std::string protocol;
  bool split_ru = true;
  uint32_t sni_variant = 0;  // 0: none requested
};

struct ConfigGrant {
  std::string location;       // served location (reply's, else the requested one)
  std::string protocol;       // served protocol (reply's, else the requested one)
  Json config;                // the tunnel configuration, passed through
  uint32_t sni_variant = 0;   // server-name variant of this configuration
  uint32_t sni_variants = 1;  // how many variants the backend offers
};

// Unauthorized (the backend no longer accepts the token) or a message.
struct ConfigError {
  bool unauthorized = false;
  std::string message;

  static ConfigError Unauthorized() { return {true, {}}; }
  // The text a caller shows when it gives up.
  std::string text() const { return unauthorized ? "API 401: unauthorized" : message; }
};

struct ConfigResult {
  std::optional<ConfigGrant> grant;
  ConfigError error;  // meaningful when grant is empty

  ConfigResult(ConfigGrant g) : grant(std::move(g)) {}
  ConfigResult(ConfigError e) : error(std::move(e)) {}
  bool ok() const { return grant.has_value(); }
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The bearer token for a device identity.
  virtual Result<std::string> register_device(const std::string& apiBase, const std::string& deviceId) = 0;
  // The reply's `locations` value as received (an empty array when absent).
  virtual Result<Json> fetch_locations(const std::string& apiBase) = 0;
  virtual ConfigResult fetch_config(const std::string& apiBase, const std::string& token,
                                    const ConfigRequest& request) = 0;
};

}  // namespace corvane::app
