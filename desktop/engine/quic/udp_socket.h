// The UDP socket a QUIC connection sends and receives on: routing mark,
// interface and source address binding, large kernel buffers, batched sends (UDP GSO, else one
// sendmsg per packet) and batched receives (recvmmsg, with UDP GRO where
// the kernel has it).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "common/result.h"

namespace corvane::engine::quic {

struct SocketOptions {
  uint32_t routingMark = 0;   // SO_MARK (0: none)
  std::string bindInterface;  // SO_BINDTODEVICE when set
  int buffer = 8 << 20;       // SO_RCVBUF and SO_SNDBUF
  bool segmentation = true;   // UDP GSO for batches; else one sendto per packet
  bool reuseAddress = false;  // SO_REUSEADDR
  std::optional<asio::ip::address> source4{};  // local address towards IPv4 servers; any when unset
  std::optional<asio::ip::address> source6{};  // local address towards IPv6 servers; any when unset
};

// A socket address in the form the kernel and ngtcp2 take.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  static SocketAddress from(const asio::ip::udp::endpoint& ep);
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  bool operator==(const SocketAddress& other) const;
  std::string text() const;
};

// One received datagram, its bytes in the batch's buffer.
struct Received {
  std::span<const std::byte> data;
  SocketAddress from;
};

class UdpSocket {
 public:
  // An unconnected socket of the family of towards, bound to an ephemeral port
  // of that family's source address.
  static Result<UdpSocket> open(asio::any_io_executor ex, const asio::ip::udp::endpoint& towards,
                                const SocketOptions& options);

  asio::ip::udp::socket& socket() { return socket_; }
  const SocketAddress& local() const { return local_; }

  // Sends count datagrams of segment bytes each (the last may be shorter),
  // laid out back to back in data. Returns how many left; fewer than count
  // when the kernel's queue is full (EAGAIN). Other errors are returned.
  Result<size_t> send(const SocketAddress& to, std::span<const std::byte> data, size_t segment,
                      size_t count);
  // Receives what is queued, up to the batch's size, without waiting. An
  // empty batch means nothing is queued.
  Result<std::vector<Received>> receive();

 private:
  explicit UdpSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
  Result<size_t> sendEach(const SocketAddress& to, std::span<const std::byte> data, size_t segment,
                          size_t count);

  asio::ip::udp::socket socket_;
  SocketAddress local_;
  bool gso_ = true;   // until the kernel refuses it
  bool gro_ = false;  // the kernel coalesces received datagrams
  std::vector<std::byte> receiveBuffer_;
};

}  // namespace corvane::engine::quic
