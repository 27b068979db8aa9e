// A DNS query written out byte by byte, for the DNS tests (independent of the
// engine's own encoder, which they check).
#pragma once

#include <cstdint>
#include <string>

#include "engine/dns/dns_message.h"

namespace corvane::testing {

// One question for name of the given type, class IN, recursion desired.
inline engine::dns::Bytes dnsQuery(uint16_t id, const std::string& name, uint16_t type) {
  engine::dns::Bytes q{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return q;
}

}  // namespace corvane::testing
