// The TCP response and UDP message parsers and the reassembler take bytes
// straight from the server: none may crash, read out of bounds or hold more
// than a packet's worth of memory. The input is a run of datagrams, each
// prefixed by a one-byte length.
#include <cstdint>
#include <span>

#include "engine/outbound/hysteria2/hysteria2_fragment.h"
#include "engine/outbound/hysteria2/hysteria2_wire.h"

using namespace corvane::engine::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = std::as_bytes(std::span(data, size));
  if (auto r = parseTcpResponse(in); r && *r && ((*r)->consumed > in.size() || (*r)->message.size() > kMaxMessage))
    __builtin_trap();
  readVarint(in);
  Reassembler reassembler;
  while (!in.empty()) {
    size_t n = std::min<size_t>(std::to_integer<uint8_t>(in[0]), in.size() - 1);
    auto datagram = in.subspan(1, n);
    in = in.subspan(1 + n);
    auto m = parseUdpMessage(datagram);
    if (!m) continue;
    if (m->payload.empty()) __builtin_trap();
    if (auto p = reassembler.add(*m); p && p->payload.size() > kMaxReassembled) __builtin_trap();
    if (auto a = parseAddress(m->header.address); a && a->host.empty()) __builtin_trap();
  }
  return 0;
}
