/*
 * Fetches over HTTP/1.1 through an outbound. httpGetFollowing calls httpGet once per hop. httpGet
 * opens a connection with openHttpConn (a dial, then a TLS handshake for https), writes one GET
 * and hands the connection to readResponse. readResponse reads the head up to its blank line,
 * parses it with parseResponseHead, and seeds a BodyReader with the bytes read past the head.
 * readBody then takes the body by chunked framing, Content-Length or end of stream. parseHttpUrl,
 * hostHeader and resolveLocation produce the HttpUrl each hop dials and requests.
 */
#include "engine/http/http_client.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/text.h"

namespace corvane::engine {
namespace {

// Cap on a response head, and on a chunk-size or trailer line, while no CRLF has appeared.
// readResponseHead checks it before each read, so a head of up to kMaxHead plus one 4096-byte read
// can still be accepted.
constexpr size_t kMaxHead = 16 * 1024;

bool iequalsPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

// Bytes of one response, read as the parser asks for them.
class BodyReader {
 public:
  // buffered holds the bytes readResponseHead already read past the head; they are taken before
  // anything more is read from conn. The unread part of buf_ starts at pos_.
  BodyReader(Conn& conn, std::string buffered) : conn_(conn), buf_(std::move(buffered)) {}

  // Appends one read; false at end of stream.
  asio::awaitable<Result<bool>> fill() {
    // At most 16 KiB per call; a zero-byte read means end of stream, which is kept apart from an
    // error.
    std::array<std::byte, 16 * 1024> chunk;
    auto n = co_await conn_.readSome(chunk);
    if (!n) co_return n.error();
    if (*n == 0) co_return false;
    buf_.append(reinterpret_cast<const char*>(chunk.data()), *n);
    co_return true;
  }

  // One CRLF-terminated line without its end.
  asio::awaitable<Result<std::string>> line() {
    size_t end;
    // A line is refused once more than kMaxHead unread bytes have arrived with no CRLF, so the
    // buffer cannot grow without bound.
    while ((end = buf_.find("\r\n", pos_)) == std::string::npos) {
      if (buf_.size() - pos_ > kMaxHead) co_return Error{"malformed chunked body"};
      auto more = co_await fill();
      if (!more) co_return more.error();
      if (!*more) co_return Error{"connection closed before the end of the body"};
    }
    std::string out = buf_.substr(pos_, end - pos_);
    // Skips the CRLF itself, so the next line or chunk starts right after it.
    pos_ = end + 2;
    co_return out;
  }

  asio::awaitable<Status> take(size_t n, std::string& out) {
    // Waits until n unread bytes are buffered, then copies exactly n, leaving any following chunk
    // line in buf_.
    while (buf_.size() - pos_ < n) {
      auto more = co_await fill();
      if (!more) co_return more.error();
      if (!*more) co_return Error{"connection closed before the end of the body"};
    }
    out.append(buf_, pos_, n);
    pos_ += n;
    compact();
    co_return Status{};
  }

  // Body to end of stream: moves everything buffered into out, then reads until fill reports the
  // end. The size check follows each append, so ending the stream is the only way to succeed, with
  // at most maxBody bytes.
  asio::awaitable<Status> takeAll(std::string& out, size_t maxBody) {
    for (;;) {
      out.append(buf_, pos_, std::string::npos);
      buf_.clear();
      pos_ = 0;
      if (out.size() > maxBody) co_return Error{"response body too large"};
      auto more = co_await fill();
      if (!more) co_return more.error();
      if (!*more) co_return Status{};
    }
  }

 private:
  // Consumed bytes are erased only once more than 64 KiB have been taken, so small chunks do not
  // each shift the buffer; pos_ is reset with the erase because it indexes buf_.
  void compact() {
    if (pos_ > 64 * 1024) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }

