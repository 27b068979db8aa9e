/*
 * Runs a QUIC client connection on ngtcp2 with GnuTLS keys, carrying byte streams, unreliable
 * datagrams and HTTP/3 requests over asio UDP sockets. connect() builds a ConnectionImpl: its
 * start() opens the socket, the TLS session and the ngtcp2 connection, and handshake() waits for
 * the handshake before a ConnectionHandle is handed out. Received packets go from onReadable
 * through ngtcp2_conn_read_pkt into the callbacks, which fill per-stream buffers and wake
 * coroutines through Notifiers. Writes and datagrams are queued; flush() pulls packets from
 * ngtcp2, paces them, groups them into per-socket batches and re-arms the timer. Only terminate()
 * sets closed_; it gives every stream an error and wakes every waiter, and each waiter rechecks
 * its condition after waking.
 */
#include "engine/quic/quic_connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/quic/ack_rate.h"
#include "engine/quic/h3_client.h"
#include "engine/quic/rate_pacer.h"
#include "engine/quic/tls_session.h"
#include "engine/quic/udp_socket.h"

namespace corvane::engine::quic {
namespace {

using Clock = std::chrono::steady_clock;

// Also the size of the buffer each packet is written into; a packet transform's overhead is taken
// off it before ngtcp2 sees the limit.
constexpr size_t kMaxUdpPayload = 1452;            // 1500-byte MTU less IPv6 and UDP headers
// 2 << 20 is 2 MiB. write() waits once end - base reaches it, so only acknowledgements free room.
constexpr size_t kStreamSendBuffer = 2 << 20;      // written but unacknowledged, per stream
// write() copies at most 64 KiB into each out chunk, which also bounds what one ngtcp2_vec covers.
constexpr size_t kSendChunk = 64 << 10;
// Minimum capacity of a receive chunk, so later small frames can be appended to it.
constexpr size_t kReceiveChunk = 64 << 10;
constexpr size_t kPacedBatch = 10;                 // packets the fixed-rate sender releases per wake-up
constexpr size_t kMaxQueuedDatagrams = 1024;       // each way
// 5,000,000 ns is 5 ms.
constexpr uint64_t kLossPollInterval = 5'000'000;  // ns between looks at the streams' losses
// A flush that stops at this count posts another flush, so other handlers run in between.
constexpr size_t kMaxPacketsPerFlush = 1024;
constexpr size_t kMaxBatch = 64;                   // packets per send call
// Sums to 41 bytes, the worst-case short-header cost that maxDatagramPayload takes off the path's
// payload size.
constexpr size_t kShortHeaderOverhead = 1 + 20 + 4 + 16;  // flags, longest cid, packet number, tag
// Sent as initial_max_streams_uni; the server may open no bidirectional streams, since
// initial_max_streams_bidi is 0.
constexpr uint64_t kRemoteUniStreams = 16;         // the server's HTTP/3 control and QPACK streams
// The HTTP/3 H3_REQUEST_CANCELLED code, used to reset request streams that are abandoned.
constexpr uint64_t kH3RequestCancelled = 0x010c;

// Steady-clock nanoseconds, the unit of ngtcp2 timestamps and durations; every timestamp passed to
// ngtcp2 here comes from it.
ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

ngtcp2_duration nanos(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

// Bytes of a QUIC variable-length integer holding v: 100 needs 2, 20000 needs 4.
size_t varintLength(uint64_t v) {
  return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8;
}

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Wakes every coroutine waiting on it; each then rechecks what it waits for.
class Notifier {
 public:
  // The expiry is set to the far future, so the timer never fires on its own; only notify() or
  // cancellation ends a wait.
  explicit Notifier(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  // False when the waiting coroutine was cancelled.
  asio::awaitable<bool> wait() {
    std::error_code ec;
    // notify() and cancellation both end the wait with an error code, so the code alone cannot
    // tell them apart; the cancellation state decides.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
  }
  // asio cancels only waits already pending, so a notify() with no waiter is lost; every caller
  // therefore checks its condition before each wait, in a loop.
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// State of one QUIC stream, shared by the ngtcp2 callbacks, flush() and the coroutines that read
// and write it. Both streams_ and the stream's StreamConn hold it, so it outlives its removal from
// the map.
struct Stream {
  Stream(const asio::any_io_executor& ex, int64_t id) : id(id), readable(ex), writable(ex) {}
  int64_t id;
  bool h3 = false;  // nghttp3 reads and writes it

  // Chunks can hold several frames: recv_stream_data appends to the last chunk while it has spare
  // capacity.
  std::deque<std::vector<std::byte>> in;  // received, not yet read
  size_t inFront = 0;                      // read from in.front()
  bool finReceived = false;
  // Once set, read() reports it ahead of any bytes still buffered.
  std::optional<std::string> readError;

  std::deque<std::vector<std::byte>> out;  // written, not yet acknowledged; out.front() at base
  // Stream offsets: base is where out.front() starts, sent is how far ngtcp2 has taken the data,
  // end is everything written. end - base is what counts against kStreamSendBuffer.
  uint64_t base = 0, sent = 0, end = 0;
  // finQueued records the caller's shutdown; finSent is set once a packet carried FIN with sent
  // equal to end.
  bool finQueued = false, finSent = false;
  std::optional<std::string> writeError;
  bool queued = false;  // in the send queue
  bool detached = false;  // its Conn is gone
  size_t lossesCounted = 0;  // of ngtcp2's lost packets with its data, those AckRate has seen

  // readable wakes readers on new data, FIN, reset or close; writable wakes writers on
  // acknowledgements, stop-sending or close.
  Notifier readable, writable;
};

// Owns the ngtcp2 connection and all state around it. Handlers and coroutines capture
// shared_from_this, so the object lives as long as any of them is pending.
class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(asio::any_io_executor ex, asio::ip::udp::endpoint server, ClientConfig config)
      : ex_(std::move(ex)),
        serverEndpoint_(server),
        config_(std::move(config)),
        changed_(ex_),
        datagramArrived_(ex_),
        timer_(ex_) {}
  ~ConnectionImpl();

  Status start();
  asio::awaitable<Status> handshake();
  const asio::any_io_executor& executor() const { return ex_; }

  asio::awaitable<Result<std::unique_ptr<Conn>>> openStream();
  asio::awaitable<Result<size_t>> read(std::shared_ptr<Stream> s, std::span<std::byte> buf);
  asio::awaitable<Status> write(std::shared_ptr<Stream> s, std::span<const std::byte> data);
  Status shutdownWrite(Stream& s);
  void closeStream(Stream& s);

  size_t maxDatagramPayload() const;
  Status sendDatagram(std::span<const std::byte> payload);
  asio::awaitable<Result<size_t>> receiveDatagram(std::span<std::byte> buf);
  asio::awaitable<Status> migrate(asio::ip::udp::endpoint newServer);
  void setSendRate(uint64_t bytesPerSec);
  uint64_t sendRate() const { return config_.sendRateBytesPerSec; }
  bool closed() const { return closed_; }
  std::string closeReason() const { return closeReason_; }
  void close(uint64_t appErrorCode, std::string_view reason);
  asio::awaitable<Result<Connection::H3Response>> h3Request(
      std::string_view method, std::string_view authority, std::string_view path,
      std::vector<std::pair<std::string, std::string>> headers);

 private:
  // ngtcp2's crypto helpers reach the connection through connRef_, whose user_data is this object.
  static ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnectionImpl*>(ref->user_data)->conn_;
  }
  static ConnectionImpl* self(void* user) { return static_cast<ConnectionImpl*>(user); }
  ngtcp2_callbacks callbacks();

  std::string prefix() const;
  void startReading(UdpSocket* socket);
  void onReadable(UdpSocket* socket);
  void armTimer();
  // Feeds the streams' newly lost packets to ackRate_ and paces at the send
  // rate over the ack rate.
  void countLosses(ngtcp2_tstamp ts);
  void scheduleFlush();
  void flush();
  // Adds one packet to the batch, sending the batch first when it cannot take it.
  bool batchPacket(const ngtcp2_path& path, std::span<const uint8_t> packet);
  bool sendBatch();
  void retryWhenWritable(UdpSocket* socket);
  UdpSocket* socketFor(const ngtcp2_addr& local);
  // Closes one socket; its pending handlers finish first.
  void dropSocket(size_t index);
  // Ends the connection after a library error, with the words for it.
  void fail(int liberr);
  void terminate(std::string reason);
  void sendClose(const ngtcp2_connection_close_error& ccerr);
  void enqueue(Stream& s);
  asio::awaitable<Result<int64_t>> openBidi();
  asio::awaitable<Status> startH3();
  void pumpH3();
  void failH3(const H3Client::Failure& f);
  void abandonRequest(int64_t id);
  std::shared_ptr<Stream> addStream(int64_t id);

  asio::any_io_executor ex_;
  asio::ip::udp::endpoint serverEndpoint_;
  ClientConfig config_;
  SocketOptions socketOptions_;
  // Holds more than one socket only after migrate(), which keeps the previous socket and drops
  // older ones.
  std::vector<std::unique_ptr<UdpSocket>> sockets_;  // the current one last
  // The server as ngtcp2's paths and the error prefix name it; replaced only after a migration is
  // validated.
  SocketAddress server_;
  // Handed to TlsSession so the crypto side can get back to conn_ through connOf.
  ngtcp2_crypto_conn_ref connRef_{connOf, this};
  std::optional<TlsSession> tls_;
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<H3Client> h3_;
  // True while startH3 opens its streams, so concurrent requests wait instead of starting HTTP/3
  // twice.
  bool h3Starting_ = false;

  // Every tracked stream ngtcp2 still knows, including server streams buffered before HTTP/3
  // starts; entries leave on stream close or in terminate.
  std::unordered_map<int64_t, std::shared_ptr<Stream>> streams_;
  // Ids of streams with data or FIN to send, in round-robin order; Stream::queued keeps each id in
  // it once.
  std::deque<int64_t> sendQueue_;
  // Outgoing datagrams wait for flush, incoming ones for receiveDatagram; each queue is capped at
  // kMaxQueuedDatagrams.
  std::deque<std::vector<std::byte>> datagramsOut_, datagramsIn_;

  Notifier changed_;  // handshake, close, stream credit, path validation, HTTP/3 answers
  Notifier datagramArrived_;
  asio::steady_timer timer_;

  bool handshakeDone_ = false;
  bool confirmed_ = false;  // the server confirmed the handshake: migration allowed
  bool closed_ = false;
  std::string closeReason_;
  // Set when HTTP/3 code fails inside a callback that can only return NGTCP2_ERR_CALLBACK_FAILURE,
  // so fail() can report the real cause and application error code.
  std::optional<H3Client::Failure> callbackFailure_;
  // flushPosted_ merges posted flushes, inFlush_ stops re-entry, waitingWritable_ holds flushes
  // while a batch waits for the kernel.
  bool flushPosted_ = false;
  bool inFlush_ = false;
  bool waitingWritable_ = false;

  // Tracks only a migration started by migrate(); onReadable uses validating to choose the path of
  // packets on the newest socket.
  enum class PathState { idle, validating, succeeded, failed };
  PathState path_ = PathState::idle;

  // The packets of one send call: same path, same size but the last.
  struct Batch {
    UdpSocket* socket = nullptr;
    SocketAddress to;
    std::vector<std::byte> bytes;
    size_t segment = 0, count = 0;
    bool sealed = false;  // a short packet ended it
  } batch_;
  // Scratch output of the transform's encode and decode, reused by every packet; each use is
  // consumed before the next.
  std::vector<std::byte> transformed_;
  std::optional<RatePacer> pacer_;  // with a fixed send rate
  AckRate ackRate_;                 // of packets with stream data, with a fixed send rate
  ngtcp2_tstamp lossesPolled_ = 0;  // when countLosses last looked at the streams
  ngtcp2_tstamp pacerWake_ = 0;     // when the pacer lets the next packet out (0: not waiting)
  ngtcp2_tstamp timerDue_ = 0;      // when timer_ fires (0: not armed)
};

// Names the server in error text, worded by whether the handshake has finished.
std::string ConnectionImpl::prefix() const {
  return std::string(handshakeDone_ ? "quic connection to " : "quic handshake with ") +
         server_.text();
}

// The HTTP/3 client goes before the ngtcp2 connection that feeds it.
ConnectionImpl::~ConnectionImpl() {
  h3_.reset();
  if (conn_) ngtcp2_conn_del(conn_);
}

// Connects ngtcp2 to its stock GnuTLS crypto helpers and to lambdas that reach this object through
// the user pointer given to ngtcp2_conn_client_new.
ngtcp2_callbacks ConnectionImpl::callbacks() {
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
  };
  // New connection ids and their stateless reset tokens come from the GnuTLS random generator; a
  // failure there aborts the connection.
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len,
                                void*) -> int {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = len;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  };
  // Without an agreed ALPN the callback fails, and fail() then reports that no application
  // protocol was agreed and sends TLS alert 120.
  cb.handshake_completed = [](ngtcp2_conn*, void* user) -> int {
    auto* c = self(user);
    if (c->tls_->selectedAlpn().empty()) return NGTCP2_ERR_CALLBACK_FAILURE;
    c->handshakeDone_ = true;
    c->changed_.notify();
    return 0;
  };
  // Routes received data by owner: HTTP/3 streams go to H3Client, server streams are buffered
  // until HTTP/3 starts, untracked or detached streams are credited back at once, and the rest
  // goes to the Stream's receive buffer.
  cb.recv_stream_data = [](ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                           size_t len, void* user, void*) -> int {
    auto* c = self(user);
    bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
    auto it = c->streams_.find(id);
    bool local = ngtcp2_conn_is_local_stream(conn, id);
    if (it == c->streams_.end() && !local && !c->h3_) {
      // The server's HTTP/3 control and QPACK streams wait, bounded by flow
      // control, until a request starts HTTP/3 on our side.
      it = c->streams_.emplace(id, std::make_shared<Stream>(c->ex_, id)).first;
    }
    // Once HTTP/3 runs, an untracked stream belongs to it only if the server opened it; a tracked
    // stream belongs to it when flagged h3.
    if (c->h3_ && (it == c->streams_.end() ? !local : it->second->h3)) {
      // The parse failure is kept for fail(), since the callback can only return a generic error.
      if (auto f = c->h3_->receive(id, {data, len}, fin)) {
        c->callbackFailure_ = *f;
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      // Output that H3Client holds after the receive is moved into stream buffers now; a later
      // flush sends it.
      c->pumpH3();
      return 0;
    }
    if (it == c->streams_.end() || it->second->detached) {
      // Nobody reads it: credit the bytes back at once.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    auto& s = *it->second;
    auto* bytes = reinterpret_cast<const std::byte*>(data);
    // Small frames share chunks, so a bulk download costs few allocations.
    if (!s.in.empty() && s.in.back().capacity() - s.in.back().size() >= len) {
      s.in.back().insert(s.in.back().end(), bytes, bytes + len);
    } else if (len > 0) {
      s.in.emplace_back().reserve(std::max(len, kReceiveChunk));
      s.in.back().assign(bytes, bytes + len);
    }
    if (fin) s.finReceived = true;
    s.readable.notify();
    return 0;
  };
  // Frees whole chunks only: a chunk stays until its last byte is acknowledged. Example: chunks of
  // 65,536 bytes from base 0 and an acknowledgement up to 100,000 pop the first chunk and set base
  // to 65,536; the second chunk stays.
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                                   void*) -> int {
    auto* c = self(user);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto& s = *it->second;
    uint64_t acked = offset + len;
    while (!s.out.empty() && s.base + s.out.front().size() <= acked) {
      s.base += s.out.front().size();
      s.out.pop_front();
    }
    s.writable.notify();
    return 0;
  };
  // Runs when ngtcp2 closes the stream; the Stream object lives on through its StreamConn, if it
  // has one.
  cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t code, void* user, void*) -> int {
    auto* c = self(user);
    auto it = c->streams_.find(id);
    if (c->h3_ && (it == c->streams_.end() ? !ngtcp2_conn_is_local_stream(c->conn_, id) : it->second->h3))
      c->h3_->streamClosed(id, code);
    if (it == c->streams_.end()) return 0;
    auto s = it->second;
    // Losses not yet counted on this stream go to ackRate_ now, because countLosses cannot see the
    // stream once it leaves streams_.
    if (c->pacer_) {
      size_t lost = ngtcp2_conn_get_stream_loss_count(c->conn_, id);
      if (lost > s->lossesCounted) c->ackRate_.lost(now(), lost - s->lossesCounted);
    }
    c->streams_.erase(it);
    // A stream that ended cleanly keeps its buffered data readable; otherwise readers and writers
    // get the close code.
    if (!s->finReceived && !s->readError) s->readError = "quic stream: closed (code " + hex(code) + ")";
    if (!s->writeError && !s->finSent) s->writeError = "quic stream: closed (code " + hex(code) + ")";
    s->readable.notify();
    s->writable.notify();
    c->changed_.notify();
    return 0;
  };
  // The peer aborted its sending side: unread data is discarded and readers get the error, while
  // writing goes on.
  cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) -> int {
    auto* c = self(user);
    auto it = c->streams_.find(id);
    if (c->h3_ && (it == c->streams_.end() ? !ngtcp2_conn_is_local_stream(c->conn_, id) : it->second->h3))
      c->h3_->streamReset(id, code);
    if (it == c->streams_.end()) return 0;
    auto& s = *it->second;
    s.readError = "quic stream: reset by peer (code " + hex(code) + ")";
    s.in.clear();
    s.readable.notify();
    c->changed_.notify();
    return 0;
  };
  // The peer reads no more: our sending side is reset with the same code, and writes fail from now
  // on.
  cb.stream_stop_sending = [](ngtcp2_conn* conn, int64_t id, uint64_t code, void* user, void*) -> int {
    auto* c = self(user);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto& s = *it->second;
    s.writeError = "quic stream: peer stopped reading (code " + hex(code) + ")";
    ngtcp2_conn_shutdown_stream_write(conn, id, code);
    s.writable.notify();
    return 0;
  };
  cb.handshake_confirmed = [](ngtcp2_conn*, void* user) -> int {
    self(user)->confirmed_ = true;
    self(user)->changed_.notify();
    return 0;
  };
  // Waiters in openBidi and startH3 retry once the server allows more streams; the same lambda
  // serves unidirectional credit.
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* user) -> int {
    self(user)->changed_.notify();
    return 0;
  };
  cb.extend_max_local_streams_uni = cb.extend_max_local_streams_bidi;
  // With kMaxQueuedDatagrams waiting, new arrivals are dropped while the packet itself is still
  // accepted.
  cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) -> int {
    auto* c = self(user);
    if (c->datagramsIn_.size() >= kMaxQueuedDatagrams) return 0;
    c->datagramsIn_.emplace_back(reinterpret_cast<const std::byte*>(data),
                                 reinterpret_cast<const std::byte*>(data) + len);
    c->datagramArrived_.notify();
    return 0;
  };
  // Only a validation started by migrate() is reported; other validations leave path_ alone.
  cb.path_validation = [](ngtcp2_conn*, uint32_t, const ngtcp2_path*, ngtcp2_path_validation_result res,
                          void* user) -> int {
    auto* c = self(user);
    if (c->path_ == PathState::validating) {
      c->path_ = res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS ? PathState::succeeded : PathState::failed;
      c->changed_.notify();
    }
    return 0;
  };
  return cb;
}

