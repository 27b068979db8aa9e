/*
 * Wraps a non-blocking asio UDP socket with raw Linux socket calls for QUIC traffic. open sets the
 * routing mark, interface, address reuse and buffer sizes before binding an ephemeral port. It
 * then turns on receive offload when segmentation is allowed and the kernel accepts UDP_GRO, and
 * sizes one receive buffer for the chosen batch. send pushes many equal datagrams per sendmsg with
 * a UDP_SEGMENT control message, or falls back to sendEach, and gives up offload for good once the
 * kernel rejects it. receive fills the buffer with recvmmsg and splits coalesced reads back into
 * datagrams; the returned spans point into that buffer, so they are only good until the next
 * receive.
 */
#include "engine/quic/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/log/engine_log.h"


#ifndef UDP_SEGMENT
// Linux's option numbers, for headers too old to define them.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace corvane::engine::quic {
namespace {

// Also sizes receive's fixed arrays, so it must stay at least kGroBatch.
constexpr size_t kReceiveBatch = 32;
// Non-offload buffer: 32 × 2048 = 64 KiB.
constexpr size_t kReceiveSlot = 2048;  // above any QUIC packet we accept plus the transform
// With receive offload the kernel hands over up to 64 KiB of same-sized
// datagrams at once.
constexpr size_t kGroBatch = 8;
// One slot holds a whole coalesced read; with offload the buffer is 8 × 65536 = 512 KiB.
constexpr size_t kGroSlot = 65536;
// Caps the datagrams a single segmented sendmsg carries.
constexpr size_t kMaxGsoSegments = 64;
// With 1200-byte datagrams one send carries 65000 / 1200 = 54 of them.
constexpr size_t kMaxGsoBytes = 65000;  // one UDP send carries at most 64 KiB

Error errnoText(std::string_view what, int err) {
  return Error{std::string(what) + ": " + std::strerror(err)};
}

// 0 when the query fails, so the caller treats that buffer as capped.
int sizedBuffer(int fd, int option) {
  int got = 0;
  socklen_t len = sizeof got;
  if (::getsockopt(fd, SOL_SOCKET, option, &got, &len) < 0) return 0;
  return got;
}

// The kernel reports twice what it grants for bookkeeping; a buffer counts as
// capped when it got less than asked.
void sizeBuffers(int fd, int want) {
  // 0 or less leaves the kernel's default sizes alone.
  if (want <= 0) return;
  // Shared by every socket, so the warning appears once per process.
  static std::atomic<bool> reported{false};
  const struct {
    int option, force;
    const char* name;
  } buffers[] = {{SO_RCVBUF, SO_RCVBUFFORCE, "receive"}, {SO_SNDBUF, SO_SNDBUFFORCE, "send"}};
  for (const auto& b : buffers) {
    // The FORCE options ignore net.core.rmem_max and wmem_max but need CAP_NET_ADMIN; without it
    // the capped option is the fallback.
    if (::setsockopt(fd, SOL_SOCKET, b.force, &want, sizeof want) == 0) continue;
    ::setsockopt(fd, SOL_SOCKET, b.option, &want, sizeof want);
    // Halved because the kernel reports double. E.g. 8 MiB asked with rmem_max at 212992 reads
    // back 425984, halved to 212992, below want, so it warns.
    int got = sizedBuffer(fd, b.option) / 2;
    if (got < want && !reported.exchange(true)) {
      logAt(LogLevel::warn, "quic: udp " + std::string(b.name) + " buffer capped at " +
                                std::to_string(got) + " bytes (asked " + std::to_string(want) +
                                "); net.core.rmem_max and net.core.wmem_max limit it");
    }
  }
}

}  // namespace

