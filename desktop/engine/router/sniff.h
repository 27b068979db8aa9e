// Protocol sniffers: each looks at the first bytes a client sent and tells
// whether they are its protocol, and which server name they carry. A stream
// sniffer may ask for more bytes when what it has is a plausible beginning.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvane::engine {

struct Sniffed {
  enum class State { matched, needMore, notThis };
  State state = State::notThis;
  std::string protocol;  // "tls", "http", "quic", "dns" when matched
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

// The server name of a whole ClientHello handshake message (type, length,
// body); empty when it has none. False when the message is malformed.
bool clientHelloServerName(std::span<const uint8_t> message, std::string& name);

}  // namespace corvane::engine
