#include "engine/stack/system_stack.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/log/engine_log.h"


namespace corvane::engine::stack {
namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// Ports the stack's peer address uses for translated connections.
constexpr uint16_t kFirstNatPort = 10000, kLastNatPort = 65535;
// Datagrams held for a session that is still being opened or written.
constexpr size_t kMaxQueuedDatagrams = 256;
constexpr size_t kMaxPacket = 65535;
// The largest IP packet at all: an IPv6 header in front of a full payload. A
// GSO super-packet may be that long whatever the MTU.
constexpr size_t kMaxSuperPacket = 40 + 65535;
// Headers of a size the kernel could ever be told to use (virtio 1.x adds fields).
constexpr int kMaxVnetHeaderSize = 64;
// Packets read from the device per readiness wake-up before yielding to the
// other work of the loop.
constexpr int kReadBatch = 64;

// The virtio-net header size of a TUN descriptor, 0 when it has none (or is
// no TUN device at all).
Result<size_t> vnetHeaderSizeOf(int fd) {
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) < 0 || (ifr.ifr_flags & IFF_VNET_HDR) == 0) return size_t{0};
  int size = 0;
  if (::ioctl(fd, TUNGETVNETHDRSZ, &size) < 0) {
    return Error{std::string("stack: virtio-net header size: ") + std::strerror(errno)};
  }
  if (size < static_cast<int>(VnetHeader::kSize) || size > kMaxVnetHeaderSize) {
    return Error{"stack: unsupported virtio-net header size " + std::to_string(size)};
  }
  return static_cast<size_t>(size);
}

void logFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logAt(LogLevel::error, std::string("engine: stack: ") + ex.what());
  }
}

template <class Bytes>
Bytes step(Bytes bytes, bool up) {
  for (size_t i = bytes.size(); i-- > 0;) {
    if (up ? ++bytes[i] != 0 : bytes[i]-- != 0) break;
  }
  return bytes;
}

// Whether candidate lies in the prefix of base and is a usable host there.
template <class Bytes>
bool usableHost(const Bytes& base, const Bytes& candidate, int length, bool v4) {
  int bits = static_cast<int>(base.size()) * 8;
  bool allZero = true, allOne = true;
  for (int bit = 0; bit < bits; ++bit) {
    int byte = bit / 8, mask = 0x80 >> (bit % 8);
    bool a = base[byte] & mask, c = candidate[byte] & mask;
    if (bit < length) {
      if (a != c) return false;
    } else {
      allZero = allZero && !c;
      allOne = allOne && c;
    }
  }
  if (bits - length < 2) return true;  // /31 and /127 have no reserved hosts
  return !allZero && !(v4 && allOne);
}

template <class Bytes>
std::optional<Bytes> neighbour(const Bytes& own, int length, bool v4) {
  for (bool up : {true, false}) {
    Bytes candidate = step(own, up);
    if (usableHost(own, candidate, length, v4)) return candidate;
  }
  return std::nullopt;
}

bool isBroadcastOrMulticast(const asio::ip::address& a) {
  if (a.is_multicast()) return true;
  return a.is_v4() && a.to_v4() == asio::ip::address_v4::broadcast();
}

// Replies may come from a v4-mapped address on a dual-stack socket.
std::optional<asio::ip::address> replySource(const Destination& from, bool v4) {
  asio::error_code ec;
  auto a = asio::ip::make_address(from.host, ec);
  if (ec) return std::nullopt;
  if (v4 && a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4() != v4) return std::nullopt;
  return a;
}

}  // namespace

struct SystemStack::UdpSession {
  UdpKey key;
  Endpoint source;
  Endpoint destination;
  std::unique_ptr<PacketConn> conn;  // empty while opening
  std::vector<uint8_t> firstPacket;  // the opening datagram as it came, for an ICMP error
  Packet first;                      // its parsed view
  std::deque<std::vector<uint8_t>> queue;
  bool writing = false;
  bool ended = false;
  Clock::time_point lastActive;
  Clock::duration idleTimeout = Clock::duration::max();  // set once open
};

