/*
 * splitUdpMessage turns one message into datagrams no larger than maxDatagram, slicing the payload
 * when it does not fit. Reassembler holds the fragments of one packet at a time in parts_, indexed
 * by fragment id, and returns the joined payload once every fragment has arrived, then resets.
 */
#include "engine/outbound/hysteria2/hysteria2_fragment.h"

namespace corvane::engine::hysteria2 {

Result<std::vector<std::vector<std::byte>>> splitUdpMessage(uint32_t sessionId, uint16_t packetId,
                                                            const std::string& address,
                                                            std::span<const std::byte> payload,
                                                            size_t maxDatagram) {
  // This is the unfragmented form of the header, used as is when the message fits; the fragment
  // fields are overwritten below when splitting.
  UdpHeader header{sessionId, 0, 0, 1, address};
  size_t headerSize = udpHeaderSize(address);
  std::vector<std::vector<std::byte>> out;
  if (headerSize + payload.size() <= maxDatagram) {
    appendUdpMessage(out.emplace_back(), header, payload);
    return out;
  }
  if (maxDatagram <= headerSize)
    return Error{"hysteria2: datagram limit " + std::to_string(maxDatagram) +
                 " leaves no room for payload"};
  size_t slice = maxDatagram - headerSize;
  // This is ceiling division: 3000 bytes of payload with a 1180-byte slice need 3 fragments.
  size_t count = (payload.size() + slice - 1) / slice;
  // Fragment ids and the count are stored as uint8_t.
  if (count > 255)
    return Error{"hysteria2: datagram of " + std::to_string(payload.size()) +
                 " bytes needs more than 255 fragments"};
  header.packetId = packetId;
  header.fragmentCount = static_cast<uint8_t>(count);
  for (size_t i = 0; i < count; i++) {
    header.fragmentId = static_cast<uint8_t>(i);
    auto& datagram = out.emplace_back();
    datagram.reserve(maxDatagram);
    size_t at = i * slice;
    // The last slice takes only what remains: at 2360, 640 of the 3000 bytes are left.
    appendUdpMessage(datagram, header, payload.subspan(at, std::min(slice, payload.size() - at)));
  }
  return out;
}

void Reassembler::reset() {
  for (size_t i = 0; i < count_; i++) parts_[i].clear();
  count_ = 0;
  received_ = 0;
  bytes_ = 0;
}

std::optional<Reassembler::Packet> Reassembler::add(const UdpMessage& m) {
  const UdpHeader& h = m.header;
  if (h.fragmentId >= h.fragmentCount) return std::nullopt;
  // A single-fragment message returns at once and leaves any packet in progress untouched.
  if (h.fragmentCount == 1) return Packet{h.address, {m.payload.begin(), m.payload.end()}};
  // A fragment of a different packet id or count discards the partial packet and starts a new one.
  if (count_ == 0 || h.packetId != packetId_ || h.fragmentCount != count_) {
    reset();
    packetId_ = h.packetId;
    count_ = h.fragmentCount;
    address_ = h.address;
  }
  auto& part = parts_[h.fragmentId];
  // A repeated fragment is ignored, so received_ counts each index once.
  if (!part.empty()) return std::nullopt;
  // Exceeding kMaxReassembled drops the whole packet, not just this fragment.
  if (bytes_ + m.payload.size() > kMaxReassembled) {
    reset();
    return std::nullopt;
  }
  part.assign(m.payload.begin(), m.payload.end());
  bytes_ += part.size();
  if (++received_ < count_) return std::nullopt;
  // The address is the one carried by the fragment that started this packet.
  Packet p{std::move(address_), {}};
  p.payload.reserve(bytes_);
  for (size_t i = 0; i < count_; i++) p.payload.insert(p.payload.end(), parts_[i].begin(), parts_[i].end());
  reset();
  return p;
}

}  // namespace corvane::engine::hysteria2
