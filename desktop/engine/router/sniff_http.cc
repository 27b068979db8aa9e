/*
 * Recognises an HTTP/1 request head and reports its Host header. The bytes must begin with one of
 * the method tokens, or with a prefix of one, so a short read can wait for more. It then waits for
 * the blank line that ends the head, up to kMaxHead bytes, and requires " HTTP/1." in the request
 * line. Finally it scans the header lines for the first Host, stripping the port and lowering the
 * case.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "engine/router/sniff.h"

#include "common/text.h"

namespace corvane::engine {
namespace {

constexpr std::array<std::string_view, 9> kMethods = {
    "GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "CONNECT ", "PATCH ", "TRACE "};
constexpr size_t kMaxHead = 16 * 1024;

// "example.com:8080" → "example.com"; "[2001:db8::1]:80" → "2001:db8::1".
std::string hostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    // Without a closing bracket, everything after '[' is kept.
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos &&
                                              host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  std::string out(host);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Sniffed sniffHttp(std::span<const uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  bool methodFits = false;
  for (std::string_view m : kMethods) {
    size_t n = std::min(m.size(), text.size());
    // Comparing only the shared prefix lets "PO" fit "POST ", so a short first read asks for more
    // rather than failing.
    if (text.substr(0, n) == m.substr(0, n)) methodFits = true;
  }
  if (!methodFits) return {};
  size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // A head still open after 16 KiB is given up on as not HTTP.
    return text.size() < kMaxHead ? needMoreBytes() : Sniffed{};
  }
  std::string_view head = text.substr(0, end);
  size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  if (requestLine.find(" HTTP/1.") == std::string_view::npos) return {};
  Sniffed out{Sniffed::State::matched, "http", ""};
  while (lineEnd != std::string_view::npos) {
    head.remove_prefix(lineEnd + 2);
    lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    size_t colon = line.find(':');
    // Header names are matched case-insensitively and the first Host wins; a request without Host
    // still matches, with an empty domain.
    if (colon != std::string_view::npos && equalFold(trimHttpSpace(line.substr(0, colon)), "host")) {
      out.domain = hostWithoutPort(trimHttpSpace(line.substr(colon + 1)));
      break;
    }
  }
  return out;
}

}  // namespace corvane::engine
