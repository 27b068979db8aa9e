#include "engine/transport/http_upgrade.h"

#include "common/text.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace corvane::engine::transport {
namespace {

constexpr size_t kMaxResponseHead = 16 * 1024;

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The value of a response header, or nothing.
std::optional<std::string> headerValue(std::string_view head, std::string_view name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalFold(trim(line.substr(0, colon)), name))
      return trim(line.substr(colon + 1));
    pos = end;
  }
  return std::nullopt;
}

}  // namespace

std::string websocketAccept(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

asio::awaitable<Result<std::vector<std::byte>>> upgrade(Conn& conn, const UpgradeRequest& r) {
  std::string host = r.host;
  std::string extra;
  for (const auto& [name, values] : r.headers) {
    if (equalFold(name, "Host")) {
      if (!values.empty()) host = values.front();
      continue;
    }
    for (const auto& v : values) extra += name + ": " + v + "\r\n";
  }
  std::string path = r.path.empty() ? "/" : r.path;
  if (path.front() != '/') path.insert(path.begin(), '/');
  std::string text = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                     "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
  if (!r.wsKey.empty())
    text += "Sec-WebSocket-Key: " + r.wsKey + "\r\nSec-WebSocket-Version: 13\r\n";
  text += extra + "\r\n";
  if (auto s = co_await conn.writeAll(std::as_bytes(std::span(text))); !s)
    co_return wrap("http upgrade", s.error());

  std::string head;
  std::vector<std::byte> buf(4096);
  size_t end;
  for (;;) {
    end = head.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (head.size() > kMaxResponseHead) co_return Error{"http upgrade: response head too long"};
    auto n = co_await conn.readSome(buf);
    if (!n) co_return wrap("http upgrade", n.error());
    if (*n == 0) co_return Error{"http upgrade: server closed the connection"};
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  std::string_view status(head.data(), head.find("\r\n"));
  if (status.size() < 12 || status.substr(0, 5) != "HTTP/" || status.substr(9, 3) != "101")
    co_return Error{"http upgrade: unexpected response: " + std::string(status.substr(0, 64))};
  std::string_view headers(head.data(), end + 2);
  if (!r.wsKey.empty()) {
    auto accept = headerValue(headers, "Sec-WebSocket-Accept");
    if (!accept || *accept != websocketAccept(r.wsKey))
      co_return Error{"websocket: bad Sec-WebSocket-Accept"};
  }
  auto rest = std::as_bytes(std::span(head)).subspan(end + 4);
  co_return std::vector<std::byte>(rest.begin(), rest.end());
}

asio::awaitable<Result<size_t>> PrefixedConn::readSome(std::span<std::byte> buf) {
  if (pos_ < prefix_.size() && !buf.empty()) {
    size_t n = std::min(buf.size(), prefix_.size() - pos_);
    std::memcpy(buf.data(), prefix_.data() + pos_, n);
    pos_ += n;
    if (pos_ == prefix_.size()) prefix_ = {};
    co_return n;
  }
  co_return co_await inner_->readSome(buf);
}

}  // namespace corvane::engine::transport
