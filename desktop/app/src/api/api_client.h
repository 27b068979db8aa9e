// The backend client over HTTPS. Every operation tries the base address list
// in order: a success or a refusal (a 4xx naming an error code) ends it, any
// other outcome moves on to the next address, and after the last one the
// operation fails with "code:api_unreachable".
#pragma once

#include <memory>

#include "api/backend.h"
#include "api/base_urls.h"
#include "api/http.h"

namespace corvane::app {

struct ApiClientOptions {
  // The three default base addresses, in order; tests point them at loopback.
  BaseAddresses defaults = defaultBaseAddresses();
  // Trusted roots and resolver overrides; empty in the product.
  HttpOptions http;
};

class ApiClient : public Backend {
 public:
  explicit ApiClient(ApiClientOptions options = {});

  Result<std::string> register_device(const std::string& apiBase, const std::string& deviceId) override;
  Result<Json> fetch_locations(const std::string& apiBase) override;
  ConfigResult fetch_config(const std::string& apiBase, const std::string& token,
                            const ConfigRequest& request) override;

  // The default base address that answered last, if any.
  std::optional<std::string> rememberedBase() const { return remembered_.get(); }

 private:
  const ApiClientOptions options_;
  HttpClient http_;  // one for every operation: connections and TLS state carry over
  RememberedBase remembered_;
};

// application/x-www-form-urlencoded encoding of one query value.
std::string formEncode(std::string_view value);

}  // namespace corvane::app