// The socket must exist first, because ngtcp2_conn_client_new takes its local address for the
// initial path; the TLS handle is set before the first flush writes the Initial packet.
Status ConnectionImpl::start() {
  server_ = SocketAddress::from(serverEndpoint_);
  socketOptions_ = SocketOptions{config_.routingMark,     config_.bindInterface,
                                 config_.socketBuffer,    config_.udpSegmentation,
                                 config_.reuseAddress,    config_.source4,
                                 config_.source6};
  // Checked before anything opens, since the overhead is taken off kMaxUdpPayload for ngtcp2's
  // packet size.
  if (config_.transform && config_.transform->overhead() > kMaxPacketOverhead)
    return Error{prefix() + ": packet transform adds more than " + std::to_string(kMaxPacketOverhead) +
                 " bytes"};
  auto socket = UdpSocket::open(ex_, serverEndpoint_, socketOptions_);
  if (!socket) return wrap(prefix(), socket.error());
  sockets_.push_back(std::make_unique<UdpSocket>(std::move(*socket)));

  auto tls = TlsSession::create(
      TlsOptions{config_.serverName, config_.alpn, config_.insecure, config_.trustPem}, &connRef_);
  if (!tls) return wrap(prefix(), tls.error());
  tls_.emplace(std::move(*tls));

  // Random initial ids: an 18-byte destination id and a 16-byte source id.
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  scid.datalen = 16;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  size_t overhead = config_.transform ? config_.transform->overhead() : 0;
  // Example: a transform adding 28 bytes leaves ngtcp2 1424-byte packets, so encoded packets still
  // fit in 1452.
  settings.max_tx_udp_payload_size = kMaxUdpPayload - overhead;
  settings.handshake_timeout = nanos(config_.handshakeTimeout);
  // conn_ is still null, so this only builds the pacer and schedules no flush.
  setSendRate(config_.sendRateBytesPerSec);

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config_.streamWindow;
  params.initial_max_stream_data_bidi_remote = config_.streamWindow;
  params.initial_max_stream_data_uni = config_.streamWindow;
  params.initial_max_data = config_.connectionWindow;
  // The server cannot open bidirectional streams; all of its own are unidirectional, up to
  // kRemoteUniStreams.
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = kRemoteUniStreams;
  params.max_idle_timeout = nanos(config_.idleTimeout);
  params.active_connection_id_limit = 8;
  // Zero in the config means 1200; either way a nonzero value tells the server datagrams are
  // accepted.
  params.max_datagram_frame_size = config_.maxDatagramFrameSize ? config_.maxDatagramFrameSize : 1200;

  auto& local = sockets_.back()->local();
  ngtcp2_path path{{const_cast<sockaddr*>(local.get()), local.length},
                   {server_.get(), server_.length},
                   nullptr};
  auto cb = callbacks();
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return Error{prefix() + ": " + ngtcp2_strerror(rv)};
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->native());
  if (config_.keepAlive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, nanos(config_.keepAlive));

  // Reading is armed and the first flush sends the Initial; the timer that flush arms drives
  // retransmission until the handshake ends.
  startReading(sockets_.back().get());
  flush();
  return {};
}

