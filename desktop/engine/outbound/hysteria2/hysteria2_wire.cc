/*
 * Encodes and decodes the hysteria2 client framing: QUIC varints, host:port text, the request and
 * response at the head of each TCP stream, and the UDP message header. The parsers take whatever
 * bytes have arrived so far. They report incomplete input with an empty optional or a size of 0,
 * and report input that can never become valid with an Error. Padding and random fill come from
 * OpenSSL's RAND_bytes.
 */
#include "engine/outbound/hysteria2/hysteria2_wire.h"

#include <openssl/rand.h>

#include <charconv>

#include <asio/ip/address.hpp>

#include "common/quote.h"

namespace corvane::engine::hysteria2 {
namespace {

uint8_t at(std::span<const std::byte> in, size_t i) { return std::to_integer<uint8_t>(in[i]); }

void putText(std::vector<std::byte>& out, std::string_view s) {
  auto* b = reinterpret_cast<const std::byte*>(s.data());
  out.insert(out.end(), b, b + s.size());
}

void putRandom(std::vector<std::byte>& out, size_t n) {
  size_t start = out.size();
  out.resize(start + n);
  if (n > 0) RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + start), static_cast<int>(n));
}

std::string_view textAt(std::span<const std::byte> in, size_t pos, size_t n) {
  return {reinterpret_cast<const char*>(in.data() + pos), n};
}

}  // namespace

// Uses the QUIC length classes: below 64 takes one byte, below 16384 two, below 2^30 four, and
// anything else eight.
size_t varintSize(uint64_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (1u << 30)) return 4;
  return 8;
}

// The length class goes in the top two bits and the value is written big-endian. For example, 300
// takes 2 bytes with prefix 1, giving 0x4000|0x12C = 0x412C, sent as 0x41 0x2C.
void appendVarint(std::vector<std::byte>& out, uint64_t v) {
  size_t n = varintSize(v);
  uint64_t prefix = n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3;
  v |= prefix << (8 * n - 2);
  for (size_t i = n; i-- > 0;) out.push_back(std::byte(static_cast<uint8_t>(v >> (8 * i))));
}

// The top two bits of the first byte give the length 1 << (b >> 6), which is 1, 2, 4 or 8. Tracing
// 0x41 0x2C: n=2, v=0x01, then 0x012C = 300. Empty or short input returns size 0.
Varint readVarint(std::span<const std::byte> in) {
  if (in.empty()) return {};
  size_t n = size_t{1} << (at(in, 0) >> 6);
  if (in.size() < n) return {};
  uint64_t v = at(in, 0) & 0x3f;
  for (size_t i = 1; i < n; i++) v = v << 8 | at(in, i);
  return {v, n};
}

// Any colon marks an IPv6 literal, so host ::1 with port 53 becomes [::1]:53.
std::string formatAddress(const Destination& d) {
  std::string host = d.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(d.port);
}

// Splits at the last colon. A bracketed host needs at least one character inside and must be valid
// IPv6, so "[]:53" fails. An unbracketed host may not contain a colon but is otherwise unchecked.
// The port must be all digits and at most 65535.
Result<Destination> parseAddress(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return Error{"hysteria2: bad address " + quote(text)};
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return Error{"hysteria2: bad address " + quote(text)};
    host = host.substr(1, host.size() - 2);
    std::error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return Error{"hysteria2: bad address " + quote(text)};
  } else if (host.find(':') != std::string_view::npos) {
    return Error{"hysteria2: bad address " + quote(text)};
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return Error{"hysteria2: bad address " + quote(text)};
  return Destination{std::string(host), static_cast<uint16_t>(value)};
}

Result<std::vector<std::byte>> tcpRequest(const Destination& to, size_t paddingSize) {
  std::string address = formatAddress(to);
  // The length limit applies to the formatted text, brackets and port included.
  if (to.host.empty() || address.size() > kMaxAddress)
    return Error{"hysteria2: bad destination " + quote(address)};
  std::vector<std::byte> out;
  out.reserve(2 + 2 + address.size() + 2 + paddingSize);
  appendVarint(out, kTcpRequestType);
  appendVarint(out, address.size());
  putText(out, address);
  appendVarint(out, paddingSize);
  putRandom(out, paddingSize);
  return out;
}

