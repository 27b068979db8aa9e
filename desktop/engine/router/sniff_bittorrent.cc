#include <algorithm>
#include <array>
#include <string_view>

#include "engine/router/sniff.h"

namespace corvane::engine {
namespace {

constexpr std::string_view kHandshake = "\x13" "BitTorrent protocol";
// The connection id every UDP tracker connect request starts with (BEP 15).
constexpr std::array<uint8_t, 8> kTrackerMagic = {0x00, 0x00, 0x04, 0x17, 0x27, 0x10, 0x19, 0x80};
constexpr size_t kUtpHeader = 20;

Sniffed matched() { return {Sniffed::State::matched, "bittorrent", ""}; }

std::string_view asText(std::span<const uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// uTP: only the ST_SYN that opens a connection (type 4, version 1), with a
// chain of extensions that ends the datagram. Later packet types are too
// loose to tell from other protocols (a WireGuard handshake reads as ST_DATA).
bool isUtpSyn(std::span<const uint8_t> d) {
  if (d.size() < kUtpHeader || d[0] != 0x41) return false;
  uint8_t next = d[1];
  size_t at = kUtpHeader;
  while (next != 0) {
    if (next > 4 || at + 2 > d.size()) return false;
    size_t len = d[at + 1];
    next = d[at];
    at += 2 + len;
    if (at > d.size()) return false;
  }
  return at == d.size();
}

// A bencoded KRPC message: a dictionary with a "y" key of q, r or e.
bool isDht(std::string_view t) {
  if (t.size() < 12 || !t.starts_with("d1:") || t.back() != 'e') return false;
  for (std::string_view y : {"1:y1:q", "1:y1:r", "1:y1:e"})
    if (t.find(y) != std::string_view::npos) return true;
  return false;
}

bool isTrackerConnect(std::span<const uint8_t> d) {
  return d.size() >= 16 && std::equal(kTrackerMagic.begin(), kTrackerMagic.end(), d.begin()) &&
         d[8] == 0 && d[9] == 0 && d[10] == 0 && d[11] == 0;
}

}  // namespace

Sniffed sniffBittorrent(std::span<const uint8_t> data) {
  std::string_view text = asText(data);
  size_t n = std::min(text.size(), kHandshake.size());
  if (n == 0 || text.substr(0, n) != kHandshake.substr(0, n)) return {};
  return n < kHandshake.size() ? needMoreBytes() : matched();
}

Sniffed sniffBittorrentDatagram(std::span<const uint8_t> datagram) {
  if (isTrackerConnect(datagram) || isDht(asText(datagram)) || isUtpSyn(datagram)) return matched();
  return {};
}

}  // namespace corvane::engine