// Holds the connection alive across suspensions; a cancelled wait terminates the whole connection,
// not just this call.
asio::awaitable<Status> ConnectionImpl::handshake() {
  auto keep = shared_from_this();
  while (!handshakeDone_ && !closed_) {
    if (!co_await changed_.wait()) {
      terminate(prefix() + ": cancelled");
      co_return Error{closeReason_};
    }
  }
  if (closed_) co_return Error{closeReason_};
  co_return Status{};
}

// One read wait per socket at a time; onReadable re-arms it after draining.
void ConnectionImpl::startReading(UdpSocket* socket) {
  socket->socket().async_wait(asio::ip::udp::socket::wait_read,
                              [self = shared_from_this(), socket](std::error_code ec) {
                                if (ec || self->closed_) return;
                                // A socket dropped after its wait completed has nothing to say.
                                auto& all = self->sockets_;
                                if (std::none_of(all.begin(), all.end(),
                                                 [&](auto& s) { return s.get() == socket; }))
                                  return;
                                self->onReadable(socket);
                              });
}

// At most 16 receive calls per wake-up, so one busy socket cannot starve other handlers; the
// re-armed wait picks up the rest.
void ConnectionImpl::onReadable(UdpSocket* socket) {
  for (int round = 0; round < 16 && !closed_; ++round) {
    auto got = socket->receive();
    if (!got) {
      terminate(prefix() + ": " + got.error().text);
      return;
    }
    // An empty result means nothing more is queued on the socket.
    if (got->empty()) break;
    // A copy: ngtcp2 must not be handed pointers into its own path storage.
    ngtcp2_path_storage currentStorage;
    ngtcp2_path_storage_zero(&currentStorage);
    ngtcp2_path_copy(&currentStorage.path, ngtcp2_conn_get_path(conn_));
    const ngtcp2_path& current = currentStorage.path;
    for (auto& r : *got) {
      std::span<const std::byte> packet = r.data;
      if (config_.transform) {
        // A packet the transform cannot decode is dropped without a word, like noise on the wire.
        if (!config_.transform->decode(packet, transformed_)) continue;
        packet = transformed_;
      }
      // Packets from the server on a socket we are moving to belong to the
      // path under validation; all others to the connection's current path,
      // whichever socket they arrived on (a server may keep answering the
      // previous address).
      ngtcp2_path path = current;
      if (socket == sockets_.back().get() && path_ == PathState::validating) {
        path.local = {const_cast<sockaddr*>(socket->local().get()), socket->local().length};
        path.remote = {r.from.get(), r.from.length};
      }
      ngtcp2_pkt_info pi{};
      int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, reinterpret_cast<const uint8_t*>(packet.data()),
                                    packet.size(), now());
      // NGTCP2_ERR_DISCARD_PKT drops just this packet; any other error ends the connection.
      if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT) {
        fail(rv);
        return;
      }
      // A callback may have terminated the connection partway through the received batch.
      if (closed_) return;
    }
  }
  if (closed_) return;
  // Packets just read may have acknowledged data or granted credit, so losses are counted and a
  // flush follows.
  countLosses(now());
  flush();
  startReading(socket);
}