// The response is a status byte (0 ok, 1 refused, anything else invalid), a varint length and
// message, then a varint length and padding. Length limits are checked before waiting for the
// bytes, so an oversized length fails at once instead of buffering. For example, 00 02 'o' 'k' 00
// gives ok, message "ok" and consumed 5.
Result<std::optional<TcpResponse>> parseTcpResponse(std::span<const std::byte> in) {
  if (in.empty()) return std::optional<TcpResponse>();
  uint8_t status = at(in, 0);
  if (status > 1) return Error{"hysteria2: bad response status " + std::to_string(status)};
  size_t pos = 1;
  Varint messageSize = readVarint(in.subspan(pos));
  if (messageSize.size == 0) return std::optional<TcpResponse>();
  if (messageSize.value > kMaxMessage)
    return Error{"hysteria2: response message of " + std::to_string(messageSize.value) + " bytes"};
  pos += messageSize.size;
  // A successful readVarint guarantees pos ≤ in.size(), so this subtraction cannot wrap.
  if (in.size() - pos < messageSize.value) return std::optional<TcpResponse>();
  size_t messageAt = pos;
  pos += messageSize.value;
  Varint padding = readVarint(in.subspan(pos));
  if (padding.size == 0) return std::optional<TcpResponse>();
  if (padding.value > kMaxPadding)
    return Error{"hysteria2: response padding of " + std::to_string(padding.value) + " bytes"};
  pos += padding.size;
  if (in.size() - pos < padding.value) return std::optional<TcpResponse>();
  TcpResponse r;
  r.ok = status == 0;
  r.message = std::string(textAt(in, messageAt, messageSize.value));
  r.consumed = pos + padding.value;
  return std::optional<TcpResponse>(std::move(r));
}

size_t udpHeaderSize(std::string_view address) {
  return 4 + 2 + 1 + 1 + varintSize(address.size()) + address.size();
}

void appendUdpMessage(std::vector<std::byte>& out, const UdpHeader& h,
                      std::span<const std::byte> payload) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(std::byte(static_cast<uint8_t>(h.sessionId >> shift)));
  out.push_back(std::byte(static_cast<uint8_t>(h.packetId >> 8)));
  out.push_back(std::byte(static_cast<uint8_t>(h.packetId)));
  out.push_back(std::byte{h.fragmentId});
  out.push_back(std::byte{h.fragmentCount});
  appendVarint(out, h.address.size());
  putText(out, h.address);
  out.insert(out.end(), payload.begin(), payload.end());
}

// The address must be 1..2048 bytes, and a message with nothing after it is rejected, so payload
// is never empty. payload points into the input and is valid only while that buffer lives.
Result<UdpMessage> parseUdpMessage(std::span<const std::byte> in) {
  if (in.size() < 8) return Error{"hysteria2: truncated UDP message"};
  UdpMessage m;
  m.header.sessionId = static_cast<uint32_t>(at(in, 0)) << 24 | at(in, 1) << 16 | at(in, 2) << 8 |
                       at(in, 3);
  m.header.packetId = static_cast<uint16_t>(at(in, 4) << 8 | at(in, 5));
  m.header.fragmentId = at(in, 6);
  m.header.fragmentCount = at(in, 7);
  Varint size = readVarint(in.subspan(8));
  if (size.size == 0) return Error{"hysteria2: truncated UDP message"};
  if (size.value == 0 || size.value > kMaxAddress)
    return Error{"hysteria2: UDP address of " + std::to_string(size.value) + " bytes"};
  size_t pos = 8 + size.size;
  if (in.size() - pos < size.value) return Error{"hysteria2: truncated UDP message"};
  if (in.size() - pos == size.value) return Error{"hysteria2: UDP message without payload"};
  m.header.address = std::string(textAt(in, pos, size.value));
  m.payload = in.subspan(pos + size.value);
  return m;
}

}  // namespace corvane::engine::hysteria2