Result<asio::ip::address> peerAddressIn(const AddressPrefix& prefix) {
  const asio::ip::address& a = prefix.address;
  std::optional<asio::ip::address> peer;
  if (a.is_v4()) {
    if (auto b = neighbour(a.to_v4().to_bytes(), prefix.length, true)) peer = asio::ip::address_v4(*b);
  } else {
    if (auto b = neighbour(a.to_v6().to_bytes(), prefix.length, false)) peer = asio::ip::address_v6(*b);
  }
  if (!peer) {
    return Error{"address " + a.to_string() + "/" + std::to_string(prefix.length) +
                 " leaves no room for the stack's peer address"};
  }
  return *peer;
}

SystemStack::SystemStack(asio::any_io_executor executor, int tunFd, SystemStackConfig config,
                         std::shared_ptr<TunHandler> handler)
    : executor_(executor),
      tunFd_(tunFd),
      config_(std::move(config)),
      handler_(std::move(handler)),
      tun_(executor),
      sweepTimer_(executor),
      nat_(kFirstNatPort, kLastNatPort) {}

SystemStack::~SystemStack() {
  // The descriptor belongs to the device; never close it here.
  if (tun_.is_open()) tun_.release();
}

Result<std::shared_ptr<SystemStack>> SystemStack::start(asio::any_io_executor executor, int tunFd,
                                                        SystemStackConfig config,
                                                        std::shared_ptr<TunHandler> handler) {
  std::shared_ptr<SystemStack> s(
      new SystemStack(executor, tunFd, std::move(config), std::move(handler)));
  for (const AddressPrefix& prefix : s->config_.addresses) {
    std::optional<Family>& slot = prefix.address.is_v4() ? s->v4_ : s->v6_;
    if (slot) continue;
    auto peer = peerAddressIn(prefix);
    if (!peer) return peer.error();
    slot.emplace();
    slot->local = prefix.address;
    slot->peer = *peer;
    if (Status st = s->bindListener(*slot); !st) return st.error();
  }
  if (!s->v4_ && !s->v6_) return Error{"stack: the device has no address"};
  s->spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto header = vnetHeaderSizeOf(tunFd);
  if (!header) return header.error();
  s->vnetHeaderSize_ = *header;
  s->zeroHeader_.assign(*header, 0);
  int flags = ::fcntl(tunFd, F_GETFL);
  if (flags < 0 || ::fcntl(tunFd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return Error{std::string("stack: set non-blocking: ") + std::strerror(errno)};
  }
  asio::error_code ec;
  s->tun_.assign(tunFd, ec);
  if (ec) return Error{"stack: watch device: " + ec.message()};
  asio::co_spawn(executor, s->readLoop(), logFailure);
  for (std::optional<Family>* f : {&s->v4_, &s->v6_}) {
    if (*f) asio::co_spawn(executor, s->acceptLoop(&**f), logFailure);
  }
  asio::co_spawn(executor, s->sweepLoop(), logFailure);
  return s;
}

Status SystemStack::bindListener(Family& family) {
  asio::error_code ec;
  asio::ip::tcp::endpoint at(family.local, 0);
  family.acceptor.emplace(executor_);
  family.acceptor->open(at.protocol(), ec);
  if (!ec) family.acceptor->bind(at, ec);
  if (!ec) family.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  // refuseWaiting accepts outside asio and must not block.
  if (!ec) family.acceptor->non_blocking(true, ec);
  if (ec) return Error{"stack: listen on " + family.local.to_string() + ": " + ec.message()};
  family.listenerPort = family.acceptor->local_endpoint().port();
  return {};
}

void SystemStack::close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ec;
  if (tun_.is_open()) {
    tun_.cancel(ec);
    tun_.release();
  }
  for (std::optional<Family>* f : {&v4_, &v6_}) {
    if (*f && (*f)->acceptor) (*f)->acceptor->close(ec);
  }
  sweepTimer_.cancel();
  std::vector<std::shared_ptr<UdpSession>> sessions;
  for (auto& [key, s] : udp_) sessions.push_back(s);
  for (auto& s : sessions) endSession(s);
}

