// A backend whose answers the test scripts; it records every request.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/backend.h"

namespace corvane::app::testing {

// Joins location, protocol and variant with slashes, e.g. location "de", protocol "vless", variant
// 2 gives "de/vless/2"; the same text keys the call log and echoGrant's payload, so a test can
// match a grant to its logged request.
inline std::string jobText(const ConfigRequest& r) {
  return r.location + "/" + r.protocol + "/" + std::to_string(r.sni_variant);
}

class FakeBackend : public Backend {
 public:
  // By default every registration fails, so a test that reaches register_device without scripting
  // it gets an error instead of a token.
  std::function<Result<std::string>(const std::string& deviceId)> onRegister = [](const std::string&) {
    return Result<std::string>(Error{"unexpected registration"});
  };
  // By default the location list is an empty array and the call succeeds.
  std::function<Result<Json>()> onLocations = [] { return Result<Json>(Json::array()); };
  // Gets the token and the request.
  std::function<ConfigResult(const std::string&, const ConfigRequest&)> onConfig;

  Result<std::string> register_device(const std::string& apiBase, const std::string& deviceId) override {
    log("register " + deviceId + " at " + apiBase);
    return onRegister(deviceId);
  }
  Result<Json> fetch_locations(const std::string& apiBase) override {
    log("locations at " + apiBase);
    return onLocations();
  }
  // onConfig has no default, so a test that lets fetch_config run must set it first; calling an
  // empty std::function throws std::bad_function_call.
  ConfigResult fetch_config(const std::string& apiBase, const std::string& token, const ConfigRequest& r) override {
    log("config " + jobText(r) + " with " + token);
    return onConfig(token, r);
  }

  // Returns a copy taken under the lock, so a test can read the log while other threads are still
  // calling the backend.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Each override logs before it calls its handler, so a call is recorded even when the handler
  // returns an error or throws.
  void log(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A grant that reports the requested location, protocol and variant.
inline ConfigGrant echoGrant(const ConfigRequest& r, uint32_t variants = 1) {
  // The variant count defaults to 1; the requested variant is echoed back unchanged.
  return ConfigGrant{r.location, r.protocol, Json{{"job", jobText(r)}}, r.sni_variant, variants};
}

}  // namespace corvane::app::testing
