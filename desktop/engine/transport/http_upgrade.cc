/*
 * Performs the client side of an HTTP/1.1 upgrade on an open Conn and returns any bytes the server
 * sent after the 101 response head. PrefixedConn then replays those bytes ahead of the inner
 * stream, so early bytes of the upgraded protocol are not lost.
 */
#include "engine/transport/http_upgrade.h"

#include "common/text.h"
#include "engine/http/http_client.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace corvane::engine::transport {

std::string websocketAccept(const std::string& key) {
  // The key is joined with the handshake's fixed GUID, hashed with SHA-1 and base64-encoded. The
  // 20-byte digest needs 4*7 = 28 characters plus the terminator EVP_EncodeBlock writes, hence the
  // 29-byte buffer.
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
    // A Host entry replaces r.host using only its first value; every other header gets one line
    // per value.
    if (equalFold(name, "Host")) {
      if (!values.empty()) host = values.front();
      continue;
    }
    for (const auto& v : values) extra += name + ": " + v + "\r\n";
  }
  std::string path = r.path.empty() ? "/" : r.path;
  // A path such as "ws" is sent as "/ws".
  if (path.front() != '/') path.insert(path.begin(), '/');
  std::string text = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                     "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
  if (!r.wsKey.empty())
    text += "Sec-WebSocket-Key: " + r.wsKey + "\r\nSec-WebSocket-Version: 13\r\n";
  text += extra + "\r\n";
  if (auto s = co_await conn.writeAll(std::as_bytes(std::span(text))); !s)
    co_return wrap("http upgrade", s.error());

  std::string rest;
  auto response = co_await readResponseHead(conn, rest);
  if (!response) co_return wrap("http upgrade", response.error());
  if (response->status != 101) {
    co_return Error{"http upgrade: unexpected response: " + std::to_string(response->status) + " " +
                    response->reason.substr(0, 64)};
  }
  // The accept value is checked only when a key was sent, so httpupgrade skips it.
  if (!r.wsKey.empty() && response->header("Sec-WebSocket-Accept") != websocketAccept(r.wsKey))
    co_return Error{"websocket: bad Sec-WebSocket-Accept"};
  auto bytes = std::as_bytes(std::span(rest));
  co_return std::vector<std::byte>(bytes.begin(), bytes.end());
}

asio::awaitable<Result<size_t>> PrefixedConn::readSome(std::span<std::byte> buf) {
  // Reads come only from the leftover prefix until it is drained, never mixed with inner bytes.
  // The drained prefix is freed, and later reads, or an empty buf, go straight to inner.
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