asio::awaitable<void> SystemStack::readLoop() {
  auto self = shared_from_this();
  // One buffer for every read: each packet is handled, and written back if
  // it goes back, before the next read reuses it.
  size_t largest = vnetHeaderSize_ > 0 ? kMaxSuperPacket
                                        : std::clamp<size_t>(config_.mtu, 1280, kMaxPacket);
  std::vector<uint8_t> buf(vnetHeaderSize_ + largest);
  while (!closed_) {
    auto [ec] = co_await tun_.async_wait(asio::posix::descriptor_base::wait_read, kAwait);
    if (ec || closed_) co_return;
    for (int i = 0; i < kReadBatch && !closed_; ++i) {
      ssize_t n = ::read(tunFd_, buf.data(), buf.size());
      if (n > 0) {
        onFrame({buf.data(), static_cast<size_t>(n)});
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        logAt(LogLevel::error, std::string("engine: stack: read device: ") + std::strerror(errno));
        co_return;
      }
      break;
    }
  }
}

void SystemStack::onFrame(std::span<uint8_t> frame) {
  if (vnetHeaderSize_ == 0) {
    onPacket(frame, {}, VnetHeader{});
    return;
  }
  if (frame.size() <= vnetHeaderSize_) return;
  onPacket(frame.subspan(vnetHeaderSize_), frame.first(vnetHeaderSize_), VnetHeader::load(frame));
}

void SystemStack::onPacket(std::span<uint8_t> buf, std::span<const uint8_t> header,
                           const VnetHeader& vnet) {
  auto parsed = parsePacket(buf, vnet);
  if (!parsed) return;
  Packet& p = *parsed;
  if (isBroadcastOrMulticast(p.dst.address)) return;
  switch (p.protocol) {
    case IpProtocol::tcp:
      onTcp(buf, p, header);
      break;
    case IpProtocol::udp:
      onUdp(buf, p);
      break;
    case IpProtocol::icmp:
    case IpProtocol::icmpv6:
      if (p.isEchoRequest()) {
        makeEchoReply(buf, p);
        writeToTun(buf.first(p.size));
      }
      break;
  }
}

SystemStack::Family* SystemStack::familyOf(const asio::ip::address& a) {
  std::optional<Family>& f = a.is_v4() ? v4_ : v6_;
  return f ? &*f : nullptr;
}

void SystemStack::onTcp(std::span<uint8_t> buf, Packet& p, std::span<const uint8_t> header) {
  Family* f = familyOf(p.src.address);
  if (f == nullptr) return;
  Clock::time_point now = Clock::now();
  if (p.src.address == f->local && p.src.port == f->listenerPort && p.dst.address == f->peer) {
    TcpNatEntry* e = nat_.fromListener(p.dst.port, p.tcpFlags, now);
    if (e == nullptr) return;
    rewriteEndpoints(buf, p, e->server, e->client);
  } else {
    uint32_t end = p.tcpSeq + static_cast<uint32_t>(p.payloadSize()) +
                   ((p.tcpFlags & tcpflag::syn) ? 1 : 0) + ((p.tcpFlags & tcpflag::fin) ? 1 : 0);
    TcpNatEntry* e = nat_.fromClient(p.src, p.dst, p.tcpFlags, now, end);
    if (e == nullptr) return;
    rewriteEndpoints(buf, p, {f->peer, e->port}, {f->local, f->listenerPort});
  }
  // The header goes back unchanged: the kernel still segments the packet and
  // finishes its checksum, now over the rewritten addresses and ports.
  writeToTun(buf.first(p.size), header);
}

