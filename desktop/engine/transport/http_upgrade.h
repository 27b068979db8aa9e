// The HTTP/1.1 upgrade exchange that opens the ws and httpupgrade
// transports, and a Conn that first hands out bytes read past the response.
#pragma once

#include <string>
#include <vector>

#include "engine/options/options.h"
#include "engine/outbound/outbound.h"

namespace corvane::engine::transport {

struct UpgradeRequest {
  std::string host;         // Host header
  std::string path;         // request target; "/" when empty
  HttpHeaders headers;      // extra headers; a Host entry replaces host
  std::string wsKey;        // Sec-WebSocket-Key for ws; empty for httpupgrade
};

// Sends the request and reads a 101 response. Returns the bytes that came
// after the response headers.
asio::awaitable<Result<std::vector<std::byte>>> upgrade(Conn& conn, const UpgradeRequest& request);

// The Sec-WebSocket-Accept value for a key.
std::string websocketAccept(const std::string& key);

class PrefixedConn : public Conn {
 public:
  PrefixedConn(std::unique_ptr<Conn> inner, std::vector<std::byte> prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) override;
  asio::awaitable<Status> writeAll(std::span<const std::byte> data) override {
    return inner_->writeAll(data);
  }
  asio::awaitable<Status> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<Conn> inner_;
  std::vector<std::byte> prefix_;
  size_t pos_ = 0;
};

}  // namespace corvane::engine::transport
