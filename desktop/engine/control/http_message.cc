/*
 * Parses an HTTP/1.1 request head into HttpRequest and writes responses back as text.
 * parseRequestHead splits the request line and hands the target to parseTarget for decoded path
 * segments and query pairs. It stores each header under a lowercased name with a trimmed value,
 * which header and headerHas rely on when they compare names exactly. writeResponse frames a whole
 * answer with Content-Length, while writeChunkedHead and writeChunk frame a stream of unknown
 * length.
 */
#include "engine/control/http_message.h"

#include <algorithm>
#include <cstdio>

#include "common/json.h"
#include "common/text.h"

namespace corvane::engine::control {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A token is one or more visible ASCII characters other than the listed separators, so spaces,
// control bytes and non-ASCII bytes fail.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c > 32 && c < 127 && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
                                    std::string_view::npos;
  });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// r.path keeps the raw path. Segments are split on '/' before decoding, and empty segments are
// skipped, so "/proxies//a%2Fb/" gives "proxies" and "a/b". In the query, a pair without '=' gets
// an empty value, and a repeated key keeps its last value.
Status parseTarget(std::string_view target, HttpRequest& r) {
  if (target.empty() || target.front() != '/') return Error{"bad request target"};
  size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  std::string_view path = r.path;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty()) continue;
    auto decoded = percentDecode(part, false);
    if (!decoded) return Error{"bad escape in path"};
    r.segments.push_back(std::move(*decoded));
  }
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) return Error{"bad escape in query"};
    r.query[*key] = std::move(*value);
  }
  return {};
}

}  // namespace

// The name must be lowercase to match. The first field with that name wins, and an absent header
// reads as an empty string.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

// Every field with that name is split on commas and trimmed, so "Connection: keep-alive, Upgrade"
// holds "upgrade" in any letter case.
bool HttpRequest::headerHas(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : headers) {
    if (k != name) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (equalFold(trimHttpSpace(rest.substr(0, comma)), token)) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '%') {
      // A '%' needs two characters after it: "%4" at the end fails, while "%41" gives "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<HttpRequest> parseRequestHead(std::string_view head) {
  HttpRequest r;
  size_t end = head.find("\r\n");
  if (end == std::string_view::npos) return Error{"no request line"};
  std::string_view line = head.substr(0, end);
  std::string_view rest = head.substr(end + 2);
  // For "GET /a HTTP/1.1", sp1 is 3, sp2 is 6 and the target is "/a". A target containing a space
  // leaves a version string that is refused.
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Error{"bad request line"};
  r.method = std::string(line.substr(0, sp1));
  if (!isToken(r.method)) return Error{"bad method"};
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Error{"unsupported HTTP version"};
  r.http10 = version == "HTTP/1.0";
  if (auto s = parseTarget(line.substr(sp1 + 1, sp2 - sp1 - 1), r); !s) return s.error();
  while (!rest.empty()) {
    size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return Error{"unterminated header line"};
    std::string_view field = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    if (field.empty()) break;
    size_t colon = field.find(':');
    // A space before the colon, or a folded continuation line, fails the token test and is
    // refused.
    if (colon == std::string_view::npos || !isToken(field.substr(0, colon)))
      return Error{"bad header line"};
    r.headers.emplace_back(lower(field.substr(0, colon)), std::string(trimHttpSpace(field.substr(colon + 1))));
  }
  return r;
}

HttpResponse jsonResponse(int status, std::string body) {
  return HttpResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

HttpResponse messageResponse(int status, std::string_view text) {
  return jsonResponse(status, writeJson(Json{{"message", text}}));
}

HttpResponse emptyResponse(int status) { return HttpResponse{status, {}, {}}; }

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

namespace {

std::string statusAndHeaders(const HttpResponse& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                    std::string(reasonPhrase(r.status)) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  return out;
}

}  // namespace

std::string writeResponse(const HttpResponse& r, bool keepAlive) {
  std::string out = statusAndHeaders(r);
  // 204 and 101 carry no body. Every other status states its body's length, even when the body is
  // empty, so a keep-alive client knows where it ends.
  if (r.status != 204 && r.status != 101)
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

std::string writeChunkedHead(const HttpResponse& r) {
  return statusAndHeaders(r) + "Transfer-Encoding: chunked\r\n\r\n";
}

// The size is in hex: "abc\n" becomes "4\r\nabc\n\r\n", and empty text gives "0\r\n\r\n", which
// ends the stream.
std::string writeChunk(std::string_view text) {
  char size[20];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", text.size());
  std::string out(size, static_cast<size_t>(n));
  out += text;
  out += "\r\n";
  return out;
}

}  // namespace corvane::engine::control
