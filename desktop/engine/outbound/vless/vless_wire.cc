/*
 * Builds and parses the client side of the VLESS wire format. requestHeader writes the version,
 * id, protobuf addons, command and address, and responseHeaderSize measures the server's reply
 * header. appendDatagram encodes datagrams in the plain, packetaddr or XUDP framing, and
 * parseDatagram hands decoding to parseLengthPrefixed or parseXudp. All multi-byte integers are
 * big-endian. The parsers return consumed 0 while the buffer is short, so the caller reads more
 * and calls again.
 */
#include "engine/outbound/vless/vless_wire.h"

#include <asio/ip/address.hpp>

namespace corvane::engine::vless {
namespace {

void put8(std::vector<std::byte>& out, uint8_t v) { out.push_back(std::byte{v}); }
void put16(std::vector<std::byte>& out, uint16_t v) {
  put8(out, static_cast<uint8_t>(v >> 8));
  put8(out, static_cast<uint8_t>(v));
}
void putBytes(std::vector<std::byte>& out, const void* p, size_t n) {
  auto* b = static_cast<const std::byte*>(p);
  out.insert(out.end(), b, b + n);
}
uint8_t at(std::span<const std::byte> in, size_t i) { return std::to_integer<uint8_t>(in[i]); }
uint16_t be16(std::span<const std::byte> in, size_t i) {
  return static_cast<uint16_t>(at(in, i) << 8 | at(in, i + 1));
}

// Address type, address and port (in that order, as XUDP frames write them
// with the port first: the caller picks the order).
Result<size_t> parseAddress(std::span<const std::byte> in, size_t pos, std::string& host) {
  // Returns the position just past the address, where pos points at the type byte. Example: a
  // domain of 11 bytes with its type at 5 has its length at 6 and its name at 7..17, so 18 is
  // returned.
  if (pos >= in.size()) return Error{"vless: truncated address"};
  uint8_t type = at(in, pos++);
  if (type == 1 || type == 3) {
    size_t len = type == 1 ? 4 : 16;
    if (pos + len > in.size()) return Error{"vless: truncated address"};
    if (type == 1) {
      asio::ip::address_v4::bytes_type b;
      for (size_t i = 0; i < 4; i++) b[i] = at(in, pos + i);
      host = asio::ip::address_v4(b).to_string();
    } else {
      asio::ip::address_v6::bytes_type b;
      for (size_t i = 0; i < 16; i++) b[i] = at(in, pos + i);
      host = asio::ip::address_v6(b).to_string();
    }
    return pos + len;
  }
  if (type == 2) {
    if (pos >= in.size()) return Error{"vless: truncated address"};
    size_t len = at(in, pos++);
    if (pos + len > in.size()) return Error{"vless: truncated address"};
    host.assign(reinterpret_cast<const char*>(in.data() + pos), len);
    return pos + len;
  }
  return Error{"vless: unknown address type " + std::to_string(type)};
}

Result<Datagram> parseLengthPrefixed(std::span<const std::byte> in, Framing framing) {
  Datagram d;
  // Fewer than 2 bytes cannot hold the length prefix, so consumed stays 0 to ask for more bytes.
  if (in.size() < 2) return d;
  size_t len = be16(in, 0);
  if (in.size() < 2 + len) return d;
  // Example: prefix 00 05 followed by 5 bytes gives consumed 7, offset 2 and size 5.
  d.consumed = 2 + len;
  d.offset = 2;
  d.size = len;
  // The packetaddr body is type (1 IPv4, 2 IPv6; unlike appendAddress's 3), IP, port, then
  // payload. For IPv4 the payload offset moves from 2 to 9 and the size shrinks by 7.
  if (framing == Framing::packetaddr) {
    auto body = in.subspan(2, len);
    if (body.empty()) return Error{"vless: empty packetaddr datagram"};
    uint8_t type = at(body, 0);
    size_t ipLen = type == 1 ? 4 : type == 2 ? 16 : 0;
    if (ipLen == 0) return Error{"vless: bad packetaddr address type " + std::to_string(type)};
    if (body.size() < 1 + ipLen + 2) return Error{"vless: truncated packetaddr datagram"};
    std::string host;
    if (ipLen == 4) {
      asio::ip::address_v4::bytes_type b;
      for (size_t i = 0; i < 4; i++) b[i] = at(body, 1 + i);
      host = asio::ip::address_v4(b).to_string();
    } else {
      asio::ip::address_v6::bytes_type b;
      for (size_t i = 0; i < 16; i++) b[i] = at(body, 1 + i);
      host = asio::ip::address_v6(b).to_string();
    }
    d.from = Destination{host, be16(body, 1 + ipLen)};
    d.offset += 1 + ipLen + 2;
    d.size -= 1 + ipLen + 2;
  }
  return d;
}

Result<Datagram> parseXudp(std::span<const std::byte> in) {
  Datagram d;
  if (in.size() < 2) return d;
  // The frame is a 2-byte metadata length, then metadata (session id 2 bytes, status, option, and
  // optionally network, port and address), then for data frames a 2-byte length and the payload.
  size_t metaLen = be16(in, 0);
  // The metadata must at least hold the session id, status and option.
  if (metaLen < 4) return Error{"vless: bad XUDP frame"};
  size_t end = 2 + metaLen;
  if (in.size() < end) return d;
  auto meta = in.subspan(2, metaLen);
  uint8_t status = at(meta, 2), option = at(meta, 3);
  if (status < 1 || status > 4) return Error{"vless: bad XUDP frame status " + std::to_string(status)};
  // Network byte 2 (UDP) means the port sits at 5..6 and the address starts at 7, the layout
  // appendDatagram writes.
  if (metaLen > 4 && at(meta, 4) == 2) {
    if (metaLen < 7) return Error{"vless: truncated XUDP frame"};
    std::string host;
    auto after = parseAddress(meta, 7, host);
    if (!after) return after.error();
    d.from = Destination{host, be16(meta, 5)};
  }
  d.carriesData = (option & 0x01) != 0;
  if (d.carriesData) {
    // If the payload has not fully arrived, an empty Datagram (consumed 0) drops what was parsed
    // so far, so the whole frame is parsed again once more bytes come.
    if (in.size() < end + 2) return Datagram{};
    size_t len = be16(in, end);
    if (in.size() < end + 2 + len) return Datagram{};
    d.offset = end + 2;
    d.size = len;
    end += 2 + len;
  }
  d.consumed = end;
  // The session ends on status 3 or on option bit 0x02.
  d.end = status == 3 || (option & 0x02) != 0;
  if (status == 4) d.carriesData = false;  // keep-alive payloads are padding
  return d;
}

}  // namespace

// Text that parses as an IP is written in binary form. Anything else is a domain of 1..255 bytes,
// since its length takes one byte.
Status appendAddress(std::vector<std::byte>& out, const std::string& host) {
  std::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_v4()) {
    put8(out, 1);
    auto b = ip.to_v4().to_bytes();
    putBytes(out, b.data(), b.size());
  } else if (!ec && ip.is_v6()) {
    put8(out, 3);
    auto b = ip.to_v6().to_bytes();
    putBytes(out, b.data(), b.size());
  } else {
    if (host.empty() || host.size() > 255) return Error{"vless: bad destination host"};
    put8(out, 2);
    put8(out, static_cast<uint8_t>(host.size()));
    putBytes(out, host.data(), host.size());
  }
  return {};
}