asio::awaitable<void> SystemStack::acceptLoop(Family* family) {
  auto self = shared_from_this();
  asio::steady_timer backoff(executor_);
  while (!closed_) {
    auto [ec, socket] = co_await family->acceptor->async_accept(kAwait);
    if (closed_ || ec == asio::error::operation_aborted) co_return;
    if (ec && (ec.value() == EMFILE || ec.value() == ENFILE) && refuseWaiting(*family)) continue;
    if (ec) {
      // Short of memory and the like: wait rather than spin.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(kAwait);
      continue;
    }
    asio::error_code rec;
    auto remote = socket.remote_endpoint(rec);
    if (rec || remote.address() != family->peer) continue;
    const TcpNatEntry* e = nat_.find(remote.port());
    if (e == nullptr) continue;
    if (tcpOpen_ >= config_.maxTcpConnections) {
      // A reset, as a refused connect: the client learns at once.
      socket.set_option(asio::socket_base::linger(true, 0), rec);
      socket.close(rec);
      continue;
    }
    // Counted here, not when the coroutine first runs: accepts in a row
    // would otherwise all pass the bound.
    ++tcpOpen_;
    asio::co_spawn(executor_, serveTcp(std::move(socket), e->client, e->server), logFailure);
  }
}

asio::awaitable<void> SystemStack::serveTcp(asio::ip::tcp::socket socket, Endpoint client,
                                            Endpoint server) {
  auto self = shared_from_this();
  struct Ended {
    size_t& open;
    ~Ended() { --open; }
  } ended{tcpOpen_};
  co_await handler_->serveTcp(std::move(socket), client, server);
}

// Out of descriptors, a connection would wait in the listener's queue, its
// handshake done and its bytes unanswered, until one came free: the spare
// descriptor makes room to take it and refuse it with a reset.
bool SystemStack::refuseWaiting(Family& family) {
  if (!spare_.valid()) return false;
  spare_.reset();
  int fd = ::accept4(family.acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return fd >= 0;
}

void SystemStack::onUdp(std::span<const uint8_t> buf, const Packet& p) {
  UdpKey key{p.src.address, p.src.port, p.dst.address, p.dst.port};
  auto payload = buf.subspan(p.payloadOffset, p.payloadSize());
  auto it = udp_.find(key);
  bool opening = it == udp_.end();
  std::shared_ptr<UdpSession> s;
  if (opening) {
    if (udp_.size() >= config_.maxUdpSessions) endLeastActiveSession();
    s = std::make_shared<UdpSession>();
    s->key = key;
    s->source = p.src;
    s->destination = p.dst;
    // An ICMP error quotes at most this much of the datagram.
    size_t kept = std::min<size_t>(p.size, 1280);
    s->firstPacket.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(kept));
    s->first = p;
    s->first.size = kept;
    udp_.emplace(key, s);
  } else {
    s = it->second;
  }
  s->lastActive = Clock::now();
  // A GSO super-packet carries datagrams of gsoSize bytes, the last one
  // maybe shorter; a plain packet is one datagram, maybe empty.
  size_t segment = p.gsoSize > 0 ? p.gsoSize : payload.size();
  size_t at = 0;
  do {
    size_t n = std::min(segment, payload.size() - at);
    if (s->queue.size() < kMaxQueuedDatagrams) {
      s->queue.emplace_back(payload.begin() + static_cast<ptrdiff_t>(at),
                            payload.begin() + static_cast<ptrdiff_t>(at + n));
    }
    at += n;
  } while (at < payload.size());
  if (opening) {
    asio::co_spawn(executor_, openSession(s, s->queue.front()), logFailure);
  } else if (s->conn && !s->writing) {
    asio::co_spawn(executor_, writeQueued(s), logFailure);
  }
}

asio::awaitable<void> SystemStack::openSession(std::shared_ptr<UdpSession> s,
                                               std::vector<uint8_t> first) {
  auto self = shared_from_this();
  auto route = co_await handler_->openUdp(s->source, s->destination, first);
  if (route && route->unreachable && !s->ended && !closed_) {
    std::vector<uint8_t> error;
    writePortUnreachable(error, s->firstPacket, s->first);
    writeToTun(error);
  }
  if (!route || !route->conn) {
    endSession(s);
    co_return;
  }
  s->conn = std::move(route->conn);
  s->idleTimeout = route->idleTimeout.value_or(config_.udpTimeout);
  if (s->ended) {
    s->conn->close();
    co_return;
  }
  asio::co_spawn(executor_, readReplies(s), logFailure);
  co_await writeQueued(s);
}