  Conn& conn_;
  std::string buf_;
  size_t pos_ = 0;
};

// Each chunk is a hex size line, with extensions after ';' ignored, then that many bytes, then an
// empty line. A size of 0 ends the chunks; trailer lines are then read and discarded.
asio::awaitable<Status> readChunked(BodyReader& in, std::string& out, size_t maxBody) {
  for (;;) {
    auto sizeLine = co_await in.line();
    if (!sizeLine) co_return sizeLine.error();
    std::string_view digits = trimHttpSpace(std::string_view(*sizeLine).substr(0, sizeLine->find(';')));
    // At most 15 hex digits, so the size stays below 2^60; for "1a;ext=x" the digits are "1a" and
    // the size is 26.
    if (digits.empty() || digits.size() > 15) co_return Error{"malformed chunked body"};
    size_t size = 0;
    for (char c : digits) {
      int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                          : -1;
      if (v < 0) co_return Error{"malformed chunked body"};
      size = size * 16 + static_cast<size_t>(v);
    }
    if (size == 0) break;
    // Checked before taking, so an oversized chunk is refused without being buffered.
    if (out.size() + size > maxBody) co_return Error{"response body too large"};
    if (auto s = co_await in.take(size, out); !s) co_return s;
    auto end = co_await in.line();
    if (!end) co_return end.error();
    // The bytes after a chunk's data must be exactly CRLF; anything else means the data did not
    // match its declared size.
    if (!end->empty()) co_return Error{"malformed chunked body"};
  }
  // Trailer fields up to the empty line.
  for (;;) {
    auto trailer = co_await in.line();
    if (!trailer) co_return trailer.error();
    if (trailer->empty()) co_return Status{};
  }
}

// The body by the head's framing: chunked, Content-Length, or to the end.
asio::awaitable<Status> readBody(BodyReader& in, HttpResponse& response, size_t maxBody) {
  // Chunked framing wins when both fields are present. The test is a case-sensitive substring
  // search in the first Transfer-Encoding field.
  if (response.header("Transfer-Encoding").find("chunked") != std::string::npos)
    co_return co_await readChunked(in, response.body, maxBody);
  std::string length = response.header("Content-Length");
  // Without a Content-Length, the body runs until the peer closes the stream.
  if (length.empty()) co_return co_await in.takeAll(response.body, maxBody);
  // Only digits, at most 15 of them, so stoull gets a number it can convert; a value such as "-1"
  // or "+5" is refused here.
  bool valid = length.size() <= 15 && std::all_of(length.begin(), length.end(), [](char c) {
                 return std::isdigit(static_cast<unsigned char>(c));
               });
  if (!valid) co_return Error{"malformed HTTP response"};
  size_t n = std::stoull(length);
  if (n > maxBody) co_return Error{"response body too large"};
  co_return co_await in.take(n, response.body);
}

}  // namespace

// Needs "HTTP/1." plus one character, a space and three digits. For "HTTP/1.1 404 Not Found" the
// status is 4*100 + 0*10 + 4 = 404 and the reason is "Not Found".
Result<HttpResponse> parseResponseHead(std::string_view head) {
  // "HTTP/1.x NNN reason"
  if (head.size() < 12 || head.substr(0, 7) != "HTTP/1." || head[8] != ' ' ||
      !std::all_of(head.begin() + 9, head.begin() + 12,
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return Error{"malformed HTTP response"};
  }
  HttpResponse r;
  r.status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
  size_t pos = head.find("\r\n");
  // Without any CRLF the head is only the status line, and the reason runs to its end.
  r.reason = std::string(trimHttpSpace(head.substr(12, pos == std::string_view::npos ? pos : pos - 12)));
  // Each following CRLF-separated line is one field, split at its first colon, with spaces trimmed
  // from the value. A line with no colon, or one that starts with a colon, fails the whole head.
  // Duplicate names are kept in order.
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    pos = head.find("\r\n", start);
    std::string_view field = head.substr(start, pos == std::string_view::npos ? pos : pos - start);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return Error{"malformed HTTP response"};
    r.headers.emplace_back(std::string(field.substr(0, colon)),
                           std::string(trimHttpSpace(field.substr(colon + 1))));
  }
  return r;
}

// A linear scan, so the first field of a repeated name wins.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equalFold(key, name)) return value;
  return {};
}