Result<std::vector<std::byte>> requestHeader(const UserId& id, Command command,
                                             const Destination& dest, std::string_view flow) {
  std::vector<std::byte> out;
  // The 22 reserved bytes count the version, id, addons length, command, port and address type.
  out.reserve(22 + flow.size() + dest.host.size());
  put8(out, 0);
  putBytes(out, id.data(), id.size());
  // Addons are a protobuf message with the flow as field 1; servers expect
  // none at all without a flow. A one-byte length covers every flow name.
  if (flow.size() > 127) return Error{"vless: flow name too long"};
  if (flow.empty()) {
    put8(out, 0);
  } else {
    // With kVisionFlow (16 bytes) this writes addons length 18, tag 0x0a (protobuf field 1,
    // length-delimited), 16, then the name. The 127 limit keeps that length a one-byte varint.
    put8(out, static_cast<uint8_t>(2 + flow.size()));
    put8(out, 0x0a);
    put8(out, static_cast<uint8_t>(flow.size()));
    putBytes(out, flow.data(), flow.size());
  }
  put8(out, static_cast<uint8_t>(command));
  // Mux requests carry no destination.
  if (command != Command::mux) {
    put16(out, dest.port);
    if (auto s = appendAddress(out, dest.host); !s) return s.error();
  }
  return out;
}

