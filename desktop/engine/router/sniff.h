// Protocol sniffers: each looks at the first bytes a client sent and tells
// whether they are its protocol, and which server name they carry. A stream
// sniffer may ask for more bytes when what it has is a plausible beginning.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::engine {

struct Sniffed {
  enum class State { matched, needMore, notThis };
  State state = State::notThis;
  std::string protocol;  // the protocol's name in rules ("tls", "bittorrent"...) when matched
  std::string domain;    // the server name, lower case; may be empty when matched
};

inline Sniffed needMoreBytes() {
  Sniffed s;
  s.state = Sniffed::State::needMore;
  return s;
}

// A TLS ClientHello, possibly spread over several records: its SNI.
Sniffed sniffTls(std::span<const uint8_t> data);
// An HTTP/1 request head: its Host header without the port.
Sniffed sniffHttp(std::span<const uint8_t> data);
// A QUIC version 1 Initial packet (RFC 9000/9001): decrypts it and reads the
// SNI from the ClientHello in its CRYPTO frames (when they start at offset 0).
Sniffed sniffQuic(std::span<const uint8_t> datagram);
// A DNS query datagram: protocol "dns", the domain of its first question.
Sniffed sniffDns(std::span<const uint8_t> datagram);
// The same for a query on a stream, behind its two-byte length.
Sniffed sniffDnsStream(std::span<const uint8_t> data);

// The BitTorrent peer handshake on a stream (BEP 3).
Sniffed sniffBittorrent(std::span<const uint8_t> data);
// A BitTorrent datagram: a uTP connection's first packet (BEP 29), the DHT
// (BEP 5) or a UDP tracker's connect request (BEP 15).
Sniffed sniffBittorrentDatagram(std::span<const uint8_t> datagram);
// A STUN message (RFC 8489), recognised by its magic cookie.
Sniffed sniffStun(std::span<const uint8_t> datagram);
// A DTLS record carrying a ClientHello (DTLS 1.0 to 1.3).
Sniffed sniffDtls(std::span<const uint8_t> datagram);
// An SSH client's identification line (RFC 4253, section 4.2).
Sniffed sniffSsh(std::span<const uint8_t> data);
// An RDP connection request: a TPKT header around an X.224 CR TPDU.
Sniffed sniffRdp(std::span<const uint8_t> data);
// An NTP client request (RFC 5905, versions 3 and 4).
Sniffed sniffNtp(std::span<const uint8_t> datagram);

// A sniffer under the protocol name rules use for it.
struct NamedSniffer {
  std::string_view protocol;
  Sniffed (*sniff)(std::span<const uint8_t>);
};
// The sniffers for streams and for datagrams, in the order they are tried.
std::span<const NamedSniffer> streamSniffers();
std::span<const NamedSniffer> datagramSniffers();

// The server name of a whole ClientHello handshake message (type, length,
// body); empty when it has none. False when the message is malformed.
bool clientHelloServerName(std::span<const uint8_t> message, std::string& name);

}  // namespace corvane::engine
