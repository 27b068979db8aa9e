// HTTP/1.1 as the control interface reads and writes it: a request head
// parsed from bytes the caller has already bounded, the target split into
// path segments and query, and responses written whole.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace corvane::engine::control {

struct HttpRequest {
  std::string method;                // as sent, e.g. "GET"
  bool http10 = false;               // an HTTP/1.0 request, which closes after the answer
  std::string path;                  // the target before '?', still encoded
  std::vector<std::string> segments;  // the path's decoded, non-empty components
  std::map<std::string, std::string> query;  // decoded; the last of repeated keys
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  // The first header of that name (given in lower case), "" when absent.
  std::string header(std::string_view name) const;
  // Whether a comma-separated header holds token, compared without case.
  bool headerHas(std::string_view name, std::string_view token) const;
};

// Parses a request head: everything up to and including the blank line. The
// error says what was wrong, for a 400 answer.
Result<HttpRequest> parseRequestHead(std::string_view head);

// Decodes %XX escapes (and '+' as a space when plusIsSpace); none on a
// malformed escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // JSON unless a header says otherwise
};

// A JSON answer with that status.
HttpResponse jsonResponse(int status, std::string body);
// {"message": text} with that status, the form errors take.
HttpResponse messageResponse(int status, std::string_view text);
// No body.
HttpResponse emptyResponse(int status);

// The response's bytes, with Content-Length and, unless keepAlive,
// "Connection: close".
std::string writeResponse(const HttpResponse& r, bool keepAlive);
// A head without a length for a body sent in chunks.
std::string writeChunkedHead(const HttpResponse& r);
// One chunk of a chunked body; an empty text ends the body.
std::string writeChunk(std::string_view text);

std::string_view reasonPhrase(int status);

}  // namespace corvane::engine::control
