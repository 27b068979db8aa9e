// HTTP exchanges with libcurl under the backend client's fixed rules:
// HTTP/1.1, verified TLS, 6 s connect and 20 s overall time-outs, at most 5
// redirects (authorization is not sent on to another host), no proxy, no
// cookies, a 10 MiB body limit and the application's User-Agent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace corvane::app {

constexpr size_t kBodyLimit = 10 * 1024 * 1024;

struct HttpOptions {
  // PEM file of trusted roots; empty: the system's trust store.
  std::string caFile;
  // "host:port:address" entries that bypass name resolution (tests only).
  std::vector<std::string> resolve;
};

struct HttpRequest {
  bool post = false;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with post
};

struct HttpReply {
  long status = 0;
  std::string body;  // whole, at most kBodyLimit bytes
};

// One client for the process's requests, safe to use from several threads at
// once. What a request would otherwise redo is shared: the trusted roots are
// read once, name lookups and TLS sessions are kept for the next request, and
// finished transfer handles (with their open connections) wait in a small
// pool for the next one, so a connect's requests reuse connections.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A reply with its whole body, or an error when there was none to be had:
  // bad URL, resolution, connect, TLS, time-out, too many redirects, a body
  // over the limit or cut short.
  Result<HttpReply> exchange(const HttpRequest& request);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace corvane::app