SocketAddress SocketAddress::from(const asio::ip::udp::endpoint& ep) {
  SocketAddress a;
  // ep.data() is a sockaddr of ep.size() bytes, which fits in sockaddr_storage.
  std::memcpy(&a.storage, ep.data(), ep.size());
  a.length = static_cast<socklen_t>(ep.size());
  return a;
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  // Compares the first length bytes, so family, port and address, and for IPv6 also flow info and
  // scope, must all match.
  return length == other.length && std::memcmp(&storage, &other.storage, length) == 0;
}

std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  // Any family other than AF_INET is formatted as IPv6, e.g. "[::1]:443".
  if (storage.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

Result<UdpSocket> UdpSocket::open(asio::any_io_executor ex, const asio::ip::udp::endpoint& towards,
                                  const SocketOptions& options) {
  std::error_code ec;
  asio::ip::udp::socket socket(ex);
  socket.open(towards.protocol(), ec);
  if (ec) return Error{"listen udp: " + ec.message()};
  int fd = socket.native_handle();
  if (options.routingMark != 0) {
    uint32_t mark = options.routingMark;
    // Setting SO_MARK needs CAP_NET_ADMIN; a failure ends open instead of sending unmarked.
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0)
      return errnoText("set routing mark", errno);
  }
  if (!options.bindInterface.empty()) {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, options.bindInterface.c_str(),
                     static_cast<socklen_t>(options.bindInterface.size())) < 0)
      return errnoText("bind to interface " + options.bindInterface, errno);
  }
  if (options.reuseAddress) {
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
      return errnoText("set reuse address", errno);
  }
  // Set before bind; a failure here only warns.
  sizeBuffers(fd, options.buffer);
  // The source address follows the family of the server the socket talks to.
  const auto& source = towards.address().is_v4() ? options.source4 : options.source6;
  if (source) {
    socket.bind(asio::ip::udp::endpoint(*source, 0), ec);
    if (ec) return Error{"listen udp: bind " + source->to_string() + ": " + ec.message()};
  } else {
    // The any-address of the family with port 0 lets the kernel choose an ephemeral port.
    socket.bind(asio::ip::udp::endpoint(towards.protocol(), 0), ec);
    if (ec) return Error{"listen udp: " + ec.message()};
  }
  socket.non_blocking(true, ec);
  if (ec) return Error{"listen udp: " + ec.message()};
  UdpSocket s(std::move(socket));
  s.gso_ = options.segmentation;
  // Read after bind, so local_ carries the port the kernel chose.
  auto local = s.socket_.local_endpoint(ec);
  if (ec) return Error{"listen udp: " + ec.message()};
  s.local_ = SocketAddress::from(local);
  int on = 1;
  // Receive offload is used only when segmentation is allowed and the kernel accepts the option.
  s.gro_ = options.segmentation && ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  s.receiveBuffer_.resize(s.gro_ ? kGroBatch * kGroSlot : kReceiveBatch * kReceiveSlot);
  return s;
}

Result<size_t> UdpSocket::sendEach(const SocketAddress& to, std::span<const std::byte> data,
                                   size_t segment, size_t count) {
  // Datagram i starts at i × segment, and the last one takes whatever bytes remain.
  for (size_t i = 0; i < count; ++i) {
    size_t off = i * segment;
    size_t len = std::min(segment, data.size() - off);
    ssize_t n = ::sendto(socket_.native_handle(), data.data() + off, len, MSG_DONTWAIT, to.get(),
                         to.length);
    if (n < 0) {
      // Returns how many went out before the queue filled; the caller resends from there.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return i;
      // A refused or unreachable destination is the path's problem, not the
      // socket's: QUIC's loss recovery and time-outs decide.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return errnoText("write udp " + to.text(), errno);
    }
  }
  return count;
}

