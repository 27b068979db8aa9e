/*
 * Carries one UDP session over the link. Reads come from an Inbox that the link fills with
 * reassembled packets, and writes split each packet into QUIC datagrams tagged with the session
 * id. readPacket drains the inbox queue and, when it is empty, waits on the inbox's ready timer.
 * close marks the session closed, removes it from the link and cancels ready so a pending read
 * wakes and returns an error.
 */
#include "engine/outbound/hysteria2/hysteria2_packet_conn.h"

#include <openssl/rand.h>

#include <cstring>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::engine::hysteria2 {

UdpConn::UdpConn(std::shared_ptr<Link> link, std::shared_ptr<Inbox> inbox)
    : link_(std::move(link)), inbox_(std::move(inbox)) {}

UdpConn::~UdpConn() { close(); }

// inbox bytes is reduced as each packet leaves the queue. Packets whose source address does not
// parse, or that exceed buf, are dropped and the next one is tried. ended is checked only once the
// queue is empty, so packets already queued are still delivered after the connection ends. The
// wait's error is ignored and the loop rechecks state.
asio::awaitable<Result<PacketConn::Packet>> UdpConn::readPacket(std::span<std::byte> buf) {
  for (;;) {
    if (closed_) co_return Error{"hysteria2: UDP session closed"};
    while (!inbox_->packets.empty()) {
      Reassembler::Packet p = std::move(inbox_->packets.front());
      inbox_->packets.pop_front();
      inbox_->bytes -= p.payload.size();
      auto from = parseAddress(p.address);
      // Like a socket read into a short buffer, a packet that does not fit is lost.
      if (!from || p.payload.size() > buf.size()) continue;
      std::memcpy(buf.data(), p.payload.data(), p.payload.size());
      co_return Packet{p.payload.size(), std::move(*from)};
    }
    if (inbox_->ended) co_return Error{"hysteria2: connection closed: " + link_->closeReason()};
    std::error_code ec;
    co_await inbox_->ready.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<Status> UdpConn::writePacket(std::span<const std::byte> data,
                                             const Destination& to) {
  if (closed_) co_return Error{"hysteria2: UDP session closed"};
  if (inbox_->ended) co_return Error{"hysteria2: connection closed: " + link_->closeReason()};
  // An empty packet sends nothing and succeeds.
  if (data.empty()) co_return Status{};
  uint16_t packetId = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&packetId), sizeof packetId);
  // Setting the low bit makes the id nonzero: 0x1234 becomes 0x1235, and 0 becomes 1.
  packetId |= 1;
  // Fragments are sized to the connection's largest datagram payload. The first failed send stops
  // the rest and is returned.
  auto datagrams = splitUdpMessage(inbox_->id, packetId, formatAddress(to), data,
                                   link_->connection().maxDatagramPayload());
  if (!datagrams) co_return datagrams.error();
  for (const auto& d : *datagrams)
    if (auto s = link_->connection().sendDatagram(d); !s) co_return s;
  co_return Status{};
}

void UdpConn::close() {
  if (closed_) return;
  closed_ = true;
  link_->closeSession(inbox_->id);
  inbox_->ready.cancel();
}

}  // namespace corvane::engine::hysteria2
