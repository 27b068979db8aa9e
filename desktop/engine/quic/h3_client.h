// The HTTP/3 client side of a QUIC connection on nghttp3: the control and
// QPACK streams, request headers out, response headers in. It owns no QUIC
// stream: the connection feeds it received bytes and sends what it yields.
#pragma once

#include <nghttp3/nghttp3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace corvane::engine::quic {

class H3Client {
 public:
  // Received bytes that nghttp3 has consumed and that the connection's flow
  // control must credit back.
  using Consumed = std::function<void(int64_t streamId, size_t bytes)>;

  struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool complete = false;  // the header section ended
    std::string error;      // the request failed; non-empty once it did
  };

  static Result<std::unique_ptr<H3Client>> create(Consumed consumed);
  ~H3Client();
  H3Client(const H3Client&) = delete;
  H3Client& operator=(const H3Client&) = delete;

  Status bindStreams(int64_t control, int64_t qpackEncoder, int64_t qpackDecoder);
  Status submitRequest(int64_t streamId, std::string_view method, std::string_view authority,
                       std::string_view path,
                       const std::vector<std::pair<std::string, std::string>>& headers);

  // Feeds received stream bytes. An error is fatal to the HTTP/3 session:
  // the connection closes with appErrorCode.
  struct Failure {
    std::string text;
    uint64_t appErrorCode = 0;
  };
  std::optional<Failure> receive(int64_t streamId, std::span<const uint8_t> data, bool fin);
  // Hands every byte nghttp3 wants sent to sink, which must take it whole.
  std::optional<Failure> drain(
      const std::function<void(int64_t streamId, std::span<const uint8_t> data, bool fin)>& sink);

  void streamReset(int64_t streamId, uint64_t appErrorCode);
  void streamClosed(int64_t streamId, uint64_t appErrorCode);
  // Ends every unfinished request with this error.
  void failAll(const std::string& why);

  // Streams nghttp3 wants reset (stream id, error code) since the last call.
  std::vector<std::pair<int64_t, uint64_t>> takeResets();

  const Response* response(int64_t streamId) const;
  void forget(int64_t streamId) { responses_.erase(streamId); }

 private:
  H3Client() = default;
  static int onHeader(nghttp3_conn*, int64_t streamId, int32_t, nghttp3_rcbuf* name,
                      nghttp3_rcbuf* value, uint8_t, void* self, void*);
  static int onEndHeaders(nghttp3_conn*, int64_t streamId, int, void* self, void*);
  static int onData(nghttp3_conn*, int64_t streamId, const uint8_t*, size_t len, void* self, void*);
  static int onDeferredConsume(nghttp3_conn*, int64_t streamId, size_t len, void* self, void*);
  static int onStreamClose(nghttp3_conn*, int64_t streamId, uint64_t code, void* self, void*);
  static int onReset(nghttp3_conn*, int64_t streamId, uint64_t code, void* self, void*);
  void fail(int64_t streamId, const std::string& why);

  nghttp3_conn* conn_ = nullptr;
  Consumed consumed_;
  std::map<int64_t, Response> responses_;
  std::vector<std::pair<int64_t, uint64_t>> resets_;
};

}  // namespace corvane::engine::quic
