/*
 * Recognizes a TLS stream by its first handshake message and pulls the server name from it.
 * sniffTls gathers the bodies of consecutive handshake records until the 4-byte handshake header
 * and the length it declares have all arrived, asking for more bytes while a record or the message
 * is cut short. clientHelloServerName then walks the ClientHello with Cursor, which advances only
 * when a whole field fits. serverNameFromExtension reads the first host-name entry, lowercased.
 */
#include <algorithm>
#include <cctype>
#include <vector>

#include "engine/router/sniff.h"

namespace corvane::engine {
namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHello = 1;
constexpr uint16_t kServerNameExtension = 0;
constexpr size_t kMaxClientHello = 64 * 1024;

// A bounds-checked reader over a byte span.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> d) : d_(d) {}
  bool take(size_t n, std::span<const uint8_t>& out) {
    // Written as a remainder so that at_ + n cannot overflow; at_ never passes the span's size.
    if (d_.size() - at_ < n) return false;
    out = d_.subspan(at_, n);
    at_ += n;
    return true;
  }
  bool number(size_t bytes, size_t& out) {
    std::span<const uint8_t> b;
    if (!take(bytes, b)) return false;
    out = 0;
    // Big-endian: bytes 0x01 0x02 give 258.
    for (uint8_t x : b) out = out << 8 | x;
    return true;
  }
  // A field with a length prefix of the given size.
  bool vector(size_t lengthBytes, std::span<const uint8_t>& out) {
    size_t n;
    return number(lengthBytes, n) && take(n, out);
  }
  bool done() const { return at_ == d_.size(); }

 private:
  std::span<const uint8_t> d_;
  size_t at_ = 0;
};

std::string lower(std::span<const uint8_t> b) {
  std::string s(b.begin(), b.end());
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool serverNameFromExtension(std::span<const uint8_t> ext, std::string& name) {
  Cursor c(ext);
  std::span<const uint8_t> list;
  if (!c.vector(2, list)) return false;
  Cursor entries(list);
  while (!entries.done()) {
    size_t type;
    std::span<const uint8_t> host;
    if (!entries.number(1, type) || !entries.vector(2, host)) return false;
    // Only the first host-name entry (type 0) counts; a list without one still succeeds with the
    // name left empty.
    if (type == 0) {
      name = lower(host);
      return true;
    }
  }
  return true;
}

}  // namespace

bool clientHelloServerName(std::span<const uint8_t> message, std::string& name) {
  name.clear();
  Cursor c(message);
  size_t type, length;
  std::span<const uint8_t> body, ignored, extensions;
  if (!c.number(1, type) || type != kClientHello || !c.number(3, length) || !c.take(length, body)) {
    return false;
  }
  Cursor hello(body);
  // Skips the 2-byte version and the 32-byte random, then the session id, cipher suites and
  // compression methods by their 1-, 2- and 1-byte length prefixes.
  if (!hello.take(2 + 32, ignored) || !hello.vector(1, ignored) || !hello.vector(2, ignored) ||
      !hello.vector(1, ignored)) {
    return false;
  }
  if (hello.done()) return true;  // no extensions, no name
  if (!hello.vector(2, extensions)) return false;
  Cursor ext(extensions);
  while (!ext.done()) {
    size_t extType;
    std::span<const uint8_t> data;
    if (!ext.number(2, extType) || !ext.vector(2, data)) return false;
    if (extType == kServerNameExtension) return serverNameFromExtension(data, name);
  }
  return true;
}

Sniffed sniffTls(std::span<const uint8_t> data) {
  // The ClientHello may be split over several handshake records: gather
  // their bodies until the message is whole.
  std::vector<uint8_t> message;
  size_t need = 4;  // the handshake header, then the whole message
  size_t at = 0;
  while (message.size() < need) {
    if (data.size() - at < 5) return needMoreBytes();
    if (data[at] != kHandshakeRecord || data[at + 1] != 3) return {};
    size_t length = static_cast<size_t>(data[at + 3] << 8 | data[at + 4]);
    if (length == 0) return {};
    size_t available = std::min(length, data.size() - at - 5);
    message.insert(message.end(), data.begin() + at + 5, data.begin() + at + 5 + available);
    at += 5 + available;
    if (message.empty()) return needMoreBytes();
    if (message[0] != kClientHello) return {};
    if (message.size() >= 4) {
      // The 3-byte length leaves out the 4-byte header: bytes 00 01 00 give need 260.
      need = 4 + (static_cast<size_t>(message[1]) << 16 | message[2] << 8 | message[3]);
      if (need > kMaxClientHello) return {};
    }
    // A record that arrived whole but still leaves the message short sends the loop on to the next
    // record header.
    if (available < length && message.size() < need) return needMoreBytes();
  }
  Sniffed out{Sniffed::State::matched, "tls", ""};
  // first(need) drops record bytes past the message; a malformed hello rejects the match instead
  // of keeping it without a name.
  if (!clientHelloServerName(std::span(message).first(need), out.domain)) return {};
  return out;
}

}  // namespace corvane::engine