namespace {
// A paced batch or 2 ms at the rate.
uint64_t pacerBurst(uint64_t bytesPerSec) {
  // Example: 10 × 1452 = 14,520 bytes is the floor; at 10,000,000 bytes/s the 2 ms share of 20,000
  // bytes is larger and wins.
  return std::max<uint64_t>(kPacedBatch * kMaxUdpPayload, bytesPerSec / 500);
}
}  // namespace

// Zero removes the pacer and leaves BBR alone; otherwise the pacer runs at the requested rate over
// ackRate_.rate(). Example: 1,000,000 bytes/s with a rate of 0.8 paces at 1,250,000.
void ConnectionImpl::setSendRate(uint64_t bytesPerSec) {
  if (closed_) return;
  config_.sendRateBytesPerSec = bytesPerSec;
  // ngtcp2 offers no pluggable congestion controller. The fixed rate is our
  // own pacer in front of BBR, whose window follows the delivery rate the
  // pacer sets and not the losses; the pacer sends the rate over the share
  // of packets that arrive, so the rate asked for is what gets through.
  if (bytesPerSec == 0) {
    pacer_.reset();
  } else {
    ngtcp2_tstamp ts = now();
    // Losses so far are marked counted, so the estimate under the new rate starts from what
    // happens from now on.
    for (auto& [id, s] : streams_) s->lossesCounted = ngtcp2_conn_get_stream_loss_count(conn_, id);
    auto paced = static_cast<uint64_t>(static_cast<double>(bytesPerSec) / ackRate_.rate(ts));
    pacer_.emplace(paced, pacerBurst(paced));
  }
  // A flush the old pacer held back is due now or at the new pacer's word.
  pacerWake_ = 0;
  // Before start() creates the connection there is nothing to flush.
  if (conn_) scheduleFlush();
}

void ConnectionImpl::countLosses(ngtcp2_tstamp ts) {
  // The estimate works in seconds: a look every few milliseconds is enough,
  // and keeps a busy connection with many streams from polling them all
  // after every read.
  if (!pacer_ || ts < lossesPolled_ + kLossPollInterval) return;
  // Sums each stream's growth in ngtcp2's loss count since the last look and feeds the total to
  // ackRate_ at once.
  lossesPolled_ = ts;
  size_t lost = 0;
  for (auto& [id, s] : streams_) {
    size_t total = ngtcp2_conn_get_stream_loss_count(conn_, id);
    if (total > s->lossesCounted) lost += total - s->lossesCounted;
    s->lossesCounted = total;
  }
  if (lost > 0) ackRate_.lost(ts, lost);
  auto paced =
      static_cast<uint64_t>(static_cast<double>(config_.sendRateBytesPerSec) / ackRate_.rate(ts));
  // Small moves are noise; a new rate re-sizes the burst with it.
  uint64_t current = pacer_->rate();
  // Example: at a pacer rate of 1,000,000 only a new rate above 1,010,000 or below 990,000 is
  // applied.
  if (paced > current + current / 100 || paced + current / 100 < current)
    pacer_->setRate(paced, pacerBurst(paced));
}

// One timer serves both ngtcp2's expiry and the pacer's wake-up, whichever comes first.
void ConnectionImpl::armTimer() {
  if (closed_) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (pacerWake_ != 0) expiry = std::min(expiry, pacerWake_);
  if (expiry == UINT64_MAX) return;  // a pending wake-up finds nothing due
  // A timer already due no later stays: waking early costs less than
  // re-arming the kernel timer after every packet.
  if (timerDue_ != 0 && timerDue_ <= expiry) return;
  timerDue_ = expiry;
  ngtcp2_tstamp t = now();
  // An expiry already past gives a zero delay and fires at once.
  auto delay = std::chrono::nanoseconds(expiry > t ? expiry - t : 0);
  // Re-arming cancels the earlier wait, whose handler then sees an error and returns.
  timer_.expires_after(delay);
  timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec || self->closed_) return;
    // Cleared first, so the flush below may arm the timer anew.
    self->timerDue_ = 0;
    ngtcp2_tstamp ts = now();
    // Retransmission, idle and handshake time-outs surface here as errors for fail() to word.
    int rv = ngtcp2_conn_handle_expiry(self->conn_, ts);
    if (rv != 0) {
      self->fail(rv);
      return;
    }
    self->countLosses(ts);
    self->flush();
  });
}

// Merges the flush requests of one handler into a single flush posted to the executor.
void ConnectionImpl::scheduleFlush() {
  if (flushPosted_ || closed_) return;
  flushPosted_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->flush();
  });
}

// Maps a path's local address to the socket bound to it, newest first; an unknown address falls
// back to the current socket.
UdpSocket* ConnectionImpl::socketFor(const ngtcp2_addr& local) {
  for (auto it = sockets_.rbegin(); it != sockets_.rend(); ++it) {
    auto& l = (*it)->local();
    if (l.length == local.addrlen && std::memcmp(l.get(), local.addr, l.length) == 0) return it->get();
  }
  return sockets_.back().get();
}

// Returns false when the connection ended or part of the batch waits for the socket to become
// writable, true once the batch is empty.
bool ConnectionImpl::sendBatch() {
  if (batch_.count == 0) return true;
  auto sent = batch_.socket->send(batch_.to, batch_.bytes, batch_.segment, batch_.count);
  if (!sent) {
    terminate(prefix() + ": " + sent.error().text);
    return false;
  }
  if (*sent < batch_.count) {
    // The kernel's queue is full: keep the rest and go on once it drains.
    size_t drop = *sent * batch_.segment;
    batch_.bytes.erase(batch_.bytes.begin(), batch_.bytes.begin() + static_cast<ptrdiff_t>(drop));
    batch_.count -= *sent;
    retryWhenWritable(batch_.socket);
    return false;
  }
  batch_.bytes.clear();
  batch_.count = 0;
  batch_.sealed = false;
  return true;
}

// While waitingWritable_ is set flush returns at once, so new packets cannot overtake the held
// batch.
void ConnectionImpl::retryWhenWritable(UdpSocket* socket) {
  waitingWritable_ = true;
  socket->socket().async_wait(asio::ip::udp::socket::wait_write,
                              [self = shared_from_this()](std::error_code ec) {
                                self->waitingWritable_ = false;
                                if (self->closed_) return;
                                if (ec) {
                                  // The socket went with a migration: its packets are lost,
                                  // as on the wire.
                                  self->batch_ = Batch{};
                                  self->scheduleFlush();
                                  return;
                                }
                                // The held rest goes first; packet generation resumes only when
                                // all of it has left.
                                if (self->sendBatch()) self->flush();
                              });
}

