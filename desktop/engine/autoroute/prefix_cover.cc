/*
 * Computes the fewest aligned prefixes covering the include set minus the exclude set, for one
 * family. Prefixes become closed ranges of 128-bit numbers, with IPv4 in the low 32 bits. rangesOf
 * sorts and merges them, subtract cuts out the exclusions, and appendBlocks tiles what remains,
 * largest block first.
 */
#include "engine/autoroute/prefix_cover.h"

#include <algorithm>
#include <utility>

namespace corvane::engine::autoroute {
namespace {

using U128 = unsigned __int128;

struct Range {
  U128 first, last;
};

// Gives the host bits of a prefix as a mask in the family's width. For bits 32 and length 24, the
// ones shifted right by 96 give 0xFFFFFFFF, and shifted right by 24 more give 0xFF. The early
// return avoids a shift by 128.
U128 hostMask(int bits, int length) {
  if (length >= bits) return 0;
  U128 ones = ~U128(0);
  return (ones >> (128 - bits)) >> length;
}

U128 toNumber(const asio::ip::address& a) {
  U128 n = 0;
  if (a.is_v4()) {
    for (uint8_t b : a.to_v4().to_bytes()) n = n << 8 | b;
  } else {
    for (uint8_t b : a.to_v6().to_bytes()) n = n << 8 | b;
  }
  return n;
}

asio::ip::address fromNumber(U128 n, bool v6) {
  if (!v6) return asio::ip::address_v4(static_cast<uint32_t>(n));
  asio::ip::address_v6::bytes_type bytes;
  for (size_t i = bytes.size(); i-- > 0; n >>= 8) bytes[i] = static_cast<uint8_t>(n);
  return asio::ip::address_v6(bytes);
}

std::vector<Range> rangesOf(std::span<const AddressPrefix> prefixes, bool v6, int bits) {
  std::vector<Range> out;
  for (const AddressPrefix& p : prefixes) {
    if (p.address.is_v6() != v6) continue;
    int length = std::clamp(p.length, 0, bits);
    U128 mask = hostMask(bits, length);
    U128 first = toNumber(p.address) & ~mask;
    out.push_back({first, first | mask});
  }
  std::sort(out.begin(), out.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<Range> merged;
  for (const Range& r : out) {
    // Overlapping or touching ranges are joined, such as .0/25 and .128/25. A range that already
    // ends at all ones absorbs the rest, which also keeps last + 1 from wrapping to zero.
    if (!merged.empty() && (merged.back().last == ~U128(0) || r.first <= merged.back().last + 1)) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

std::vector<Range> subtract(const std::vector<Range>& from, const std::vector<Range>& cut) {
  std::vector<Range> out;
  for (Range r : from) {
    bool left = true;
    for (const Range& c : cut) {
      if (c.last < r.first || c.first > r.last) continue;
      if (c.first > r.first) out.push_back({r.first, c.first - 1});
      // A cut that reaches the end of r leaves nothing after it. Breaking here also keeps c.last +
      // 1 from overflowing at the top of the space.
      if (c.last >= r.last) {
        left = false;
        break;
      }
      r.first = c.last + 1;
    }
    if (left) out.push_back(r);
  }
  return out;
}

// The largest aligned blocks that tile [first, last].
void appendBlocks(Range r, bool v6, int bits, std::vector<AddressPrefix>& out) {
  // Takes the shortest length whose block is aligned at r.first and ends inside r. For last octets
  // 6..15, /31 gives 6-7, then /29 gives 8-15 and the loop returns. Length bits, a single host,
  // always fits.
  for (;;) {
    int length = 0;
    while (length < bits) {
      U128 mask = hostMask(bits, length);
      if ((r.first & mask) == 0 && (r.first | mask) <= r.last) break;
      ++length;
    }
    U128 blockLast = r.first | hostMask(bits, length);
    out.push_back({fromNumber(r.first, v6), length});
    if (blockLast >= r.last) return;
    r.first = blockLast + 1;
  }
}

}  // namespace

std::vector<AddressPrefix> coverPrefixes(std::span<const AddressPrefix> include,
                                         std::span<const AddressPrefix> exclude, bool v6) {
  int bits = v6 ? 128 : 32;
  std::vector<Range> wanted = rangesOf(include, v6, bits);
  bool familyGiven = std::any_of(include.begin(), include.end(),
                                 [&](const AddressPrefix& p) { return p.address.is_v6() == v6; });
  if (!familyGiven) wanted.push_back({0, hostMask(bits, 0)});
  std::vector<AddressPrefix> out;
  for (const Range& r : subtract(wanted, rangesOf(exclude, v6, bits))) {
    appendBlocks(r, v6, bits, out);
  }
  return out;
}

}  // namespace corvane::engine::autoroute
