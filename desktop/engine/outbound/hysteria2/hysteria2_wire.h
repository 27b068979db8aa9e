// Hysteria2 wire formats on the client side: QUIC variable-length integers,
// the TCP request and response at the head of each stream, and the UDP
// message carried in one QUIC datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/engine.h"

namespace corvane::engine::hysteria2 {

// ---- variable-length integers ---------------------------------------------

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// Bytes the shortest encoding of v takes (1, 2, 4 or 8); v ≤ kMaxVarint.
size_t varintSize(uint64_t v);
void appendVarint(std::vector<std::byte>& out, uint64_t v);

struct Varint {
  uint64_t value = 0;
  size_t size = 0;  // bytes taken; 0 while the input is too short
};
Varint readVarint(std::span<const std::byte> in);

// ---- addresses ------------------------------------------------------------

inline constexpr size_t kMaxAddress = 2048;

// "host:port", with IPv6 literals in brackets.
std::string formatAddress(const Destination& d);
// The reverse, for addresses a server names.
Result<Destination> parseAddress(std::string_view text);

// ---- TCP streams ----------------------------------------------------------

inline constexpr uint64_t kTcpRequestType = 0x401;
inline constexpr size_t kMaxMessage = 2048;
inline constexpr size_t kMaxPadding = 4096;

// Frame type, address and paddingSize random bytes of padding.
Result<std::vector<std::byte>> tcpRequest(const Destination& to, size_t paddingSize);

struct TcpResponse {
  bool ok = false;
  std::string message;  // the server's reason, possibly set on success too
  size_t consumed = 0;  // bytes of the stream the response took
};
// The response at the front of what the stream has delivered so far:
// nothing while incomplete, an error when it can never become valid.
Result<std::optional<TcpResponse>> parseTcpResponse(std::span<const std::byte> in);

// ---- UDP messages ---------------------------------------------------------

struct UdpHeader {
  uint32_t sessionId = 0;
  uint16_t packetId = 0;   // names the packet its fragments belong to
  uint8_t fragmentId = 0;  // 0-based
  uint8_t fragmentCount = 1;
  std::string address;     // "host:port": destination outbound, source inbound
};

// Header size for this address (the payload follows it).
size_t udpHeaderSize(std::string_view address);
void appendUdpMessage(std::vector<std::byte>& out, const UdpHeader& header,
                      std::span<const std::byte> payload);

struct UdpMessage {
  UdpHeader header;
  std::span<const std::byte> payload;  // inside the parsed datagram, never empty
};
Result<UdpMessage> parseUdpMessage(std::span<const std::byte> datagram);

}  // namespace corvane::engine::hysteria2
