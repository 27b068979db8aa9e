#include "scheme.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <string>
#include <string_view>

namespace corvane::shell {
namespace {

constexpr std::string_view kResourceRoot = "/net/corvane/desktop/ui";

// Case-sensitive suffix match: "/app.js" gives JavaScript, while "/APP.JS" or an unknown suffix
// falls back to application/octet-stream.
const char* contentType(std::string_view path) {
  auto ends = [&](std::string_view suffix) {
    // The size check comes first so substr never starts past the end of a path shorter than the
    // suffix.
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

void fail(WebKitURISchemeRequest* request, int code, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void onRequest(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  // Resource paths are looked up in the compiled-in bundle only; nothing
  // outside it can be named, whatever the path holds.
  std::string resource = std::string(kResourceRoot) + path;
  // Any failed lookup, whatever its reason, is answered as not found.
  GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) {
    fail(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  const char* type = contentType(path);
  // The type is set on the response and repeated in the explicit header list, because that list
  // replaces the response's headers.
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  // Only HTML carries the policy, e.g. "text/html; charset=utf-8"; scripts, styles and images are
  // governed by the page that loads them.
  if (std::string_view(type).starts_with("text/html"))
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only this function's own references; the finished request keeps what it still
  // needs.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void registerScheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kScheme, onRequest, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure scheme lets the page count as a secure context.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace corvane::shell