// A packet joins the batch while it shares socket and destination and is no larger than the first
// one; a smaller packet ends the batch. Example: 1200, 1200 and 900 bytes form one batch, and the
// next packet starts another.
bool ConnectionImpl::batchPacket(const ngtcp2_path& path, std::span<const uint8_t> packet) {
  std::span<const std::byte> bytes{reinterpret_cast<const std::byte*>(packet.data()), packet.size()};
  if (config_.transform) {
    config_.transform->encode(bytes, transformed_);
    bytes = transformed_;
  }
  UdpSocket* socket = socketFor(path.local);
  SocketAddress to;
  // The address is copied out of ngtcp2's path storage, which the next write reuses.
  std::memcpy(&to.storage, path.remote.addr, path.remote.addrlen);
  to.length = path.remote.addrlen;
  if (batch_.count > 0 && (batch_.sealed || batch_.socket != socket || !(batch_.to == to) ||
                           bytes.size() > batch_.segment || batch_.count >= kMaxBatch)) {
    if (!sendBatch()) return false;
  }
  if (batch_.count == 0) {
    batch_.socket = socket;
    batch_.to = to;
    batch_.segment = bytes.size();
  }
  batch_.bytes.insert(batch_.bytes.end(), bytes.begin(), bytes.end());
  ++batch_.count;
  if (bytes.size() < batch_.segment) batch_.sealed = true;
  return true;
}

// Generates packets until ngtcp2 has nothing more, the pacer is out of tokens, the socket is full
// or kMaxPacketsPerFlush is reached, then sends the last batch and re-arms the timer.
void ConnectionImpl::flush() {
  if (closed_ || inFlush_ || waitingWritable_) return;
  inFlush_ = true;
  ngtcp2_tstamp ts = now();
  std::vector<uint8_t> packet(kMaxUdpPayload);
  std::vector<int64_t> blocked;
  size_t packets = 0;
  bool more = true;
  // Set again below only when the pacer stops this flush.
  pacerWake_ = 0;
  while (more && packets < kMaxPacketsPerFlush) {
    // The paced sender goes out in batches, not a packet per wake-up or per
    // acknowledgement: a flush starts only with a batch's worth of tokens.
    uint64_t need = (packets == 0 ? kPacedBatch : 1) * kMaxUdpPayload;
    if (pacer_ && !pacer_->ready(ts, need)) {
      // The wake-up waits for a whole batch's tokens, so the next flush can send at least that
      // many packets.
      pacerWake_ = pacer_->readyAt(ts, kPacedBatch * kMaxUdpPayload);
      break;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = 0;
    bool streamData = false;
    // Datagrams first: they are small and waiting makes them useless.
    for (;;) {
      if (!datagramsOut_.empty()) {
        auto& d = datagramsOut_.front();
        ngtcp2_vec v{reinterpret_cast<uint8_t*>(d.data()), d.size()};
        int accepted = 0;
        n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, packet.data(), packet.size(), &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
        // A datagram ngtcp2 rejects as invalid or unsupported is dropped rather than blocking the
        // queue; one not accepted for lack of room waits for the next packet.
        if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
          datagramsOut_.pop_front();
        }
        if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE)
          continue;
        break;
      }
      std::shared_ptr<Stream> s;
      // Takes the first queued stream with something left to send, removing ids whose stream is
      // gone or whose data and FIN were all handed over.
      while (!sendQueue_.empty() && !s) {
        auto it = streams_.find(sendQueue_.front());
        if (it == streams_.end()) {
          sendQueue_.pop_front();
          continue;
        }
        auto& st = it->second;
        if (st->sent == st->end && (!st->finQueued || st->finSent)) {
          st->queued = false;
          sendQueue_.pop_front();
          continue;
        }
        if (std::find(blocked.begin(), blocked.end(), st->id) != blocked.end()) {
          // Blocked for this round: rotate it behind the others, or stop when all are.
          if (blocked.size() >= sendQueue_.size()) break;
          sendQueue_.push_back(sendQueue_.front());
          sendQueue_.pop_front();
          continue;
        }
        s = st;
      }
      int64_t id = -1;
      // At most 16 unsent regions per call; the rest goes in later packets.
      ngtcp2_vec vecs[16];
      size_t nvec = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s) {
        id = s->id;
        uint64_t offset = s->base;
        for (auto& chunk : s->out) {
          uint64_t chunkEnd = offset + chunk.size();
          if (chunkEnd > s->sent && nvec < 16) {
            // Example: base 0, two 65,536-byte chunks and sent at 70,000 skip the first chunk and
            // start the second 4,464 bytes in.
            size_t skip = s->sent > offset ? static_cast<size_t>(s->sent - offset) : 0;
            vecs[nvec++] = {reinterpret_cast<uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
          }
          offset = chunkEnd;
        }
        bool all = nvec == 0 || offset == s->end;
        if (s->finQueued && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      // Stays negative when no stream data went into the packet.
      ngtcp2_ssize datalen = -1;
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet.data(), packet.size(), &datalen, flags,
                                    id, vecs, nvec, ts);
      // sent moves on by what ngtcp2 took, even while the packet is still being filled.
      if (s && datalen >= 0) {
        if (datalen > 0) streamData = true;
        s->sent += static_cast<uint64_t>(datalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end) s->finSent = true;
        // Streams take turns packet by packet, so a bulk transfer does not
        // hold back a small exchange on another stream.
        if (sendQueue_.size() > 1 && sendQueue_.front() == s->id) {
          sendQueue_.pop_front();
          sendQueue_.push_back(s->id);
        }
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      // A stream blocked by flow control sits out this flush only; a shut or unknown stream leaves
      // the queue for good.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        blocked.push_back(id);
        if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
          s->queued = false;
          std::erase(sendQueue_, id);
        }
        continue;
      }
      break;
    }
    // Any remaining negative result ends the connection.
    if (n < 0) {
      inFlush_ = false;
      fail(static_cast<int>(n));
      return;
    }
    // Zero means ngtcp2 has nothing to send now.
    if (n == 0) break;
    ++packets;
    if (pacer_) {
      pacer_->spend(static_cast<uint64_t>(n));
      // Only packets carrying stream data count toward the share ackRate_ estimates, matching the
      // stream losses countLosses reports.
      if (streamData) ackRate_.sent(ts, 1);
    }
    if (!batchPacket(ps.path, {packet.data(), static_cast<size_t>(n)})) {
      more = false;
    }
  }
  // A batch held for writability is left to the writable handler.
  if (!closed_ && !waitingWritable_) sendBatch();
  // Tells ngtcp2 when these packets left, which its pacing works from.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  inFlush_ = false;
  if (closed_) return;
  // Reaching the cap means more may be pending, so another flush runs after other handlers.
  if (packets >= kMaxPacketsPerFlush) scheduleFlush();
  armTimer();
}

void ConnectionImpl::enqueue(Stream& s) {
  if (s.queued) return;
  s.queued = true;
  sendQueue_.push_back(s.id);
}

// Writes one CONNECTION_CLOSE packet and sends it directly, outside the batch; the send result is
// not checked, as terminate follows either way.
void ConnectionImpl::sendClose(const ngtcp2_connection_close_error& ccerr) {
  // Once ngtcp2 is closing or draining, no further close is written.
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_))
    return;
  std::vector<uint8_t> buf(kMaxUdpPayload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now());
  if (n <= 0) return;
  std::span<const std::byte> bytes{reinterpret_cast<const std::byte*>(buf.data()), static_cast<size_t>(n)};
  if (config_.transform) {
    config_.transform->encode(bytes, transformed_);
    bytes = transformed_;
  }
  SocketAddress to;
  std::memcpy(&to.storage, ps.path.remote.addr, ps.path.remote.addrlen);
  to.length = ps.path.remote.addrlen;
  (void)socketFor(ps.path.local)->send(to, bytes, bytes.size(), 1);
}