Result<size_t> UdpSocket::send(const SocketAddress& to, std::span<const std::byte> data,
                               size_t segment, size_t count) {
  // One datagram, or no offload, goes out through plain sendto calls.
  if (count <= 1 || !gso_) return sendEach(to, data, segment, count);
  size_t sent = 0;
  while (sent < count) {
    // E.g. count 100 with 1200-byte segments: min(100, 64, 54) sends 54, then 46.
    size_t n = std::min({count - sent, kMaxGsoSegments, kMaxGsoBytes / segment});
    size_t off = sent * segment;
    // The last chunk may end short when the final datagram is shorter.
    size_t len = std::min(n * segment, data.size() - off);
    iovec iov{const_cast<std::byte*>(data.data() + off), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.get());
    msg.msg_namelen = to.length;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // A single datagram needs no segment size.
    if (n > 1) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // The segment size travels as 16 bits, so it must fit in 65535.
      uint16_t seg = static_cast<uint16_t>(segment);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    ssize_t r = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return sent;
      if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
        // No segmentation offload on this route or kernel: send one by one from now on.
        gso_ = false;
        // off points at the first unsent datagram; those already sent count toward the total.
        auto rest = sendEach(to, data.subspan(off), segment, count - sent);
        if (!rest) return rest.error();
        return sent + *rest;
      }
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) {
        // This chunk is counted as sent, as sendEach does, and left to QUIC's loss recovery.
        sent += n;
        continue;
      }
      return errnoText("write udp " + to.text(), errno);
    }
    sent += n;
  }
  return sent;
}

Result<std::vector<Received>> UdpSocket::receive() {
  const size_t batch = gro_ ? kGroBatch : kReceiveBatch;
  const size_t slot = gro_ ? kGroSlot : kReceiveSlot;
  constexpr size_t kControl = CMSG_SPACE(sizeof(int));
  // Sized for the larger batch; with offload only the first kGroBatch entries are used.
  mmsghdr msgs[kReceiveBatch] = {};
  iovec iovs[kReceiveBatch];
  sockaddr_storage froms[kReceiveBatch];
  alignas(cmsghdr) char controls[kReceiveBatch][kControl];
  for (size_t i = 0; i < batch; ++i) {
    iovs[i] = {receiveBuffer_.data() + i * slot, slot};
    auto& h = msgs[i].msg_hdr;
    h.msg_iov = &iovs[i];
    h.msg_iovlen = 1;
    h.msg_name = &froms[i];
    h.msg_namelen = sizeof froms[i];
    // Only an offload read brings a control message with the segment size.
    if (gro_) {
      h.msg_control = controls[i];
      h.msg_controllen = kControl;
    }
  }
  // Fills up to batch messages without waiting and returns how many it filled.
  int n = ::recvmmsg(socket_.native_handle(), msgs, static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
  std::vector<Received> out;
  if (n < 0) {
    // An empty vector tells the caller nothing is queued.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return out;
    // An ICMP error queued on the socket surfaces here once; the next read goes on.
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) return out;
    return errnoText("read udp", errno);
  }
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto& h = msgs[i].msg_hdr;
    // A datagram cut to the slot is no QUIC packet of ours.
    if (h.msg_flags & MSG_TRUNC) continue;
    // Without a segment size the whole read is one datagram.
    size_t segment = msgs[i].msg_len;
    for (cmsghdr* cm = gro_ ? CMSG_FIRSTHDR(&h) : nullptr; cm; cm = CMSG_NXTHDR(&h, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof size);
        // E.g. three 1200-byte datagrams and one of 500 coalesced: msg_len 4100 and size 1200 give
        // pieces of 1200, 1200, 1200 and 500.
        if (size > 0) segment = static_cast<size_t>(size);
      }
    }
    SocketAddress from;
    // Copies only the bytes the kernel filled in.
    std::memcpy(&from.storage, &froms[i], h.msg_namelen);
    from.length = h.msg_namelen;
    const std::byte* base = receiveBuffer_.data() + static_cast<size_t>(i) * slot;
    for (size_t off = 0; off < msgs[i].msg_len; off += segment) {
      size_t len = std::min(segment, msgs[i].msg_len - off);
      out.push_back(Received{std::span<const std::byte>(base + off, len), from});
    }
  }
  return out;
}

}  // namespace corvane::engine::quic
