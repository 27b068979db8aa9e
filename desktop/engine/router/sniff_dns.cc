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

// Whether the bytes so far may begin a standard query with one question and
// nothing else: only then is the rest of a stream's message worth waiting
// for, so that other protocols are not held up.
bool mayBeQuery(std::span<const uint8_t> m) {
  auto at = [&](size_t i) { return i < m.size() ? int{m[i]} : -1; };
  if (at(2) > 0 && (at(2) & 0xf8) != 0) return false;  // a response, or another opcode
  if (at(4) > 0 || (at(5) >= 0 && at(5) != 1)) return false;
  for (size_t i = 6; i < 10; ++i)
    if (at(i) > 0) return false;  // answers or authority records
  return true;
}

// Longer queries are not waited for.
constexpr size_t kLongestQuery = 4096;

}  // namespace

// Over TCP a query comes behind its two-byte length.
Sniffed sniffDnsStream(std::span<const uint8_t> d) {
  if (d.size() < 2) return needMoreBytes();
  size_t length = static_cast<size_t>(d[0] << 8 | d[1]);
  if (d.size() - 2 >= length) return sniffDns(d.subspan(2, length));
  return length <= kLongestQuery && mayBeQuery(d.subspan(2)) ? needMoreBytes() : Sniffed{};
}

}  // namespace corvane::engine
