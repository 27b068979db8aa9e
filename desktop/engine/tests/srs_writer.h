// A test-only encoder of the binary rule-set format (.srs): compiles rules the
// way a rule-set compiler would, so the reader can be checked on round trips,
// and exposes the pieces (varints, tries, IP sets) for hand-made fixtures.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/options/options.h"

namespace corvane::engine::srs {

// Writes v seven bits at a time, lowest first, setting the high bit on every byte but the last;
// 300 becomes 0xac 0x02, and any v below 0x80 is one byte.
inline void putVarint(std::string& out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
  out.push_back(static_cast<char>(v));
}

// Writes the low bytes of v, most significant first; bits above bytes*8 are dropped.
inline void putBigEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A string is its varint byte count followed by its bytes, with no terminator.
inline void putString(std::string& out, std::string_view s) {
  putVarint(out, s.size());
  out.append(s);
}

// A bitmap is its varint word count followed by each 64-bit word big-endian.
inline void putWords(std::string& out, const std::vector<uint64_t>& words) {
  putVarint(out, words.size());
  for (uint64_t w : words) putBigEndian(out, w, 8);
}

// Bit i lives in word i/64 at position i%64, counting from the least significant bit. The vector
// grows as needed, so bit 70 sets 0x40 in word 1.
inline void setBit(std::vector<uint64_t>& words, size_t i) {
  if (words.size() <= i / 64) words.resize(i / 64 + 1);
  words[i / 64] |= uint64_t(1) << (i % 64);
}

// The domain item's payload for these keys: a reserved byte, the leaf bitmap,
// the label bitmap and the labels of a level-order succinct trie.
inline std::string trie(const std::vector<std::string>& keys) {
  struct Node {
    std::map<uint8_t, size_t> children;
    bool leaf = false;
  };
  // Node 0 is the root. Children are keyed by byte in a std::map, so each node's children come out
  // sorted by byte value.
  std::vector<Node> nodes(1);
  for (const std::string& key : keys) {
    size_t at = 0;
    for (char c : key) {
      // nodes.size() is the index the new child will take; that slot is filled by emplace_back
      // only when the key was newly added.
      auto [it, added] = nodes[at].children.emplace(static_cast<uint8_t>(c), nodes.size());
      // The child index is copied out before emplace_back, which may reallocate nodes and move the
      // map the iterator points into.
      size_t child = it->second;
      if (added) nodes.emplace_back();
      at = child;
    }
    // The node where a key ends is marked a leaf; a repeated key marks the same node again.
    nodes[at].leaf = true;
  }
  // order grows while it is walked, which yields the nodes in level order with index 0 as the
  // root.
  std::vector<size_t> order{0};
  std::string labels;
  std::vector<uint64_t> leaves, bitmap;
  size_t bit = 0;
  for (size_t i = 0; i < order.size(); i++) {
    // Leaf bit i is set when the i-th node in level order ends a key.
    if (nodes[order[i]].leaf) setBit(leaves, i);
    // Each child adds its label and a 0 bit, and each node closes with a 1 bit. For keys
    // {"a","b"}, the root gives labels "ab" and bits 0,0,1, then each leaf child gives a lone 1.
    // The bitmap so has bits 2, 3 and 4 set (0x1c), and the leaf bitmap has bits 1 and 2 set
    // (0x6).
    for (const auto& [label, child] : nodes[order[i]].children) {
      labels.push_back(static_cast<char>(label));
      order.push_back(child);
      ++bit;
    }
    setBit(bitmap, bit++);
  }
  bitmap.resize((bit + 63) / 64);
  std::string out(1, '\1');
  putWords(out, leaves);
  putWords(out, bitmap);
  putString(out, labels);
  return out;
}

// Reversing a name turns a domain suffix into a prefix the trie can share.
inline std::string reversed(std::string_view s) { return std::string(s.rbegin(), s.rend()); }

// Trie keys of a rule's domain fields. Version 1 has no mark for a suffix
// that also matches the name itself, so it becomes the name plus ".suffix".
inline std::vector<std::string> domainKeys(const RuleMatch& m, uint8_t version) {
  std::vector<std::string> keys;
  // Exact domains are stored reversed with no marker.
  for (const std::string& d : m.domain) keys.push_back(reversed(d));
  for (const std::string& s : m.domain_suffix) {
    // A suffix written with a leading dot gets a trailing '\r' marker.
    if (!s.empty() && s.front() == '.') {
      keys.push_back(reversed(s) + '\r');
    } else if (version >= 2) {
      keys.push_back(reversed(s) + '\n');
    } else {
      keys.push_back(reversed(s));
      keys.push_back(reversed("." + s) + '\r');
    }
  }
  return keys;
}

// An inclusive address range, each end as 4 or 16 network-order bytes.
struct Range {
  std::string first, last;
};

// A leading byte 1, then the range count as a fixed 8-byte big-endian number rather than a varint,
// then each range's two ends as length-prefixed strings.
inline std::string ipSet(const std::vector<Range>& ranges) {
  std::string out(1, '\1');
  putBigEndian(out, ranges.size(), 8);
  for (const Range& r : ranges) {
    putString(out, r.first);
    putString(out, r.last);
  }
  return out;
}

// The prefixes as sorted ranges, overlapping and adjacent ones merged.
inline std::vector<Range> rangesOf(const std::vector<AddressPrefix>& prefixes) {
  std::vector<Range> ranges;
  for (const AddressPrefix& p : prefixes) {
    // Any family other than v4 is written as 16 bytes.
    size_t size = p.address.family == IpFamily::v4 ? 4 : 16;
    Range r{std::string(size, '\0'), std::string(size, '\0')};
    for (size_t i = 0; i < size * 8; i++) {
      bool set = (p.address.bytes[i / 8] >> (7 - i % 8)) & 1;
      char mask = static_cast<char>(0x80 >> (i % 8));
      if (i < p.length && set) r.first[i / 8] |= mask;
      if (i >= p.length || set) r.last[i / 8] |= mask;
    }
    ranges.push_back(r);
  }
  // Ranges sort by address size, so every IPv4 range comes before any IPv6 one, then by first
  // address compared as unsigned bytes.
  auto key = [](const Range& r) {
    return std::make_pair(r.first.size(), std::vector<uint8_t>(r.first.begin(), r.first.end()));
  };
  std::sort(ranges.begin(), ranges.end(),
            [&](const Range& a, const Range& b) { return key(a) < key(b); });
  auto next = [](std::string s) {  // s + 1, or empty past the family's last address
    for (size_t i = s.size(); i-- > 0;)
      if (++reinterpret_cast<uint8_t&>(s[i]) != 0) return s;
    return std::string();
  };
  auto less = [](const std::string& a, const std::string& b) {
    return std::vector<uint8_t>(a.begin(), a.end()) < std::vector<uint8_t>(b.begin(), b.end());
  };
  std::vector<Range> merged;
  for (const Range& r : ranges) {
    // Only ranges of the same address size are merged.
    if (!merged.empty() && merged.back().last.size() == r.first.size()) {
      Range& m = merged.back();
      std::string after = next(m.last);
      if (after.empty() || !less(after, r.first)) {
        // The end only grows, since r may lie wholly inside the kept range.
        if (less(m.last, r.last)) m.last = r.last;
        continue;
      }
    }
    merged.push_back(r);
  }
  return merged;
}

// An empty list writes nothing, not even the item byte. Otherwise it writes the item byte, a
// varint count and each string.
inline void putStrings(std::string& out, uint8_t item, const std::vector<std::string>& list) {
  if (list.empty()) return;
  out.push_back(static_cast<char>(item));
  putVarint(out, list.size());
  for (const std::string& s : list) putString(out, s);
}

// Each value is two big-endian bytes.
inline void putU16s(std::string& out, uint8_t item, const std::vector<uint16_t>& list) {
  if (list.empty()) return;
  out.push_back(static_cast<char>(item));
  putVarint(out, list.size());
  for (uint16_t v : list) putBigEndian(out, v, 2);
}

// Port ranges are stored as "first:last" text, e.g. 1000:2000.
inline void putPortRanges(std::string& out, uint8_t item, const std::vector<PortRange>& list) {
  std::vector<std::string> texts;
  for (const PortRange& r : list)
    texts.push_back(std::to_string(r.first) + ":" + std::to_string(r.last));
  putStrings(out, item, texts);
}

inline void putIpSet(std::string& out, uint8_t item, const std::vector<AddressPrefix>& list) {
  if (list.empty()) return;
  out.push_back(static_cast<char>(item));
  // The item byte is followed directly by the ip set, with no length of its own.
  out += ipSet(rangesOf(list));
}

inline std::string rule(const Rule& r, uint8_t version) {
  std::string out;
  // A logical rule is type byte 1, mode 0 for and and 1 otherwise, a varint count, the nested
  // rules encoded recursively, and the invert byte.
  if (r.kind == RuleKind::logical) {
    out.push_back('\1');
    out.push_back(r.mode == LogicalMode::and_ ? '\0' : '\1');
    putVarint(out, r.rules.size());
    for (const Rule& inner : r.rules) out += rule(inner, version);
    out.push_back(r.invert ? '\1' : '\0');
    return out;
  }
  const RuleMatch& m = r.match;
  // A default rule is type byte 0, then its items in increasing item number, then 0xff and the
  // invert byte; absent fields add nothing.
  out.push_back('\0');
  putU16s(out, 0, m.query_type);
  std::vector<std::string> networks;
  for (Network n : m.network) networks.push_back(n == Network::tcp ? "tcp" : "udp");
  putStrings(out, 1, networks);
  // domain and domain_suffix share item 2, one trie holding both kinds of key.
  if (!m.domain.empty() || !m.domain_suffix.empty()) {
    out.push_back('\2');
    out += trie(domainKeys(m, version));
  }
  putStrings(out, 3, m.domain_keyword);
  putStrings(out, 4, m.domain_regex);
  putIpSet(out, 5, m.source_ip_cidr);
  putIpSet(out, 6, m.ip_cidr);
  putU16s(out, 7, m.source_port);
  putPortRanges(out, 8, m.source_port_range);
  putU16s(out, 9, m.port);
  putPortRanges(out, 10, m.port_range);
  putStrings(out, 11, m.process_name);
  putStrings(out, 12, m.process_path);
  putStrings(out, 13, m.package_name);
  putStrings(out, 14, m.wifi_ssid);
  putStrings(out, 15, m.wifi_bssid);
  putStrings(out, 17, m.process_path_regex);
  if (!m.network_type.empty()) {
    // Each network type is written as one byte, its position in kinds.
    static const std::vector<std::string> kinds = {"wifi", "cellular", "ethernet", "other"};
    out.push_back('\x12');
    putVarint(out, m.network_type.size());
    for (const std::string& t : m.network_type)
      out.push_back(static_cast<char>(std::find(kinds.begin(), kinds.end(), t) - kinds.begin()));
  }
  // These flags are a bare item byte with no payload; false writes nothing.
  if (m.network_is_expensive) out.push_back('\x13');
  if (m.network_is_constrained) out.push_back('\x14');
  out.push_back('\xff');
  out.push_back(r.invert ? '\1' : '\0');
  return out;
}

// "SRS", the version and the zlib-compressed body.
inline std::string file(std::string_view body, uint8_t version) {
  // compressBound gives a buffer large enough for any input of this size. compress2 sets size to
  // the bytes it used, and resize trims the rest.
  uLongf size = compressBound(body.size());
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
            reinterpret_cast<const Bytef*>(body.data()), body.size(), Z_BEST_SPEED);
  packed.resize(size);
  // The 4-byte header is "SRS" and the version byte; the compressed body follows with no length
  // field.
  return "SRS" + std::string(1, static_cast<char>(version)) + packed;
}

inline std::string body(const std::vector<Rule>& rules, uint8_t version) {
  std::string out;
  // A varint rule count comes first, then each rule in order.
  putVarint(out, rules.size());
  for (const Rule& r : rules) out += rule(r, version);
  return out;
}

inline std::string encode(const std::vector<Rule>& rules, uint8_t version) {
  // The same version picks the domain key layout inside the body and is written into the header.
  return file(body(rules, version), version);
}

}  // namespace corvane::engine::srs
