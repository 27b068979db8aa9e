#include "engine/router/sniff.h"

namespace corvane::engine {

// Only the protocol is reported: the queried name is not where the datagram
// goes, so it must not steer domain rules or a destination override.
Sniffed sniffDns(std::span<const uint8_t> d) {
  constexpr size_t kHeader = 12;
  if (d.size() < kHeader) return {};
  bool response = d[2] & 0x80;
  int opcode = (d[2] >> 3) & 0x0f;
  size_t questions = static_cast<size_t>(d[4] << 8 | d[5]);
  if (response || opcode != 0 || questions == 0) return {};
  size_t at = kHeader, nameLength = 0;
  for (;;) {
    if (at >= d.size()) return {};
    size_t label = d[at++];
    if (label == 0) break;
    if (label > 63 || (nameLength += label + 1) > 255 || d.size() - at < label) return {};
    at += label;
  }
  if (d.size() - at < 4) return {};  // type and class
  return {Sniffed::State::matched, "dns", ""};
}

namespace {

// The shortest query (header, root name, type and class) and the longest
// worth waiting for.
constexpr size_t kShortestQuery = 12 + 1 + 4;
constexpr size_t kLongestQuery = 4096;

// Whether a whole header is a standard query's with one question and no
// records.
bool queryHeader(std::span<const uint8_t> h) {
  return (h[2] & 0xf8) == 0 && h[4] == 0 && h[5] == 1 && h[6] == 0 && h[7] == 0 && h[8] == 0 &&
         h[9] == 0;
}

}  // namespace

// Over TCP a query comes behind its two-byte length. Clients write the
// length alone or together with the whole header, so anything else is not
// waited for: other protocols are not held up until the sniff times out.
Sniffed sniffDnsStream(std::span<const uint8_t> d) {
  if (d.size() < 2) return {};
  size_t length = static_cast<size_t>(d[0] << 8 | d[1]);
  if (d.size() - 2 >= length) return sniffDns(d.subspan(2, length));
  if (length < kShortestQuery || length > kLongestQuery) return {};
  if (d.size() == 2) return needMoreBytes();
  if (d.size() < 2 + 12 || !queryHeader(d.subspan(2))) return {};
  return needMoreBytes();
}

}  // namespace corvane::engine