Result<HttpUrl> parseHttpUrl(std::string_view url) {
  HttpUrl out;
  std::string_view rest;
  if (iequalsPrefix(url, "https://")) {
    out.tls = true;
    rest = url.substr(8);
  } else if (iequalsPrefix(url, "http://")) {
    rest = url.substr(7);
  } else {
    return Error{"unsupported URL: " + std::string(url)};
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (target.front() == '?') target.insert(target.begin(), '/');
  out.target = std::move(target);
  // Any '@' in the authority is refused rather than read as user info.
  if (authority.find('@') != std::string_view::npos)
    return Error{"URL with user info: " + std::string(url)};

  std::string_view port;
  // A bracketed IPv6 literal keeps its colons: "[::1]:8080" gives host "::1" and port "8080". Text
  // after ']' must be empty or start with ':'.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error{"bad host in URL: " + std::string(url)};
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error{"bad host in URL: " + std::string(url)};
      port = after.substr(1);
    }
  } else {
    // The first colon splits host from port, so an unbracketed "::1" fails for a missing host and
    // "fe80::1" fails at the port.
    size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return Error{"missing host in URL: " + std::string(url)};
  out.port = out.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    // value is compared with 65535 before each digit is added, so a long digit string stops before
    // unsigned can overflow. "0" is refused after the loop, and an empty port keeps the scheme's
    // default.
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535)
        return Error{"bad port in URL: " + std::string(url)};
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return Error{"bad port in URL: " + std::string(url)};
    out.port = static_cast<uint16_t>(value);
  }
  return out;
}

// A host with a colon is an IPv6 literal and gets its brackets back. The port appears only when it
// is not the scheme's default: http on 8080 gives "h:8080", https on 443 just "h".
std::string hostHeader(const HttpUrl& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != (url.tls ? 443 : 80)) host += ":" + std::to_string(url.port);
  return host;
}

// Dials the URL's host and port through out, leaving any name lookup to the outbound. For https it
// then runs the TLS handshake over that stream; tls is used only in that case.
asio::awaitable<Result<std::unique_ptr<Conn>>> openHttpConn(Outbound& out, const HttpUrl& url,
                                                            std::shared_ptr<TlsClientContext> tls) {
  // A named argument: g++ 12 mishandles a braced temporary in a co_await.
  Destination dest{url.host, url.port};
  auto conn = co_await out.dialTcp(std::move(dest));
  if (!conn) co_return conn.error();
  std::unique_ptr<Conn> stream = std::move(*conn);
  if (url.tls) {
    auto secured = co_await TlsConn::handshake(std::move(tls), std::move(stream));
    if (!secured) co_return secured.error();
    stream = std::move(*secured);
  }
  co_return stream;
}

// Reads 4 KiB at a time until CRLF CRLF arrives. Bytes after the blank line belong to the body and
// come back in rest; the head goes to parseResponseHead without its blank line.
asio::awaitable<Result<HttpResponse>> readResponseHead(Conn& conn, std::string& rest) {
  std::string head;
  std::array<std::byte, 4096> buf;
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxHead) co_return Error{"response head too long"};
    auto n = co_await conn.readSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return Error{"connection closed before the response head"};
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  rest = head.substr(end + 4);
  co_return parseResponseHead(std::string_view(head).substr(0, end));
}