// Picks the reason to report and whether and how to tell the server; each branch sets ccerr for
// sendClose.
void ConnectionImpl::fail(int liberr) {
  if (closed_) return;
  std::string why;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  bool send = true;
  switch (liberr) {
    // The server closed first and a draining connection sends nothing, so only the server's reason
    // is decoded.
    case NGTCP2_ERR_DRAINING: {
      send = false;
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(conn_, &peer);
      std::string reason(reinterpret_cast<const char*>(peer.reason), peer.reasonlen);
      // Transport codes 0x100 to 0x1ff carry a TLS alert in the low byte: 0x128 gives alert 40.
      if (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && peer.error_code >= 0x100 &&
          peer.error_code <= 0x1ff) {
        why = "server sent tls alert " + alertName(static_cast<unsigned>(peer.error_code - 0x100));
      } else if (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        why = "closed by the server (application error " + hex(peer.error_code) + ")";
      } else {
        why = "closed by the server (transport error " + hex(peer.error_code) + ")";
      }
      if (!reason.empty()) why += ": " + reason;
      break;
    }
    // TLS failed on our side: the alert ngtcp2 recorded goes to the server, and TlsSession words
    // it.
    case NGTCP2_ERR_CRYPTO:
      why = tls_->failure(ngtcp2_conn_get_tls_alert(conn_));
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_),
                                                                  nullptr, 0);
      break;
    // Time-outs and stateless resets end without a packet, since the server is silent or has lost
    // the connection.
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      why = "timed out";
      send = false;
      break;
    case NGTCP2_ERR_IDLE_CLOSE:
      why = "idle time-out";
      send = false;
      break;
    case NGTCP2_ERR_DROP_CONN:
      why = "dropped by a stateless reset";
      send = false;
      break;
    case NGTCP2_ERR_CALLBACK_FAILURE:
      if (callbackFailure_) {
        why = callbackFailure_->text;
        ngtcp2_connection_close_error_set_application_error(&ccerr, callbackFailure_->appErrorCode, nullptr, 0);
      } else if (!handshakeDone_ && ngtcp2_conn_get_handshake_completed(conn_)) {
        why = "no application protocol agreed";
        // 120 is the TLS no_application_protocol alert.
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, 120, nullptr, 0);
      } else {
        why = "internal error";
      }
      break;
    default:
      why = ngtcp2_strerror(liberr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  if (send) sendClose(ccerr);
  terminate(prefix() + ": " + why);
}

// Fails pending HTTP/3 requests, gives each stream an error while keeping any earlier one, wakes
// every waiter and closes the sockets; ngtcp2's state stays until destruction.
void ConnectionImpl::terminate(std::string reason) {
  if (closed_) return;
  closed_ = true;
  closeReason_ = std::move(reason);
  if (h3_) h3_->failAll(closeReason_);
  for (auto& [id, s] : streams_) {
    if (!s->readError) s->readError = closeReason_;
    if (!s->writeError) s->writeError = closeReason_;
    s->readable.notify();
    s->writable.notify();
  }
  // Streams stay reachable through their StreamConns, which now see the errors set above.
  streams_.clear();
  sendQueue_.clear();
  datagramsOut_.clear();
  // Errors from closing the sockets are ignored.
  std::error_code ec;
  timer_.cancel();
  for (auto& s : sockets_) s->socket().close(ec);
  changed_.notify();
  datagramArrived_.notify();
}

// Sends the close first, while the sockets are still open, then terminates.
void ConnectionImpl::close(uint64_t appErrorCode, std::string_view reason) {
  if (closed_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, appErrorCode, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  // Before the handshake an application code would reveal the application; a
  // plain transport close says as much.
  if (!handshakeDone_) ngtcp2_connection_close_error_default(&ccerr);
  sendClose(ccerr);
  terminate(prefix() + ": closed");
}

// Replaces any earlier entry under the same id.
std::shared_ptr<Stream> ConnectionImpl::addStream(int64_t id) {
  auto s = std::make_shared<Stream>(ex_, id);
  streams_[id] = s;
  return s;
}

// Retries each time changed_ fires, until the server grants stream credit or the connection
// closes.
asio::awaitable<Result<int64_t>> ConnectionImpl::openBidi() {
  for (;;) {
    if (closed_) co_return Error{closeReason_};
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) co_return id;
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Error{prefix() + ": open stream: " + ngtcp2_strerror(rv)};
    if (!co_await changed_.wait()) co_return Error{prefix() + ": open stream: cancelled"};
  }
}

// Gives one bidirectional stream the Conn interface; holding the ConnectionImpl keeps the
// connection state alive while the stream is open.
class StreamConn : public Conn {
 public:
  StreamConn(std::shared_ptr<ConnectionImpl> c, std::shared_ptr<Stream> s)
      : c_(std::move(c)), s_(std::move(s)) {}
  // Dropping the object closes the stream, resetting it unless the write side was shut down.
  ~StreamConn() override { close(); }
  asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) override {
    co_return co_await c_->read(s_, buf);
  }
  asio::awaitable<Status> writeAll(std::span<const std::byte> data) override {
    co_return co_await c_->write(s_, data);
  }
  asio::awaitable<Status> shutdownWrite() override { co_return c_->shutdownWrite(*s_); }
  void close() override {
    // Skipped once detached, so the credit and reset in closeStream are not repeated.
    if (!s_->detached) c_->closeStream(*s_);
  }

 private:
  std::shared_ptr<ConnectionImpl> c_;
  std::shared_ptr<Stream> s_;
};

// The Stream is registered before the StreamConn exists, so data arriving at once finds it.
asio::awaitable<Result<std::unique_ptr<Conn>>> ConnectionImpl::openStream() {
  auto keep = shared_from_this();
  auto id = co_await openBidi();
  if (!id) co_return id.error();
  auto s = addStream(*id);
  co_return std::unique_ptr<Conn>(std::make_unique<StreamConn>(keep, s));
}

