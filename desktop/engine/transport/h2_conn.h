// A byte stream carried in one HTTP/2 request and its response, for the http
// transport (request and response bodies are the stream) and the grpc one
// (each chunk is a gRPC message holding a protobuf "Hunk" {bytes data = 1}).
// Uses nghttp2 on memory buffers; one HTTP/2 connection per stream.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/options/options.h"
#include "engine/outbound/outbound.h"

namespace corvane::engine::transport {

struct H2Request {
  std::string method;     // "PUT" for http, "POST" for grpc
  std::string scheme;     // "https" or "http"
  std::string authority;
  std::string path;
  HttpHeaders headers;
  bool grpc = false;
};

// The health check of an idle connection: after idle without a byte from the
// server, a PING; a connection that then stays silent for pingTimeout fails.
struct H2KeepAlive {
  std::chrono::nanoseconds idle{0};         // 0 = no health check
  std::chrono::nanoseconds pingTimeout{0};  // wait for any byte after the PING
};

class H2Conn : public Conn {
 public:
  // Opens the connection and sends the request headers; the response headers
  // are checked on the first read.
  static asio::awaitable<Result<std::unique_ptr<Conn>>> open(std::unique_ptr<Conn> inner,
                                                             H2Request request,
                                                             H2KeepAlive keepAlive = {});
  ~H2Conn() override;

  asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) override;
  asio::awaitable<Status> writeAll(std::span<const std::byte> data) override;
  // Ends the request body.
  asio::awaitable<Status> shutdownWrite() override;
  void close() override;

  struct Session;

 private:
  explicit H2Conn(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  std::shared_ptr<Session> s_;
};

// Appends one gRPC message carrying data in a Hunk.
void appendGrpcHunk(std::vector<std::byte>& out, std::span<const std::byte> data);
// Moves the data of every complete message at the front of in to out; the
// bytes of in it used. A message without field 1 adds nothing.
Result<size_t> takeGrpcHunks(std::span<const std::byte> in, std::vector<std::byte>& out);

}  // namespace corvane::engine::transport
