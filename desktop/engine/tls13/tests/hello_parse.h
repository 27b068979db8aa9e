// Takes a ClientHello apart for the tests that check its shape (ours and a
// captured browser's).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/tls13/client_hello.h"
#include "engine/tls13/wire.h"

namespace corvane::engine::tls13::test {

// parseHello fills these in wire order; the parse stops at the first short read and reports it
// only at the end.
struct ParsedHello {
  size_t length = 0;  // the handshake message, header included
  Bytes random;
  Bytes sessionId;
  std::vector<uint16_t> suites;
  std::vector<uint8_t> compression;
  std::vector<std::pair<uint16_t, Bytes>> extensions;  // in order

  // Search is linear and returns the first match, so a repeated type shows only its first data.
  // The result is null when the type is absent, and it stays valid only while extensions is
  // unchanged.
  const Bytes* extension(uint16_t type) const {
    for (const auto& [t, d] : extensions)
      if (t == type) return &d;
    return nullptr;
  }
  // Duplicates are kept here, which lets callers detect a repeat by comparing this size with the
  // size of the de-duplicated set.
  std::vector<uint16_t> types() const {
    std::vector<uint16_t> out;
    for (const auto& e : extensions) out.push_back(e.first);
    return out;
  }
};

// message: the handshake message (4-byte header included).
inline std::optional<ParsedHello> parseHello(std::span<const uint8_t> message) {
  WireReader r(message);
  ParsedHello h;
  h.length = message.size();
  if (r.u8() != 1) return std::nullopt;
  // This reads the 3-byte body length; the check below requires the outer reader to be finished,
  // so nothing may follow the body.
  WireReader body = r.sub(3);
  if (!r.done() || body.u16() != 0x0303) return std::nullopt;
  auto random = body.bytes(32);
  h.random.assign(random.begin(), random.end());
  auto id = body.prefixed(1);
  h.sessionId.assign(id.begin(), id.end());
  WireReader suites = body.sub(2);
  while (suites.ok() && !suites.empty()) h.suites.push_back(suites.u16());
  auto compression = body.prefixed(1);
  h.compression.assign(compression.begin(), compression.end());
  // Each entry is a 2-byte type and 2-byte-prefixed data, copied out so the result does not point
  // into message.
  WireReader ext = body.sub(2);
  while (ext.ok() && !ext.empty()) {
    uint16_t type = ext.u16();
    auto data = ext.prefixed(2);
    h.extensions.push_back({type, Bytes(data.begin(), data.end())});
  }
  // The reads above do not check as they go, so a short or overlong field anywhere surfaces only
  // here.
  if (!body.done() || !ext.done() || !suites.done()) return std::nullopt;
  return h;
}

// A list of 16-bit values behind a prefix of prefixBytes.
inline std::vector<uint16_t> u16List(const Bytes& data, int prefixBytes) {
  // prefixBytes is 1 for supported_versions and 2 for groups and schemes. A malformed list yields
  // what was read before the error, with no failure signal.
  WireReader r(data);
  WireReader list = r.sub(prefixBytes);
  std::vector<uint16_t> out;
  while (list.ok() && !list.empty()) out.push_back(list.u16());
  return out;
}

// The layout is a 2-byte list length, then strings each behind a 1-byte length; ALPN and
// application settings use this shape.
inline std::vector<std::string> textList(const Bytes& data) {
  WireReader r(data);
  WireReader list = r.sub(2);
  std::vector<std::string> out;
  while (list.ok() && !list.empty()) {
    auto s = list.prefixed(1);
    out.emplace_back(s.begin(), s.end());
  }
  return out;
}

// key_share entries: group and share length.
inline std::vector<std::pair<uint16_t, size_t>> keyShares(const Bytes& data) {
  WireReader r(data);
  WireReader list = r.sub(2);
  std::vector<std::pair<uint16_t, size_t>> out;
  while (list.ok() && !list.empty()) {
    uint16_t g = list.u16();
    // Only the share's length is kept, not its bytes.
    out.push_back({g, list.prefixed(2).size()});
  }
  return out;
}

// Returning a set drops GREASE, duplicates and order, so comparisons through it are as sets.
template <class T>
std::set<uint16_t> withoutGrease(const T& values) {
  std::set<uint16_t> out;
  for (uint16_t v : values)
    if (!isGrease(v)) out.insert(v);
  return out;
}

}  // namespace corvane::engine::tls13::test
