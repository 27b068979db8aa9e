// VLESS wire formats on the client side: the request and response headers,
// and the three ways of carrying datagrams in the stream after the header
// (plain length prefix, packetaddr, XUDP frames).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/engine.h"

namespace corvane::engine::vless {

using UserId = std::array<uint8_t, 16>;

enum class Command : uint8_t { tcp = 1, udp = 2, mux = 3 };

// The host every packetaddr request names instead of a destination.
inline constexpr std::string_view kPacketAddrHost = "sp.packet-addr.v2fly.arpa";

// The one flow there is; the server pads and unpads with it (vision_conn.h).
inline constexpr std::string_view kVisionFlow = "xtls-rprx-vision";

// Version, id, addons (the flow, when there is one), command and (except for
// mux) port and address.
Result<std::vector<std::byte>> requestHeader(const UserId& id, Command command,
                                             const Destination& dest, std::string_view flow = {});

// Bytes the response header takes at the front of data: 0 while incomplete;
// an error when the version is not the request's.
Result<size_t> responseHeaderSize(std::span<const std::byte> data);

// Address type and address as VLESS and XUDP write them (1 IPv4, 2 domain, 3 IPv6).
Status appendAddress(std::vector<std::byte>& out, const std::string& host);

// Largest datagram the stream encodings carry; longer ones are refused
// because common servers read them into 8 KiB buffers.
inline constexpr size_t kMaxDatagram = 8190;

enum class Framing : uint8_t { plain, packetaddr, xudp };

// Appends one datagram in the framing. xudpFirst marks the frame that opens
// the XUDP session.
Status appendDatagram(std::vector<std::byte>& out, Framing framing,
                      std::span<const std::byte> payload, const Destination& to, bool xudpFirst);

// One datagram found at the front of a receive buffer.
struct Datagram {
  size_t consumed = 0;                 // bytes of the buffer it took; 0 = incomplete
  size_t offset = 0, size = 0;         // payload position in the buffer
  std::optional<Destination> from;     // the sender when the framing names it
  bool carriesData = true;             // false for XUDP frames without payload
  bool end = false;                    // XUDP End: the session is over
};
Result<Datagram> parseDatagram(std::span<const std::byte> in, Framing framing);

}  // namespace corvane::engine::vless
