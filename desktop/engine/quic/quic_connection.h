// A QUIC client connection on the instance's event loop: TLS 1.3 through
// GnuTLS, bidirectional streams as the engine's Conn, unreliable datagrams,
// connection migration to a new local socket and server address, and a
// minimal HTTP/3 request. Everything runs on the executor given to connect();
// no method but setSendRate may be called from another thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/result.h"
#include "engine/outbound/outbound.h"

namespace corvane::engine::quic {

// The most a PacketTransform may grow a packet; the connection keeps its
// packets this much below the path's UDP payload limit.
constexpr size_t kMaxPacketOverhead = 16;

// Rewrites every UDP payload that carries QUIC, both ways (obfuscation).
class PacketTransform {
 public:
  virtual ~PacketTransform() = default;
  // Bytes encode adds to a packet, at most kMaxPacketOverhead.
  virtual size_t overhead() const = 0;
  // Replaces out by the wire form of in.
  virtual void encode(std::span<const std::byte> in, std::vector<std::byte>& out) = 0;
  // Replaces out by the QUIC packet in carries; false drops the packet.
  virtual bool decode(std::span<const std::byte> in, std::vector<std::byte>& out) = 0;
};

struct ClientConfig {
  std::string serverName;                      // SNI and the name the certificate must carry
  std::vector<std::string> alpn{"h3"};         // offered protocols; the server must pick one
  bool insecure = false;                       // skip certificate verification
  std::string trustPem;                        // trusted anchors (PEM) instead of the system store; empty: system
  uint64_t streamWindow = 8 << 20;             // receive window of each stream
  uint64_t connectionWindow = 20 << 20;        // receive window of the whole connection
  std::chrono::milliseconds handshakeTimeout{10000};  // the handshake fails after this long
  std::chrono::milliseconds idleTimeout{30000};       // closed after this long without a packet
  std::chrono::milliseconds keepAlive{10000};  // a ping after this long quiet (0: none)
  uint64_t maxDatagramFrameSize = 1200;        // always advertised; 0 means the default
  uint64_t sendRateBytesPerSec = 0;            // 0: BBR; else a fixed-rate sender at this rate
  std::shared_ptr<PacketTransform> transform;  // null: packets go out as they are
  uint32_t routingMark = 0;                    // SO_MARK on every UDP socket (0: none)
  std::string bindInterface;                   // SO_BINDTODEVICE on every UDP socket when set
  int socketBuffer = 8 << 20;                  // SO_RCVBUF and SO_SNDBUF of every UDP socket
  bool udpSegmentation = true;                 // batch sends with UDP GSO where the kernel has it
  bool reuseAddress = false;                   // SO_REUSEADDR on every UDP socket
  std::optional<asio::ip::address> source4{};  // local address towards an IPv4 server; any when unset
  std::optional<asio::ip::address> source6{};  // local address towards an IPv6 server; any when unset
};

// Dropping the last reference closes the connection; streams still open then
// fail with the close reason.
class Connection {
 public:
  struct H3Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // lowercase names, no pseudo-headers
  };

  virtual ~Connection() = default;

  // A new client-initiated bidirectional stream, as the engine's Conn. Waits
  // while the peer allows no more streams. A peer's reset reads as an error.
  virtual asio::awaitable<Result<std::unique_ptr<Conn>>> openStream() = 0;

  // The largest DATAGRAM payload the peer accepts now (0: none).
  virtual size_t maxDatagramPayload() const = 0;
  // Queues one datagram; fails when it is too large or the connection is closed.
  virtual Status sendDatagram(std::span<const std::byte> payload) = 0;
  // The next received datagram, cut to buf's size. The queue is bounded:
  // datagrams that arrive while it is full are dropped.
  virtual asio::awaitable<Result<size_t>> receiveDatagram(std::span<std::byte> buf) = 0;

  // Moves the connection to a new local UDP socket and a new server address
  // with a validated path and a fresh connection id; streams survive. The
  // previous socket keeps receiving until the next migration. Done even when
  // the server advertises disable_active_migration, as servers that expect
  // port hopping do.
  virtual asio::awaitable<Status> migrate(asio::ip::udp::endpoint newServer) = 0;

  // Replaces the send rate the connection started with (0: BBR alone, else a
  // fixed-rate sender at this many bytes/s). Takes effect on the loop, at
  // once when called there; a no-op once the connection ended.
  virtual void setSendRate(uint64_t bytesPerSec) = 0;
  // The fixed send rate in force (0: BBR alone).
  virtual uint64_t sendRate() const = 0;

  // True once the connection ended: idle time-out, the peer's close, a fatal
  // error or close().
  virtual bool closed() const = 0;
  virtual std::string closeReason() const = 0;
  // Sends CONNECTION_CLOSE with an application error code and ends every
  // stream and pending operation.
  virtual void close(uint64_t appErrorCode, std::string_view reason) = 0;

  // One HTTP/3 request without a body on this connection; the response's
  // status and header fields.
  virtual asio::awaitable<Result<H3Response>> h3Request(
      std::string_view method, std::string_view authority, std::string_view path,
      std::vector<std::pair<std::string, std::string>> headers) = 0;
};

// Connects: handshake complete and a protocol agreed, or a named error
// ("quic handshake: certificate ...", "... alert ...", "... timed out").
// A terminal cancellation of the awaiting coroutine ends the attempt.
asio::awaitable<Result<std::shared_ptr<Connection>>> connect(asio::any_io_executor ex,
                                                            asio::ip::udp::endpoint server,
                                                            ClientConfig config);

}  // namespace corvane::engine::quic
