/*
 * Drives an nghttp3 client connection that does no I/O of its own. The QUIC layer feeds received
 * stream bytes to receive and sends whatever drain yields, while nghttp3 calls the static on*
 * functions with this object as user data. Each submitted request gets a Response in responses_,
 * which onHeader and onEndHeaders fill. fail, streamReset, streamClosed and failAll mark errors,
 * and the first error stays. Response bodies are thrown away and credited back through consumed_.
 * Calls go create, bindStreams, then submitRequest.
 */
#include "engine/quic/h3_client.h"

#include <charconv>

namespace corvane::engine::quic {
namespace {

// The session error code used when recording write or ack offsets fails.
constexpr uint64_t kInternalError = 0x0102;  // H3_INTERNAL_ERROR
// The cap on stored header fields per response; past it the request fails.
constexpr size_t kMaxResponseHeaders = 100;
// This is also given to nghttp3 as max_field_section_size.
constexpr size_t kMaxHeaderBytes = 64 << 10;

// The const_casts only satisfy nghttp3_nv's field types; the pointers refer to the caller's
// strings.
nghttp3_nv field(std::string_view name, std::string_view value) {
  return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP3_NV_FLAG_NONE};
}

// The view points into nghttp3's buffer, so onHeader copies it into std::string before storing it.
std::string_view text(nghttp3_rcbuf* buf) {
  auto v = nghttp3_rcbuf_get_buf(buf);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

}  // namespace

// The object is heap-allocated because h.get() is the user data that every callback casts back, so
// the object must not move.
Result<std::unique_ptr<H3Client>> H3Client::create(Consumed consumed) {
  std::unique_ptr<H3Client> h(new H3Client());
  h->consumed_ = std::move(consumed);
  nghttp3_callbacks callbacks{};
  callbacks.recv_data = onData;
  callbacks.deferred_consume = onDeferredConsume;
  callbacks.recv_header = onHeader;
  callbacks.end_headers = onEndHeaders;
  callbacks.stream_close = onStreamClose;
  callbacks.reset_stream = onReset;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = kMaxHeaderBytes;
  int rv = nghttp3_conn_client_new(&h->conn_, &callbacks, &settings, nullptr, h.get());
  if (rv != 0) return Error{std::string("http3: ") + nghttp3_strerror(rv)};
  return h;
}

H3Client::~H3Client() {
  if (conn_) nghttp3_conn_del(conn_);
}

Status H3Client::bindStreams(int64_t control, int64_t qpackEncoder, int64_t qpackDecoder) {
  // The QPACK streams are bound only if the control stream was bound without error.
  int rv = nghttp3_conn_bind_control_stream(conn_, control);
  if (rv == 0) rv = nghttp3_conn_bind_qpack_streams(conn_, qpackEncoder, qpackDecoder);
  if (rv != 0) return Error{std::string("http3: ") + nghttp3_strerror(rv)};
  return {};
}

Status H3Client::submitRequest(int64_t streamId, std::string_view method, std::string_view authority,
                               std::string_view path,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<nghttp3_nv> nva{field(":method", method), field(":scheme", "https"),
                              field(":authority", authority), field(":path", path)};
  for (const auto& [name, value] : headers) nva.push_back(field(name, value));
  // The entry is made before submitting so that callbacks find it. It replaces any older Response
  // for the id and is removed again if the submit fails.
  responses_[streamId] = Response{};
  int rv = nghttp3_conn_submit_request(conn_, streamId, nva.data(), nva.size(), nullptr, nullptr);
  if (rv != 0) {
    responses_.erase(streamId);
    return Error{std::string("http3 request: ") + nghttp3_strerror(rv)};
  }
  return {};
}

std::optional<H3Client::Failure> H3Client::receive(int64_t streamId, std::span<const uint8_t> data,
                                                   bool fin) {
  // A negative count is an nghttp3 error, which becomes a QUIC application error code for closing
  // the connection.
  nghttp3_ssize n = nghttp3_conn_read_stream(conn_, streamId, data.data(), data.size(), fin ? 1 : 0);
  if (n < 0) {
    int rv = static_cast<int>(n);
    return Failure{std::string("http3: ") + nghttp3_strerror(rv),
                   nghttp3_err_infer_quic_app_error_code(rv)};
  }
  // Bytes nghttp3 consumed are credited back to flow control; body bytes are credited in onData.
  if (n > 0) consumed_(streamId, static_cast<size_t>(n));
  return std::nullopt;
}

std::optional<H3Client::Failure> H3Client::drain(
    const std::function<void(int64_t, std::span<const uint8_t>, bool)>& sink) {
  for (;;) {
    int64_t streamId = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    // Each call yields up to 16 pending vectors of one stream. A streamId of -1 means nothing is
    // left to send.
    nghttp3_ssize n = nghttp3_conn_writev_stream(conn_, &streamId, &fin, vec, 16);
    if (n < 0) {
      int rv = static_cast<int>(n);
      return Failure{std::string("http3: ") + nghttp3_strerror(rv),
                     nghttp3_err_infer_quic_app_error_code(rv)};
    }
    if (streamId < 0) return std::nullopt;
    size_t total = 0;
    for (nghttp3_ssize i = 0; i < n; ++i) {
      sink(streamId, {vec[i].base, vec[i].len}, fin && i + 1 == n);
      total += vec[i].len;
    }
    // With no bytes but a fin, the bare end of stream must still reach sink. With neither,
    // draining is over.
    if (n == 0) {
      if (!fin) return std::nullopt;
      sink(streamId, {}, true);
    }
    // The connection has copied the bytes, so nghttp3 may let go of them at once.
    int rv = nghttp3_conn_add_write_offset(conn_, streamId, total);
    // The ack offset follows the write offset at once, because sink took the bytes whole.
    if (rv == 0 && total > 0) rv = nghttp3_conn_add_ack_offset(conn_, streamId, total);
    if (rv != 0) return Failure{std::string("http3: ") + nghttp3_strerror(rv), kInternalError};
  }
}

void H3Client::fail(int64_t streamId, const std::string& why) {
  auto it = responses_.find(streamId);
  // Unknown, completed or already failed streams are skipped, so the first cause stays.
  if (it == responses_.end() || it->second.complete || !it->second.error.empty()) return;
  it->second.error = why;
}

void H3Client::streamReset(int64_t streamId, uint64_t appErrorCode) {
  fail(streamId, "http3 response: stream reset by the server (code " +
                     std::to_string(appErrorCode) + ")");
  nghttp3_conn_shutdown_stream_read(conn_, streamId);
}

void H3Client::streamClosed(int64_t streamId, uint64_t appErrorCode) {
  fail(streamId, "http3 response: stream closed before the response");
  nghttp3_conn_close_stream(conn_, streamId, appErrorCode);
}

void H3Client::failAll(const std::string& why) {
  for (auto& [id, r] : responses_) {
    if (!r.complete && r.error.empty()) r.error = why;
  }
}

const H3Client::Response* H3Client::response(int64_t streamId) const {
  auto it = responses_.find(streamId);
  return it == responses_.end() ? nullptr : &it->second;
}

int H3Client::onHeader(nghttp3_conn*, int64_t streamId, int32_t, nghttp3_rcbuf* name,
                       nghttp3_rcbuf* value, uint8_t, void* self, void*) {
  auto* h = static_cast<H3Client*>(self);
  auto it = h->responses_.find(streamId);
  if (it == h->responses_.end() || it->second.complete) return 0;
  auto& r = it->second;
  auto n = text(name);
  auto v = text(value);
  // The status must be exactly three digits, so "20x" and "2000" both fail. The callback still
  // returns 0, so only this request fails and the session goes on.
  if (n == ":status") {
    int status = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), status);
    if (ec != std::errc() || end != v.data() + v.size() || v.size() != 3) {
      h->fail(streamId, "http3 response: bad status \"" + std::string(v) + "\"");
      return 0;
    }
    r.status = status;
    return 0;
  }
  // Pseudo-header fields other than :status are ignored.
  if (!n.empty() && n.front() == ':') return 0;
  if (r.headers.size() >= kMaxResponseHeaders) {
    h->fail(streamId, "http3 response: more than " + std::to_string(kMaxResponseHeaders) + " header fields");
    return 0;
  }
  r.headers.emplace_back(std::string(n), std::string(v));
  return 0;
}