// Errors come before buffered data, so a closed or reset stream reports its error even with bytes
// left; end of stream reads as 0 once the buffer is empty.
asio::awaitable<Result<size_t>> ConnectionImpl::read(std::shared_ptr<Stream> s, std::span<std::byte> buf) {
  auto keep = shared_from_this();
  for (;;) {
    if (s->detached) co_return Error{"quic stream: closed"};
    if (s->readError) co_return Error{*s->readError};
    if (!s->in.empty()) {
      size_t n = 0;
      // Copies across as many chunks as buf holds, keeping a partly read chunk's position in
      // inFront.
      while (n < buf.size() && !s->in.empty()) {
        auto& front = s->in.front();
        size_t take = std::min(buf.size() - n, front.size() - s->inFront);
        std::memcpy(buf.data() + n, front.data() + s->inFront, take);
        n += take;
        s->inFront += take;
        if (s->inFront == front.size()) {
          s->in.pop_front();
          s->inFront = 0;
        }
      }
      // Read bytes are credited back to both windows, and the flush sends the update; once ngtcp2
      // no longer knows the stream, only the connection window is credited.
      if (!closed_ && streams_.count(s->id)) {
        ngtcp2_conn_extend_max_stream_offset(conn_, s->id, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
        scheduleFlush();
      } else if (!closed_) {
        ngtcp2_conn_extend_max_offset(conn_, n);
      }
      co_return n;
    }
    // An empty buffer returns 0 without waiting.
    if (buf.empty()) co_return size_t{0};
    if (s->finReceived) co_return size_t{0};
    if (closed_) co_return Error{closeReason_};
    if (!co_await s->readable.wait()) co_return Error{"quic stream: read cancelled"};
  }
}

// Returns once all data is buffered in out, not when it is sent or acknowledged.
asio::awaitable<Status> ConnectionImpl::write(std::shared_ptr<Stream> s, std::span<const std::byte> data) {
  auto keep = shared_from_this();
  size_t off = 0;
  while (off < data.size()) {
    if (s->detached) co_return Error{"quic stream: closed"};
    if (s->writeError) co_return Error{*s->writeError};
    if (closed_) co_return Error{closeReason_};
    // Writing after shutdownWrite fails even before FIN has gone out.
    if (s->finQueued) co_return Error{"quic stream: write after shutdown"};
    size_t buffered = static_cast<size_t>(s->end - s->base);
    if (buffered >= kStreamSendBuffer) {
      if (!co_await s->writable.wait()) co_return Error{"quic stream: write cancelled"};
      continue;
    }
    // Example: with 2,000,000 bytes buffered the next chunk is the least of 97,152, the bytes left
    // and 65,536.
    size_t n = std::min({kStreamSendBuffer - buffered, data.size() - off, kSendChunk});
    s->out.emplace_back(data.begin() + static_cast<ptrdiff_t>(off),
                        data.begin() + static_cast<ptrdiff_t>(off + n));
    s->end += n;
    off += n;
    enqueue(*s);
    scheduleFlush();
  }
  co_return Status{};
}

// Queues FIN once; a repeated call succeeds without effect.
Status ConnectionImpl::shutdownWrite(Stream& s) {
  if (s.detached) return Error{"quic stream: closed"};
  if (s.writeError) return Error{*s.writeError};
  if (closed_) return Error{closeReason_};
  if (s.finQueued) return {};
  s.finQueued = true;
  enqueue(s);
  scheduleFlush();
  return {};
}

// Detaches the stream from its reader; from here recv_stream_data credits further data back at
// once.
void ConnectionImpl::closeStream(Stream& s) {
  s.detached = true;
  s.readError = "quic stream: closed";
  s.readable.notify();
  s.writable.notify();
  if (closed_ || !streams_.count(s.id)) return;
  // Bytes already buffered for the peer but unread by us are credited back so
  // the connection window does not shrink.
  size_t unread = 0;
  for (auto& chunk : s.in) unread += chunk.size();
  unread -= s.inFront;
  s.in.clear();
  ngtcp2_conn_extend_max_offset(conn_, unread);
  if (s.finQueued) {
    // Written data still goes out, as with a TCP close after shutdown.
    if (!s.finReceived) ngtcp2_conn_shutdown_stream_read(conn_, s.id, 0);
  } else {
    // Otherwise both directions are reset with code 0.
    ngtcp2_conn_shutdown_stream(conn_, s.id, 0);
  }
  scheduleFlush();
}

// Largest payload that fits both the server's max_datagram_frame_size and one packet on the path;
// 0 before the handshake or when the server takes no datagrams. Example: a frame limit of 1200
// gives 1197, a 1452-byte path gives 1408, so the answer is 1197.
size_t ConnectionImpl::maxDatagramPayload() const {
  if (!handshakeDone_ || closed_) return 0;
  auto* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!params || params->max_datagram_frame_size == 0) return 0;
  uint64_t frame = params->max_datagram_frame_size;
  // Takes off the frame type byte and the frame's length field.
  uint64_t byFrame = frame - 1 - varintLength(frame);
  size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // The short header plus the frame type byte and a length field sized for the whole packet.
  size_t framing = kShortHeaderOverhead + 1 + varintLength(udp);
  uint64_t byPacket = udp > framing ? udp - framing : 0;
  return static_cast<size_t>(std::min(byFrame, byPacket));
}

// Rejects an oversized payload with the limit in the message; an accepted one is copied and goes
// out with the next flush.
Status ConnectionImpl::sendDatagram(std::span<const std::byte> payload) {
  if (closed_) return Error{closeReason_};
  size_t max = maxDatagramPayload();
  if (payload.size() > max)
    return Error{"quic datagram: " + std::to_string(payload.size()) + " bytes exceed the limit of " +
                 std::to_string(max)};
  // Unreliable by nature: a full queue drops the newest, as a congested path would.
  if (datagramsOut_.size() >= kMaxQueuedDatagrams) return {};
  datagramsOut_.emplace_back(payload.begin(), payload.end());
  scheduleFlush();
  return {};
}

// Queued datagrams are delivered even after close; a buffer smaller than the datagram gets its
// head and the rest is discarded.
asio::awaitable<Result<size_t>> ConnectionImpl::receiveDatagram(std::span<std::byte> buf) {
  auto keep = shared_from_this();
  for (;;) {
    if (!datagramsIn_.empty()) {
      auto& d = datagramsIn_.front();
      size_t n = std::min(buf.size(), d.size());
      std::memcpy(buf.data(), d.data(), n);
      datagramsIn_.pop_front();
      co_return n;
    }
    if (closed_) co_return Error{closeReason_};
    if (!co_await datagramArrived_.wait()) co_return Error{"quic datagram: receive cancelled"};
  }
}

// Moves the connection to a new server address over a new socket: waits for the handshake to be
// confirmed, starts path validation and waits for its result; one migration runs at a time.
asio::awaitable<Status> ConnectionImpl::migrate(asio::ip::udp::endpoint newServer) {
  auto keep = shared_from_this();
  std::string what = prefix() + ": migrate to " + SocketAddress::from(newServer).text();
  if (closed_) co_return Error{closeReason_};
  if (!handshakeDone_) co_return Error{what + ": handshake not done"};
  if (path_ == PathState::validating) co_return Error{what + ": a migration is under way"};
  while (!confirmed_ && !closed_) {
    if (!co_await changed_.wait()) co_return Error{what + ": cancelled"};
  }
  if (closed_) co_return Error{closeReason_};
  // Servers of this kind advertise disable_active_migration and still follow
  // a client that moves, which is what their port ranges are for; ngtcp2
  // would refuse the move while its copy of the parameters carries the flag.
  if (auto* params = ngtcp2_conn_get_remote_transport_params(conn_))
    const_cast<ngtcp2_transport_params*>(params)->disable_active_migration = 0;
  // The new socket is opened with the same options as the first.
  auto socket = UdpSocket::open(ex_, newServer, socketOptions_);
  if (!socket) co_return wrap(what, socket.error());
  auto target = SocketAddress::from(newServer);
  sockets_.push_back(std::make_unique<UdpSocket>(std::move(*socket)));
  UdpSocket* fresh = sockets_.back().get();
  ngtcp2_path path{{const_cast<sockaddr*>(fresh->local().get()), fresh->local().length},
                   {target.get(), target.length},
                   nullptr};
  int rv = ngtcp2_conn_initiate_migration(conn_, &path, now());
  if (rv != 0) {
    // The unused socket is dropped when ngtcp2 refuses; NGTCP2_ERR_CONN_ID_BLOCKED means no unused
    // server connection id is left.
    dropSocket(sockets_.size() - 1);
    if (rv == NGTCP2_ERR_CONN_ID_BLOCKED) co_return Error{what + ": no spare connection id from the server"};
    co_return Error{what + ": " + ngtcp2_strerror(rv)};
  }
  // From here, packets on the new socket are read on the path under validation.
  path_ = PathState::validating;
  startReading(fresh);
  flush();
  while (path_ == PathState::validating && !closed_) {
    if (!co_await changed_.wait()) co_return Error{what + ": cancelled"};
  }
  if (closed_) co_return Error{closeReason_};
  bool ok = path_ == PathState::succeeded;
  // Reset so the next migration may start.
  path_ = PathState::idle;
  if (!ok) {
    dropSocket(sockets_.size() - 1);
    co_return Error{what + ": path validation failed"};
  }
  // The previous socket keeps receiving until the next move; older ones go.
  while (sockets_.size() > 2) dropSocket(0);
  // Error text and later migrations name the new server from now on.
  serverEndpoint_ = newServer;
  server_ = target;
  co_return Status{};
}

// Closing aborts the socket's pending waits; a batch bound to it is discarded along with it.
void ConnectionImpl::dropSocket(size_t index) {
  auto it = sockets_.begin() + static_cast<ptrdiff_t>(index);
  std::error_code ec;
  (*it)->socket().close(ec);
  if (batch_.socket == it->get()) batch_ = Batch{};
  // Its reader holds the pointer until its aborted wait completes.
  asio::post(ex_, [old = std::shared_ptr<UdpSocket>(std::move(*it))] {});
  sockets_.erase(it);
}

// Applies the stream resets H3Client asked for, then moves its pending output into the streams'
// out buffers and queues them for a later flush; a drain failure is left in callbackFailure_ for
// the caller.
void ConnectionImpl::pumpH3() {
  if (!h3_) return;
  for (auto [id, code] : h3_->takeResets()) ngtcp2_conn_shutdown_stream(conn_, id, code);
  auto f = h3_->drain([this](int64_t id, std::span<const uint8_t> data, bool fin) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto& s = *it->second;
    if (!data.empty()) {
      s.out.emplace_back(reinterpret_cast<const std::byte*>(data.data()),
                         reinterpret_cast<const std::byte*>(data.data()) + data.size());
      // Same accounting as write(), without its send-buffer limit.
      s.end += data.size();
    }
    if (fin) s.finQueued = true;
    enqueue(s);
  });
  if (f) callbackFailure_ = *f;
}

