/*
 * Turns the backend's three operations into HTTP requests, sends each through exchange, and reads
 * the reply bodies into results. exchange walks the list from baseAddressList, and classify sorts
 * each reply into Success, Refusal or Unreachable; only Unreachable moves on to the next address.
 * A success on the default list records its address in the shared RememberedBase, so the next
 * operation starts there. Each operation then turns Unreachable into "code:api_unreachable" and a
 * refusal into its text, and picks its fields out of a success body.
 */
#include "api/api_client.h"

#include "lib/strict_json.h"

namespace corvane::app {

namespace {

// What one request to one base address, or a whole operation, came to.
struct Outcome {
  // Unreachable is the default, so an Outcome left untouched means "try the next address".
  enum class Kind { Success, Refusal, Unreachable };
  Kind kind = Kind::Unreachable;
  Json body;        // Success
  long status = 0;  // Refusal
  std::string message;

  // For example, status 403 with message "banned" gives "API 403: banned".
  std::string refusalText() const { return "API " + std::to_string(status) + ": " + message; }
};

constexpr const char* kUnreachable = "code:api_unreachable";
constexpr const char* kAppVersion = CORVANE_APP_VERSION;

std::optional<Json> parseBody(const std::string& body) {
  // Invalid UTF-8 counts as a body that does not parse, and the JSON parser never sees it.
  if (!isValidUtf8(body)) return std::nullopt;
  // Passing false makes parse return a discarded value instead of throwing on bad JSON.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> nonEmptyString(const Json* v) {
  // A missing member, a non-string and an empty string all count as absent.
  if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  return std::nullopt;
}

Outcome classify(const HttpReply& reply) {
  Outcome out;
  // A status below 400 counts only when its body is JSON; an unparsable body leaves the outcome
  // Unreachable.
  if (reply.status < 400) {
    if (auto j = parseBody(reply.body)) {
      out.kind = Outcome::Kind::Success;
      out.body = std::move(*j);
    }
    return out;
  }
  std::optional<std::string> code, message;
  // A non-JSON error body becomes null, so neither branch below matches and the outcome stays
  // Unreachable.
  Json j = parseBody(reply.body).value_or(Json());
  const Json* error = member(j, "error");
  // Two error shapes are read: a nested {"error":{"code","message"}}, and a flat object whose
  // "code", or else a string "error", gives the code. In the nested shape the message is read only
  // once a code is found.
  if (error && error->is_object()) {
    code = nonEmptyString(member(*error, "code"));
    if (code) message = nonEmptyString(member(*error, "message"));
  } else if (j.is_object()) {
    code = nonEmptyString(member(j, "code"));
    if (!code) code = nonEmptyString(error);
    message = nonEmptyString(member(j, "message"));
  }
  // Only a 4xx that names a code is a refusal; a 5xx, or a 4xx without a code, stays Unreachable
  // and moves on. A refusal without a message gets "HTTP <status>", such as "HTTP 404".
  if (reply.status <= 499 && code) {
    out.kind = Outcome::Kind::Refusal;
    out.status = reply.status;
    out.message = message.value_or("HTTP " + std::to_string(reply.status));
  }
  return out;
}

// Tries the base addresses in order until one answers with a success or a refusal.
Outcome exchange(const ApiClientOptions& options, HttpClient& http, RememberedBase& remembered,
                 const std::string& apiBase, const HttpRequest& request) {
  auto list = baseAddressList(apiBase, options.defaults, remembered.get());
  for (const auto& base : list) {
    HttpRequest r = request;
    r.url = base + request.url;
    auto reply = http.exchange(r);
    if (!reply) continue;
    Outcome out = classify(*reply);
    if (out.kind == Outcome::Kind::Unreachable) continue;
    // A single-entry list is a custom api_base, which is never remembered, and refusals leave the
    // remembered address unchanged.
    if (out.kind == Outcome::Kind::Success && list.size() > 1) remembered.set(base);
    return out;
  }
  // Every address either failed to connect or gave no usable answer.
  return Outcome{};
}

uint32_t variantNumber(const Json* v, uint32_t fallback) {
  // Negative, fractional or non-number values give the fallback.
  if (v && v->is_number_unsigned()) return uint32_t(v->get<uint64_t>());
  return fallback;
}

}  // namespace

// Letters, digits and * - . _ pass through, a space becomes '+', and each other byte becomes %XX
// in upper-case hex, so "a b/c" gives "a+b%2Fc".
std::string formEncode(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// http_ is built from options_.http, so options_ has to stay declared before http_ in the class.
ApiClient::ApiClient(ApiClientOptions options) : options_(std::move(options)), http_(options_.http) {}

Result<std::string> ApiClient::register_device(const std::string& apiBase, const std::string& deviceId) {
  SortedJson body = {{"app_version", kAppVersion}, {"device_id", deviceId}, {"platform", "linux"}};
  HttpRequest req{true, "/v1/auth/device", {"Content-Type: application/json"}, body.dump()};
  Outcome out = exchange(options_, http_, remembered_, apiBase, req);
  if (out.kind == Outcome::Kind::Unreachable) return Error{kUnreachable};
  if (out.kind == Outcome::Kind::Refusal) return Error{out.refusalText()};
  const Json* token = member(out.body, "token");
  if (!token || !token->is_string()) return Error{"auth response has no token"};
  return token->get<std::string>();
}

Result<Json> ApiClient::fetch_locations(const std::string& apiBase) {
  Outcome out = exchange(options_, http_, remembered_, apiBase, HttpRequest{false, "/v1/locations", {}, {}});
  if (out.kind == Outcome::Kind::Unreachable) return Error{kUnreachable};
  if (out.kind == Outcome::Kind::Refusal) return Error{out.refusalText()};
  const Json* locations = member(out.body, "locations");
  return locations ? *locations : Json::array();
}

ConfigResult ApiClient::fetch_config(const std::string& apiBase, const std::string& token,
                                     const ConfigRequest& request) {
  // split_ru is always sent; sni_variant is sent only when it is nonzero, since 0 means none was
  // requested.
  std::string path = "/v1/config?location=" + formEncode(request.location) +
                     "&protocol=" + formEncode(request.protocol) +
                     "&split_ru=" + (request.split_ru ? "true" : "false");
  if (request.sni_variant != 0) path += "&sni_variant=" + std::to_string(request.sni_variant);
  Outcome out = exchange(options_, http_, remembered_, apiBase, HttpRequest{false, path, {"authorization: Bearer " + token}, {}});
  if (out.kind == Outcome::Kind::Unreachable) return ConfigError{false, kUnreachable};
  if (out.kind == Outcome::Kind::Refusal) {
    // A 401 becomes the unauthorized error, so callers can tell a rejected token apart from other
    // refusals.
    if (out.status == 401) return ConfigError::Unauthorized();
    return ConfigError{false, out.refusalText()};
  }
  const Json* config = member(out.body, "config");
  if (!config) return ConfigError{false, "response has no config"};
  ConfigGrant grant;
  grant.config = *config;
  const Json* location = member(out.body, "location");
  const Json* protocol = member(out.body, "protocol");
  // The reply's location and protocol are used when they are strings; otherwise the requested ones
  // are kept.
  grant.location = location && location->is_string() ? location->get<std::string>() : request.location;
  grant.protocol = protocol && protocol->is_string() ? protocol->get<std::string>() : request.protocol;
  // A missing variant defaults to 0 and a missing count to 1.
  grant.sni_variant = variantNumber(member(out.body, "sni_variant"), 0);
  grant.sni_variants = variantNumber(member(out.body, "sni_variants"), 1);
  return grant;
}

}  // namespace corvane::app
