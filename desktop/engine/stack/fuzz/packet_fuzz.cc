// Feeds arbitrary bytes to the packet parser; whatever it accepts must survive
// every rewrite and still parse afterwards with the rewritten fields.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/stack/packet.h"

using namespace corvane::engine::stack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);
  auto parsed = parsePacket(buf);
  if (!parsed) return 0;
  Packet p = *parsed;
  if (p.payloadOffset > p.size || p.size > buf.size()) __builtin_trap();
  if (p.protocol == IpProtocol::tcp || p.protocol == IpProtocol::udp) {
    Endpoint src{p.dst.address, static_cast<uint16_t>(p.dst.port ^ 0x5a5a)};
    Endpoint dst{p.src.address, static_cast<uint16_t>(p.src.port + 1)};
    rewriteEndpoints(buf, p, src, dst);
    auto again = parsePacket(buf);
    if (!again || !(again->src == src) || !(again->dst == dst)) __builtin_trap();
  } else if (p.isEchoRequest()) {
    makeEchoReply(buf, p);
    if (!parsePacket(buf)) __builtin_trap();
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