Result<size_t> responseHeaderSize(std::span<const std::byte> data) {
  // The version byte is checked as soon as it is there. An empty buffer only means incomplete.
  if (data.empty()) return size_t{0};
  if (at(data, 0) != 0)
    return Error{"vless: unexpected response version " + std::to_string(at(data, 0))};
  if (data.size() < 2) return size_t{0};
  // The second byte is the addons length. Example: 00 00 makes a 2-byte header; 00 03 needs 5
  // bytes before it counts.
  size_t total = 2 + at(data, 1);
  return data.size() < total ? size_t{0} : total;
}

Status appendDatagram(std::vector<std::byte>& out, Framing framing,
                      std::span<const std::byte> payload, const Destination& to, bool xudpFirst) {
  if (payload.size() > kMaxDatagram)
    return Error{"vless: datagram of " + std::to_string(payload.size()) + " bytes is too large"};
  switch (framing) {
    case Framing::plain:
      // Plain framing carries only the length, because the request fixed the destination.
      put16(out, static_cast<uint16_t>(payload.size()));
      break;
    case Framing::packetaddr: {
      std::error_code ec;
      auto ip = asio::ip::make_address(to.host, ec);
      // packetaddr can only name IPs, so a domain is refused.
      if (ec) return Error{"vless: packetaddr needs an IP destination, not " + to.host};
      if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        // The length covers type, IP, port and payload. Example: IPv4 with a 100-byte payload
        // gives 107.
        put16(out, static_cast<uint16_t>(1 + b.size() + 2 + payload.size()));
        put8(out, 1);
        putBytes(out, b.data(), b.size());
      } else {
        auto b = ip.to_v6().to_bytes();
        put16(out, static_cast<uint16_t>(1 + b.size() + 2 + payload.size()));
        put8(out, 2);
        putBytes(out, b.data(), b.size());
      }
      put16(out, to.port);
      break;
    }
    case Framing::xudp: {
      // The metadata length is unknown until the address is written, so a zero placeholder is
      // patched below.
      size_t lenAt = out.size();
      put16(out, 0);
      put16(out, 0);                  // session id
      put8(out, xudpFirst ? 1 : 2);   // New or Keep
      put8(out, 1);                   // data follows
      put8(out, 2);                   // UDP
      put16(out, to.port);
      if (auto s = appendAddress(out, to.host); !s) return s;
      if (xudpFirst) out.insert(out.end(), 8, std::byte{0});  // no global id
      // Example: an IPv4 Keep frame has session 2 + status 1 + option 1 + network 1 + port 2 +
      // address 5 = 12 bytes of metadata.
      size_t meta = out.size() - lenAt - 2;
      out[lenAt] = std::byte(meta >> 8);
      out[lenAt + 1] = std::byte(meta & 0xff);
      put16(out, static_cast<uint16_t>(payload.size()));
      break;
    }
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

Result<Datagram> parseDatagram(std::span<const std::byte> in, Framing framing) {
  if (framing == Framing::xudp) return parseXudp(in);
  return parseLengthPrefixed(in, framing);
}

}  // namespace corvane::engine::vless