// Reports an HTTP/3 failure through the callback-failure path, so the server gets its application
// error code.
void ConnectionImpl::failH3(const H3Client::Failure& f) {
  callbackFailure_ = f;
  fail(NGTCP2_ERR_CALLBACK_FAILURE);
}

// Starts HTTP/3 once per connection: opens three unidirectional streams, creates H3Client, binds
// the streams to it, then replays what the server sent on its own streams before this.
asio::awaitable<Status> ConnectionImpl::startH3() {
  // A second caller waits for the first and then returns success if HTTP/3 came up, or tries again
  // itself.
  while (h3Starting_) {
    if (!co_await changed_.wait()) co_return Error{"http3: cancelled"};
  }
  if (h3_) co_return Status{};
  if (closed_) co_return Error{closeReason_};
  h3Starting_ = true;
  int64_t ids[3];
  for (auto& id : ids) {
    for (;;) {
      int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
      if (rv == 0) break;
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED || closed_) {
        h3Starting_ = false;
        co_return Error{prefix() + ": http3 streams: " +
                        (closed_ ? closeReason_ : std::string(ngtcp2_strerror(rv)))};
      }
      if (!co_await changed_.wait()) {
        h3Starting_ = false;
        co_return Error{"http3: cancelled"};
      }
    }
    addStream(id)->h3 = true;
  }
  // H3Client reports bytes it has consumed; they are credited back to both flow-control windows.
  auto h3 = H3Client::create([this](int64_t id, size_t n) {
    if (closed_) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
  });
  // Other waiters are released whether or not creation succeeded.
  h3Starting_ = false;
  changed_.notify();
  if (!h3) co_return h3.error();
  if (auto s = (*h3)->bindStreams(ids[0], ids[1], ids[2]); !s) co_return s.error();
  h3_ = std::move(*h3);
  // What the server sent on its own streams so far.
  for (auto& [id, s] : streams_) {
    if (ngtcp2_conn_is_local_stream(conn_, id) || s->h3) continue;
    s->h3 = true;
    // The buffer is moved out, so from here H3Client holds the bytes; FIN goes with the last
    // chunk.
    auto in = std::move(s->in);
    s->in.clear();
    for (size_t i = 0; i < in.size(); ++i) {
      bool fin = s->finReceived && i + 1 == in.size();
      auto& chunk = in[i];
      if (auto f = h3_->receive(id, {reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()}, fin)) {
        failH3(*f);
        co_return Error{closeReason_};
      }
    }
    // A FIN with no data still has to reach H3Client.
    if (in.empty() && s->finReceived) {
      if (auto f = h3_->receive(id, {}, true)) {
        failH3(*f);
        co_return Error{closeReason_};
      }
    }
  }
  co_return Status{};
}

// Tells H3Client to drop the request, then resets the stream with H3_REQUEST_CANCELLED if ngtcp2
// still knows it.
void ConnectionImpl::abandonRequest(int64_t id) {
  if (h3_) h3_->forget(id);
  if (closed_ || !streams_.count(id)) return;
  ngtcp2_conn_shutdown_stream(conn_, id, kH3RequestCancelled);
  scheduleFlush();
}

// Sends one request and waits for its complete response; on an error or cancellation the stream is
// reset so the server stops working on it.
asio::awaitable<Result<Connection::H3Response>> ConnectionImpl::h3Request(
    std::string_view method, std::string_view authority, std::string_view path,
    std::vector<std::pair<std::string, std::string>> headers) {
  auto keep = shared_from_this();
  // The views are copied before the first suspension, so the request does not rely on the caller's
  // buffers while it waits.
  std::string m(method), a(authority), p(path);
  if (closed_) co_return Error{closeReason_};
  if (auto s = co_await startH3(); !s) co_return s.error();
  auto id = co_await openBidi();
  if (!id) co_return id.error();
  auto stream = addStream(*id);
  stream->h3 = true;
  // A request H3Client refuses still has its stream reset, because ngtcp2 already opened it.
  if (auto s = h3_->submitRequest(*id, m, a, p, headers); !s) {
    ngtcp2_conn_shutdown_stream(conn_, *id, kH3RequestCancelled);
    co_return s.error();
  }
  pumpH3();
  // A failure while encoding the request ends the connection.
  if (callbackFailure_) {
    failH3(*callbackFailure_);
    co_return Error{closeReason_};
  }
  scheduleFlush();
  for (;;) {
    // No record for the id means the response can no longer arrive.
    const auto* r = h3_ ? h3_->response(*id) : nullptr;
    if (!r) co_return Error{closed_ ? closeReason_ : "http3 response: lost"};
    if (r->complete) {
      Connection::H3Response out{r->status, r->headers};
      h3_->forget(*id);
      co_return out;
    }
    if (!r->error.empty()) {
      std::string why = r->error;
      abandonRequest(*id);
      co_return Error{why};
    }
    if (closed_) co_return Error{closeReason_};
    if (!co_await changed_.wait()) {
      abandonRequest(*id);
      co_return Error{"http3 request: cancelled"};
    }
  }
}

// The connection as its owner holds it: dropping the last reference closes it,
// while streams still open only keep its state alive.
class ConnectionHandle : public Connection {
 public:
  explicit ConnectionHandle(std::shared_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}
  // Dropping the last handle closes the connection with code 0, even while StreamConns are still
  // open.
  ~ConnectionHandle() override { impl_->close(0, ""); }
  asio::awaitable<Result<std::unique_ptr<Conn>>> openStream() override {
    co_return co_await impl_->openStream();
  }
  size_t maxDatagramPayload() const override { return impl_->maxDatagramPayload(); }
  Status sendDatagram(std::span<const std::byte> payload) override { return impl_->sendDatagram(payload); }
  asio::awaitable<Result<size_t>> receiveDatagram(std::span<std::byte> buf) override {
    co_return co_await impl_->receiveDatagram(buf);
  }
  asio::awaitable<Status> migrate(asio::ip::udp::endpoint newServer) override {
    co_return co_await impl_->migrate(newServer);
  }
  void setSendRate(uint64_t bytesPerSec) override {
    // Runs on the connection's executor, where ConnectionImpl's state is used; dispatch runs it
    // inline when already there.
    asio::dispatch(impl_->executor(), [impl = impl_, bytesPerSec] { impl->setSendRate(bytesPerSec); });
  }
  uint64_t sendRate() const override { return impl_->sendRate(); }
  bool closed() const override { return impl_->closed(); }
  std::string closeReason() const override { return impl_->closeReason(); }
  void close(uint64_t appErrorCode, std::string_view reason) override { impl_->close(appErrorCode, reason); }
  asio::awaitable<Result<H3Response>> h3Request(
      std::string_view method, std::string_view authority, std::string_view path,
      std::vector<std::pair<std::string, std::string>> headers) override {
    co_return co_await impl_->h3Request(method, authority, path, std::move(headers));
  }

 private:
  std::shared_ptr<ConnectionImpl> impl_;
};

}  // namespace

// Returns a connection only after the handshake; if start fails, the partly built connection is
// closed before the error is returned.
asio::awaitable<Result<std::shared_ptr<Connection>>> connect(asio::any_io_executor ex,
                                                            asio::ip::udp::endpoint server,
                                                            ClientConfig config) {
  auto impl = std::make_shared<ConnectionImpl>(ex, server, std::move(config));
  if (auto s = impl->start(); !s) {
    // close() sends a CONNECTION_CLOSE only if ngtcp2 was created, and sets closed_ so pending
    // handlers stop.
    impl->close(0, "");
    co_return s.error();
  }
  // A failed handshake has already terminated the connection.
  if (auto s = co_await impl->handshake(); !s) co_return s.error();
  co_return std::shared_ptr<Connection>(std::make_shared<ConnectionHandle>(impl));
}

}  // namespace corvane::engine::quic