int H3Client::onEndHeaders(nghttp3_conn*, int64_t streamId, int, void* self, void*) {
  auto* h = static_cast<H3Client*>(self);
  auto it = h->responses_.find(streamId);
  if (it == h->responses_.end() || !it->second.error.empty()) return 0;
  // An interim (1xx) answer is followed by the final one.
  if (it->second.status >= 100 && it->second.status < 200) {
    // The interim answer's status and headers are cleared so the final answer starts afresh.
    it->second.status = 0;
    it->second.headers.clear();
    return 0;
  }
  // A status of 0 means no :status field came in this header section.
  if (it->second.status == 0) {
    h->fail(streamId, "http3 response: no status");
    return 0;
  }
  it->second.complete = true;
  return 0;
}

int H3Client::onData(nghttp3_conn*, int64_t streamId, const uint8_t*, size_t len, void* self, void*) {
  // The body is not wanted; its bytes are credited back as they come.
  static_cast<H3Client*>(self)->consumed_(streamId, len);
  return 0;
}

int H3Client::onDeferredConsume(nghttp3_conn*, int64_t streamId, size_t len, void* self, void*) {
  static_cast<H3Client*>(self)->consumed_(streamId, len);
  return 0;
}

int H3Client::onStreamClose(nghttp3_conn*, int64_t streamId, uint64_t, void* self, void*) {
  // This has no effect once the header section is complete.
  static_cast<H3Client*>(self)->fail(streamId, "http3 response: stream closed before the response");
  return 0;
}

int H3Client::onReset(nghttp3_conn*, int64_t streamId, uint64_t code, void* self, void*) {
  // nghttp3 asks for a reset when the message it read breaks the rules.
  auto* h = static_cast<H3Client*>(self);
  h->fail(streamId, "http3 response: malformed (error " + std::to_string(code) + ")");
  // The stream is queued for the caller to reset; takeResets hands it over.
  h->resets_.push_back({streamId, code});
  return 0;
}

// exchange returns the queue and leaves resets_ empty for the next call.
std::vector<std::pair<int64_t, uint64_t>> H3Client::takeResets() { return std::exchange(resets_, {}); }

}  // namespace corvane::engine::quic