asio::awaitable<void> SystemStack::writeQueued(std::shared_ptr<UdpSession> s) {
  auto self = shared_from_this();
  s->writing = true;
  Destination to{s->destination.address.to_string(), s->destination.port};
  while (!s->queue.empty() && !s->ended) {
    std::vector<uint8_t> datagram = std::move(s->queue.front());
    s->queue.pop_front();
    Status st = co_await s->conn->writePacket(std::as_bytes(std::span(datagram)), to);
    if (!st) {
      endSession(s);
      break;
    }
  }
  s->writing = false;
}

asio::awaitable<void> SystemStack::readReplies(std::shared_ptr<UdpSession> s) {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(kMaxPacket);
  std::vector<uint8_t> packet;
  bool v4 = s->source.address.is_v4();
  size_t headers = (v4 ? 20 : 40) + 8;
  while (!s->ended) {
    auto got = co_await s->conn->readPacket(std::as_writable_bytes(std::span(buf)));
    if (!got || s->ended) break;
    s->lastActive = Clock::now();
    if (got->size + headers > kMaxPacket) continue;
    Endpoint from = s->destination;
    if (auto a = replySource(got->from, v4)) from = {*a, got->from.port};
    packet.clear();
    writeUdpPacket(packet, from, s->source, std::span(buf).first(got->size));
    writeToTun(packet);
  }
  endSession(s);
}

void SystemStack::endSession(const std::shared_ptr<UdpSession>& s) {
  if (s->ended) return;
  s->ended = true;
  s->queue.clear();
  if (s->conn) s->conn->close();
  auto it = udp_.find(s->key);
  if (it != udp_.end() && it->second == s) udp_.erase(it);
}

void SystemStack::endLeastActiveSession() {
  auto oldest = std::min_element(udp_.begin(), udp_.end(), [](const auto& a, const auto& b) {
    return a.second->lastActive < b.second->lastActive;
  });
  if (oldest != udp_.end()) endSession(std::shared_ptr<UdpSession>(oldest->second));
}

asio::awaitable<void> SystemStack::sweepLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    sweepTimer_.expires_after(config_.sweepInterval);
    auto [ec] = co_await sweepTimer_.async_wait(kAwait);
    if (ec || closed_) co_return;
    sweep();
  }
}

void SystemStack::sweep() {
  Clock::time_point now = Clock::now();
  // The listener's side of a connection that the engine closed first waits
  // out TIME_WAIT on its pair; a new connection given the port within that
  // minute would be refused for timestamps its client never shared. A reset
  // in sequence ends the wait as the port comes free.
  std::vector<uint8_t> reset;
  for (const TcpNatEntry& e : nat_.expire(now, config_.tcpIdleTimeout, config_.tcpLinger)) {
    Family* f = familyOf(e.client.address);
    if (f == nullptr) continue;
    reset.clear();
    writeTcpReset(reset, {f->peer, e.port}, {f->local, f->listenerPort}, e.clientEnd);
    writeToTun(reset);
  }
  std::vector<std::shared_ptr<UdpSession>> idle;
  for (auto& [key, s] : udp_) {
    // A session still opening counts against the stack's own timeout.
    Clock::duration limit = s->conn ? s->idleTimeout : config_.udpTimeout;
    if (now - s->lastActive >= limit) idle.push_back(s);
  }
  for (auto& s : idle) endSession(s);
}

void SystemStack::writeToTun(std::span<const uint8_t> packet, std::span<const uint8_t> header) {
  // A full device queue drops the packet, as a full link would.
  if (vnetHeaderSize_ == 0) {
    while (::write(tunFd_, packet.data(), packet.size()) < 0 && errno == EINTR) {
    }
    return;
  }
  if (header.empty()) header = zeroHeader_;
  iovec parts[2] = {{const_cast<uint8_t*>(header.data()), header.size()},
                    {const_cast<uint8_t*>(packet.data()), packet.size()}};
  while (::writev(tunFd_, parts, 2) < 0 && errno == EINTR) {
  }
}

}  // namespace corvane::engine::stack