asio::awaitable<Result<HttpResponse>> readResponse(Conn& conn, size_t maxBody) {
  std::string rest;
  auto response = co_await readResponseHead(conn, rest);
  if (!response) co_return response.error();
  // 304 and the like carry no body whatever their fields say.
  if (response->status == 304 || response->status == 204 || response->status / 100 == 1)
    co_return response;
  // The bytes read past the head seed the body reader's buffer, so no part of the body is lost.
  BodyReader in(conn, std::move(rest));
  if (auto body = co_await readBody(in, *response, maxBody); !body) co_return body.error();
  co_return response;
}

// Asks for identity encoding, so the body arrives as readBody expects it, and sends Connection:
// close, so each connection carries one request. The connection is closed on every path once it is
// open, whether the write fails or the read ends.
asio::awaitable<Result<HttpResponse>> httpGet(Outbound& out, const HttpUrl& url,
                                              std::shared_ptr<TlsClientContext> tls,
                                              const HttpHeaderList& extraHeaders, size_t maxBody) {
  auto opened = co_await openHttpConn(out, url, std::move(tls));
  if (!opened) co_return opened.error();
  std::unique_ptr<Conn> conn = std::move(*opened);
  std::string request = "GET " + url.target + " HTTP/1.1\r\nHost: " + hostHeader(url) +
                        "\r\nUser-Agent: corvane\r\nAccept-Encoding: identity\r\n"
                        "Connection: close\r\n";
  for (const auto& [name, value] : extraHeaders) request += name + ": " + value + "\r\n";
  request += "\r\n";
  if (auto s = co_await conn->writeAll(std::as_bytes(std::span(request))); !s) {
    conn->close();
    co_return s.error();
  }
  auto response = co_await readResponse(*conn, maxBody);
  conn->close();
  co_return response;
}

// An absolute http(s) Location replaces the URL, and "//host/p" keeps the base's scheme;
// parseHttpUrl drops the fragment in both cases. "/p" keeps the host and port and replaces the
// target. Any other value joins the directory of the base path: base "/a/b?x" with "c" gives
// "/a/c".
Result<HttpUrl> resolveLocation(const HttpUrl& base, std::string_view location) {
  if (location.empty()) return Error{"redirect without a location"};
  if (iequalsPrefix(location, "http://") || iequalsPrefix(location, "https://"))
    return parseHttpUrl(location);
  if (location.substr(0, 2) == "//")
    return parseHttpUrl(std::string(base.tls ? "https:" : "http:") + std::string(location));
  HttpUrl out = base;
  if (location.front() == '/') {
    out.target = std::string(location);
  } else {
    // Relative to the directory of the base path, without its query.
    std::string path = base.target.substr(0, base.target.find('?'));
    out.target = path.substr(0, path.rfind('/') + 1) + std::string(location);
  }
  if (auto hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  return out;
}

// Each hop gets a TLS context from tlsFor only when its URL is https, so a redirect from http to
// https still gets one. Every hop is a GET, whatever the redirect code. Anything but the five
// redirect codes, errors included, is returned as it is. With maxRedirects 10, at most 11 requests
// are made, and an 11th redirect ends in an error.
asio::awaitable<Result<HttpResponse>> httpGetFollowing(Outbound& out, HttpUrl url,
                                                       const TlsForUrl& tlsFor,
                                                       const HttpHeaderList& extraHeaders,
                                                       size_t maxBody, int maxRedirects) {
  for (int hops = 0;; ++hops) {
    std::shared_ptr<TlsClientContext> tls;
    if (url.tls) {
      auto made = tlsFor(url);
      if (!made) co_return made.error();
      tls = std::move(*made);
    }
    auto response = co_await httpGet(out, url, std::move(tls), extraHeaders, maxBody);
    if (!response) co_return response;
    int status = response->status;
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect) co_return response;
    if (hops == maxRedirects)
      co_return Error{"stopped after " + std::to_string(maxRedirects) + " redirects"};
    auto next = resolveLocation(url, response->header("Location"));
    if (!next) co_return next.error();
    url = std::move(*next);
  }
}

}  // namespace corvane::engine
