// Feeds arbitrary bytes to the packet parser: the first ten are the
// virtio-net header a device with offloads puts in front, the rest the
// packet. Whatever it accepts must survive every rewrite and still parse
// afterwards with the rewritten fields; a partial checksum, once finished as
// the kernel finishes it, must make a packet that parses without a header.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/stack/checksum.h"
#include "engine/stack/packet.h"

using namespace corvane::engine::stack;

namespace {

void finishChecksum(std::vector<uint8_t>& buf, const VnetHeader& h) {
  uint16_t sum = internetChecksum(std::span<const uint8_t>(buf).subspan(h.checksumStart));
  buf[h.checksumStart + h.checksumOffset] = static_cast<uint8_t>(sum >> 8);
  buf[h.checksumStart + h.checksumOffset + 1] = static_cast<uint8_t>(sum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < VnetHeader::kSize) return 0;
  VnetHeader header = VnetHeader::load({data, VnetHeader::kSize});
  std::vector<uint8_t> buf(data + VnetHeader::kSize, data + size);
  auto parsed = parsePacket(buf, header);
  if (!parsed) return 0;
  Packet p = *parsed;
  if (p.payloadOffset > p.size || p.size > buf.size()) __builtin_trap();
  if (p.protocol == IpProtocol::tcp || p.protocol == IpProtocol::udp) {
    Endpoint src{p.dst.address, static_cast<uint16_t>(p.dst.port ^ 0x5a5a)};
    Endpoint dst{p.src.address, static_cast<uint16_t>(p.src.port + 1)};
    rewriteEndpoints(buf, p, src, dst);
    auto again = parsePacket(buf, header);
    if (!again || !(again->src == src) || !(again->dst == dst)) __builtin_trap();
    if (p.partialChecksum) {
      // Trailing bytes past the packet are not the kernel's to sum.
      buf.resize(p.size);
      finishChecksum(buf, header);
      auto finished = parsePacket(buf);
      if (!finished || !(finished->src == src) || !(finished->dst == dst)) __builtin_trap();
    }
  } else if (p.isEchoRequest()) {
    makeEchoReply(buf, p);
    if (!parsePacket(buf, header)) __builtin_trap();
  }
  if (p.protocol == IpProtocol::udp) {
    std::vector<uint8_t> out;
    writeUdpPacket(out, p.src, p.dst,
                   std::span<const uint8_t>(buf).subspan(p.payloadOffset, p.payloadSize()));
    auto built = parsePacket(out);
    if (!built || built->payloadSize() != p.payloadSize()) __builtin_trap();
  }
  return 0;
}
