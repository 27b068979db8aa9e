#include "engine/outbound/urltest/url_probe.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace corvane::engine {
namespace {

constexpr size_t kMaxHead = 16 * 1024;

bool iequalsPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

std::string hostHeader(const ProbeUrl& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != (url.tls ? 443 : 80)) host += ":" + std::to_string(url.port);
  return host;
}

bool validStatusLine(std::string_view head) {
  // "HTTP/1.x NNN"
  if (head.size() < 12 || head.substr(0, 7) != "HTTP/1." || head[8] != ' ') return false;
  return std::all_of(head.begin() + 9, head.begin() + 12,
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

asio::awaitable<Status> exchange(Conn& conn, const ProbeUrl& url) {
  std::string request = "HEAD " + url.target + " HTTP/1.1\r\nHost: " + hostHeader(url) +
                        "\r\nUser-Agent: corvane\r\nConnection: close\r\n\r\n";
  auto bytes = std::as_bytes(std::span(request));
  if (auto s = co_await conn.writeAll(bytes); !s) co_return s;
  std::string head;
  std::array<std::byte, 2048> buf;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHead) co_return Error{"response head too long"};
    auto n = co_await conn.readSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return Error{"connection closed before the response head"};
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (!validStatusLine(head)) co_return Error{"malformed HTTP response"};
  co_return Status{};
}

}  // namespace

Result<ProbeUrl> parseProbeUrl(std::string_view url) {
  ProbeUrl out;
  std::string_view rest;
  if (iequalsPrefix(url, "https://")) {
    out.tls = true;
    rest = url.substr(8);
  } else if (iequalsPrefix(url, "http://")) {
    rest = url.substr(7);
  } else {
    return Error{"unsupported probe URL: " + std::string(url)};
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (target.front() == '?') target.insert(target.begin(), '/');
  out.target = std::move(target);
  if (authority.find('@') != std::string_view::npos)
    return Error{"probe URL with user info: " + std::string(url)};

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error{"bad host in probe URL: " + std::string(url)};
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error{"bad host in probe URL: " + std::string(url)};
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return Error{"missing host in probe URL: " + std::string(url)};
  out.port = out.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535)
        return Error{"bad port in probe URL: " + std::string(url)};
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return Error{"bad port in probe URL: " + std::string(url)};
    out.port = static_cast<uint16_t>(value);
  }
  return out;
}

asio::awaitable<Result<std::chrono::nanoseconds>> probeDelay(
    Outbound& out, const ProbeUrl& url, std::shared_ptr<TlsClientContext> tls,
    const SteadyClock& clock) {
  auto start = clock();
  Destination dest{url.host, url.port};
  auto conn = co_await out.dialTcp(std::move(dest));
  if (!conn) co_return conn.error();
  std::unique_ptr<Conn> stream = std::move(*conn);
  if (url.tls) {
    auto secured = co_await TlsConn::handshake(std::move(tls), std::move(stream));
    if (!secured) co_return secured.error();
    stream = std::move(*secured);
  }
  auto exchanged = co_await exchange(*stream, url);
  auto arrived = clock();
  stream->close();
  if (!exchanged) co_return exchanged.error();
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(arrived - start);
}

}  // namespace corvane::engine
