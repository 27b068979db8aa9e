/*
 * Decodes the compiled .srs rule-set format into the same Rule values the source reader produces.
 * readRuleSetBinary checks the magic and the version byte, inflates the rest under a size cap, and
 * hands the text to a Decoder. The Decoder's Cursor reads bytes, varints and big-endian numbers
 * with bounds checks and stores the reason for a failed read. The Decoder walks the rules
 * recursively, keeps a running charge of the memory its output will take, and fails once that
 * charge passes kMaxDecoded. It turns the domain trie into domain lists and each IP range into
 * address prefixes.
 */
#include "engine/router/rule_set_binary.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "common/quote.h"
#include "engine/router/succinct_trie.h"

namespace corvane::engine {
namespace {

constexpr std::string_view kMagic = "SRS";
constexpr uint8_t kMaxVersion = 3;
// From this version a trailing '\n' marks a suffix that also matches the name itself.
constexpr uint8_t kPlainSuffixVersion = 2;
constexpr size_t kMaxInflated = 64u << 20;
// What the decoded rules may cost in memory. Lists are charged for their
// count before they are read, so a hostile count fails before allocating.
constexpr size_t kMaxDecoded = 128u << 20;
// readLogical refuses at depth 32 and the top level is depth 0, so at most 32 logical rules can
// enclose one another.
constexpr int kMaxNesting = 32;
// DNS names have at most 253 bytes, so a longer key is no domain at all.
constexpr size_t kMaxTrieKey = 1024;
constexpr uint8_t kIpSetVersion = 1;

// The item bytes of a default rule.
enum class Item : uint8_t {
  query_type = 0,
  network = 1,
  domain = 2,  // domain and domain_suffix as one trie
  domain_keyword = 3,
  domain_regex = 4,
  source_ip_cidr = 5,
  ip_cidr = 6,
  source_port = 7,
  source_port_range = 8,
  port = 9,
  port_range = 10,
  process_name = 11,
  process_path = 12,
  package_name = 13,
  wifi_ssid = 14,
  wifi_bssid = 15,
  adguard_domain = 16,
  process_path_regex = 17,
  network_type = 18,
  network_is_expensive = 19,
  network_is_constrained = 20,
  end = 0xFF,
};

// network_type values in the order the format's documentation lists them.
constexpr std::array<std::string_view, 4> kNetworkTypes = {"wifi", "cellular", "ethernet",
                                                           "other"};

Error truncated() { return Error{"unexpected end of data"}; }
Error beyondData() { return Error{"count beyond data"}; }
Error tooLarge() { return Error{"rule set too large"}; }

// Inflates one zlib stream, refusing output beyond kMaxInflated.
Result<std::string> inflateStream(std::span<const uint8_t> in) {
  // avail_in is a uInt, so input longer than it can hold is refused instead of being fed in
  // several parts.
  if (in.size() > std::numeric_limits<uInt>::max()) return tooLarge();
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Error{"zlib: cannot start inflating"};
  // The guard calls inflateEnd on every return path after inflateInit has succeeded.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  // zlib declares next_in as non-const; inflate only reads through it.
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  for (;;) {
    size_t had = out.size();
    // The buffer roughly doubles: from an empty buffer it grows by 64 KiB, then by 64 KiB again,
    // then by 128 KiB. Because growth is capped at kMaxInflated + 1 - had, the output can exceed
    // the cap by one byte at most, and that one byte is enough to detect it.
    size_t grow = std::min(std::max<size_t>(had, 64 << 10), kMaxInflated + 1 - had);
    out.resize(had + grow);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    z.avail_out = static_cast<uInt>(grow);
    int rc = inflate(&z, Z_NO_FLUSH);
    // Shrinks the buffer back to the bytes inflate actually wrote.
    out.resize(had + grow - z.avail_out);
    if (out.size() > kMaxInflated) return tooLarge();
    if (rc == Z_STREAM_END) return out;
    // Z_BUF_ERROR with input left only means this output chunk filled up, and the loop grows the
    // buffer. With no input left, the stream ended before its end marker.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return Error{"zlib: truncated stream"};
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      return Error{std::string("zlib: ") + (z.msg ? z.msg : "bad stream")};
  }
}

// A bounds-checked reader over the inflated rules; a failed read leaves its
// reason in error().
class Cursor {
 public:
  explicit Cursor(std::string_view d) : d_(d) {}
  size_t left() const { return d_.size() - at_; }
  const Error& error() const { return error_; }

  bool byte(uint8_t& out) {
    if (left() < 1) return fail(truncated());
    out = static_cast<uint8_t>(d_[at_++]);
    return true;
  }
  // Unsigned LEB128 of at most 64 bits.
  bool varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b;
      if (!byte(b)) return false;
      // The tenth byte supplies bit 63 only, so any value above 1 there would overflow 64 bits;
      // ten continuation bytes also end as a bad varint.
      if (shift == 63 && b > 1) break;
      out |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return fail(Error{"bad varint"});
  }
  bool bigEndian(size_t n, uint64_t& out) {
    if (left() < n) return fail(truncated());
    out = 0;
    for (size_t i = 0; i < n; i++) out = out << 8 | static_cast<uint8_t>(d_[at_++]);
    return true;
  }
  bool bytes(uint64_t n, std::string_view& out) {
    if (left() < n) return fail(truncated());
    out = d_.substr(at_, n);
    at_ += n;
    return true;
  }
  bool string(std::string_view& out) {
    uint64_t n;
    return varint(n) && bytes(n, out);
  }
  // A list length whose elements, each at least minSize bytes, must fit in
  // what is left.
  bool count(size_t minSize, uint64_t& out) {
    if (!varint(out)) return false;
    // This bounds the count by the bytes that remain. With 10 bytes left and a minimum of 3,
    // counts up to 3 pass, so a huge count fails before anything is reserved.
    if (out > left() / minSize) return fail(beyondData());
    return true;
  }

 private:
  bool fail(Error e) {
    error_ = std::move(e);
    return false;
  }

  std::string_view d_;
  size_t at_ = 0;
  Error error_;
};

// Inclusive port range "a:b", ":b" or "a:", as the source format writes it.
// Strings from the file are quoted in messages, since they may hold any byte.
bool parsePortRange(std::string_view s, PortRange& out) {
  // "1000:" gives 1000..65535 and ":80" gives 0..80. Text without a colon, such as "80", is
  // refused, and so is "90:80" because a > b.
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  auto number = [](std::string_view digits, uint64_t& value) {
    if (digits.empty()) return true;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && end == digits.data() + digits.size() && value <= 65535;
  };
  uint64_t a = 0, b = 65535;
  if (!number(s.substr(0, colon), a) || !number(s.substr(colon + 1), b) || a > b) return false;
  out = PortRange{static_cast<uint16_t>(a), static_cast<uint16_t>(b)};
  return true;
}

using Wide = unsigned __int128;

// lowOnes(3) is 7. A shift by the full 128 bits would be undefined, so 128 is handled separately.
Wide lowOnes(int bits) { return bits >= 128 ? ~Wide(0) : (Wide(1) << bits) - 1; }

// Counts the low half first; a zero input gives 128.
int trailingZeros(Wide x) {
  auto low = static_cast<uint64_t>(x);
  return low != 0 ? std::countr_zero(low) : 64 + std::countr_zero(static_cast<uint64_t>(x >> 64));
}

// Reads bytes as a big-endian number: 0A 00 00 01 becomes 0x0A000001.
Wide toWide(std::string_view bytes) {
  Wide v = 0;
  for (char c : bytes) v = v << 8 | static_cast<uint8_t>(c);
  return v;
}

class Decoder {
 public:
  Decoder(std::string_view body, uint8_t version) : in_(body), version_(version) {}

  Result<std::vector<Rule>> rules() {
    uint64_t n;
    if (!in_.count(3, n)) return in_.error();  // a default rule takes at least 3 bytes
    // The list is charged before any rule is built, so an oversized count fails without
    // allocating.
    if (!charge(n * sizeof(Rule))) return tooLarge();
    std::vector<Rule> out;
    for (uint64_t i = 0; i < n; i++) {
      Rule rule;
      if (auto s = readRule(rule, "rules[" + std::to_string(i) + "]", 0); !s) return s.error();
      out.push_back(std::move(rule));
    }
    return out;
  }

 private:
  bool charge(size_t n) {
    spent_ += n;
    return spent_ <= kMaxDecoded;
  }

  static Error at(const std::string& path, const Error& e) { return wrap(path, e); }

  Status readRule(Rule& out, const std::string& path, int depth) {
    uint8_t type;
    if (!in_.byte(type)) return at(path, in_.error());
    // Type 0 is a default rule and type 1 a logical one. readLogical wraps its errors with the
    // nested path itself, so its status is returned unchanged to avoid a doubled prefix.
    if (type == 0) {
      out.kind = RuleKind::match;
      if (auto s = readDefault(out.match); !s) return at(path, s.error());
    } else if (type == 1) {
      out.kind = RuleKind::logical;
      if (auto s = readLogical(out, path, depth); !s) return s;
    } else {
      return at(path, Error{"unknown rule type: " + std::to_string(type)});
    }
    // The invert byte follows the rule body and must be 0 or 1.
    uint8_t invert;
    if (!in_.byte(invert)) return at(path, in_.error());
    if (invert > 1) return at(path, Error{"bad invert flag: " + std::to_string(invert)});
    out.invert = invert == 1;
    return {};
  }

  // Errors name the nested rule they come from.
  Status readLogical(Rule& out, const std::string& path, int depth) {
    if (depth >= kMaxNesting) return at(path, Error{"logical rules nested too deep"});
    uint8_t mode;
    uint64_t n;
    if (!in_.byte(mode)) return at(path, in_.error());
    if (mode > 1) return at(path, Error{"unknown logical mode: " + std::to_string(mode)});
    out.mode = mode == 0 ? LogicalMode::and_ : LogicalMode::or_;
    if (!in_.count(3, n)) return at(path, in_.error());
    // A logical rule with no children is refused.
    if (n == 0) return at(path, Error{"missing logical rules"});
    if (!charge(n * sizeof(Rule))) return at(path, tooLarge());
    for (uint64_t i = 0; i < n; i++) {
      Rule rule;
      if (auto s = readRule(rule, path + ".rules[" + std::to_string(i) + "]", depth + 1); !s)
        return s;
      out.rules.push_back(std::move(rule));
    }
    return {};
  }

  Status readDefault(RuleMatch& m) {
    // Items follow one another until the end byte. An item that appears twice appends to the same
    // list.
    for (;;) {
      uint8_t item;
      if (!in_.byte(item)) return in_.error();
      if (static_cast<Item>(item) == Item::end) return {};
      if (auto s = readItem(static_cast<Item>(item), m); !s) return s;
    }
  }

  Status readItem(Item item, RuleMatch& m) {
    switch (item) {
      case Item::query_type: return readU16s(m.query_type);
      case Item::network: return readNetworks(m.network);
      case Item::domain: return readDomains(m);
      case Item::domain_keyword: return readStrings(m.domain_keyword);
      case Item::domain_regex: return readStrings(m.domain_regex);
      case Item::source_ip_cidr: return readIpSet(m.source_ip_cidr);
      case Item::ip_cidr: return readIpSet(m.ip_cidr);
      case Item::source_port: return readU16s(m.source_port);
      case Item::source_port_range: return readPortRanges(m.source_port_range);
      case Item::port: return readU16s(m.port);
      case Item::port_range: return readPortRanges(m.port_range);
      case Item::process_name: return readStrings(m.process_name);
      case Item::process_path: return readStrings(m.process_path);
      case Item::package_name: return readStrings(m.package_name);
      case Item::wifi_ssid: return readStrings(m.wifi_ssid);
      case Item::wifi_bssid: return readStrings(m.wifi_bssid);
      // AdGuard items are refused with an error, so a rule set that contains them fails to load.
      case Item::adguard_domain: return Error{"unsupported by this engine: AdGuard domain rules"};
      case Item::process_path_regex: return readStrings(m.process_path_regex);
      case Item::network_type: return readNetworkTypes(m.network_type);
      case Item::network_is_expensive: m.network_is_expensive = true; return {};
      case Item::network_is_constrained: m.network_is_constrained = true; return {};
      case Item::end: break;
    }
    // Reached by item bytes outside the enum. The end byte never arrives here because readDefault
    // stops on it.
    return Error{"unknown rule item: " + std::to_string(static_cast<unsigned>(item))};
  }

  // Calls each with every string of a list whose values take elementSize
  // bytes apiece, charging strings kept as they are also their length.
  Status forEachString(size_t elementSize, bool kept,
                       const std::function<Status(std::string_view)>& each) {
    uint64_t n;
    // The minimum is 1 because each string has at least its length varint.
    if (!in_.count(1, n)) return in_.error();
    if (!charge(n * elementSize)) return tooLarge();
    for (uint64_t i = 0; i < n; i++) {
      std::string_view s;
      if (!in_.string(s)) return in_.error();
      // Strings that are stored as they are also cost their length, while parsed ones (networks,
      // port ranges) cost only their element size.
      if (kept && !charge(s.size())) return tooLarge();
      if (auto st = each(s); !st) return st;
    }
    return {};
  }

  Status readStrings(std::vector<std::string>& out) {
    return forEachString(sizeof(std::string), true, [&](std::string_view s) -> Status {
      out.emplace_back(s);
      return {};
    });
  }

  Status readNetworks(std::vector<Network>& out) {
    return forEachString(sizeof(Network), false, [&](std::string_view s) -> Status {
      if (s == "tcp") out.push_back(Network::tcp);
      else if (s == "udp") out.push_back(Network::udp);
      else return Error{"unknown network: " + quote(s)};
      return {};
    });
  }

  Status readPortRanges(std::vector<PortRange>& out) {
    return forEachString(sizeof(PortRange), false, [&](std::string_view s) -> Status {
      PortRange r;
      if (!parsePortRange(s, r)) return Error{"bad port range: " + quote(s)};
      out.push_back(r);
      return {};
    });
  }

  Status readU16s(std::vector<uint16_t>& out) {
    uint64_t n;
    // Each value is two big-endian bytes, which is why each element needs at least 2 bytes.
    if (!in_.count(2, n)) return in_.error();
    if (!charge(n * sizeof(uint16_t))) return tooLarge();
    for (uint64_t i = 0; i < n; i++) {
      uint64_t v;
      if (!in_.bigEndian(2, v)) return in_.error();
      out.push_back(static_cast<uint16_t>(v));
    }
    return {};
  }

  // Mobile network kinds; they never match here, so an unknown number is
  // kept as its decimal text rather than refused.
  Status readNetworkTypes(std::vector<std::string>& out) {
    uint64_t n;
    if (!in_.count(1, n)) return in_.error();
    if (!charge(n * sizeof(std::string))) return tooLarge();
    for (uint64_t i = 0; i < n; i++) {
      uint8_t v;
      if (!in_.byte(v)) return in_.error();
      // For example, 1 becomes "cellular" and 7 becomes "7".
      out.push_back(v < kNetworkTypes.size() ? std::string(kNetworkTypes[v]) : std::to_string(v));
    }
    return {};
  }

  Status readWords(std::vector<uint64_t>& out) {
    uint64_t n;
    if (!in_.count(8, n)) return in_.error();
    if (!charge(n * 2 * sizeof(uint64_t))) return tooLarge();  // the words and their index
    out.resize(n);
    for (uint64_t& w : out)
      if (!in_.bigEndian(8, w)) return in_.error();
    return {};
  }

  // The domain trie: a reserved byte, the leaf bitmap, the label bitmap and
  // the labels. Keys are names written back to front; a trailing '\r' marks a
  // suffix written with a leading dot, and from version 2 a trailing '\n' a
  // suffix that also matches the name itself.
  Status readDomains(RuleMatch& m) {
    uint8_t reserved;
    SuccinctTrie trie;
    // The reserved byte is read and ignored.
    if (!in_.byte(reserved)) return in_.error();
    if (auto s = readWords(trie.leaves); !s) return s;
    if (auto s = readWords(trie.labelBitmap); !s) return s;
    if (!in_.string(trie.labels)) return in_.error();
    return forEachTrieKey(trie, kMaxTrieKey, [&](std::string_view key) -> Status {
      // The key is charged before its name is stored.
      if (!charge(sizeof(std::string) + key.size() + 1)) return tooLarge();
      // Keys are reversed names. "moc.elpmaxe\n" from version 2 on becomes suffix "example.com",
      // which matches the name and its subdomains. "moc.elpmaxe.\r" becomes ".example.com", which
      // matches subdomains only, and a dot is added when the key lacks one. Before version 2 a
      // trailing '\n' is not stripped.
      char mark = key.empty() ? 0 : key.back();
      bool dotted = mark == '\r';
      bool plain = mark == '\n' && version_ >= kPlainSuffixVersion;
      if (dotted || plain) key.remove_suffix(1);
      std::string name(key.rbegin(), key.rend());
      if (dotted && (name.empty() || name.front() != '.')) name.insert(name.begin(), '.');
      (dotted || plain ? m.domain_suffix : m.domain).push_back(std::move(name));
      return {};
    });
  }

  // A version byte, a big-endian range count and inclusive (first, last)
  // address pairs; each range becomes the fewest prefixes covering it.
  Status readIpSet(std::vector<AddressPrefix>& out) {
    uint8_t version;
    uint64_t n;
    if (!in_.byte(version)) return in_.error();
    // Only IP set version 1 is read.
    if (version != kIpSetVersion) return Error{"unknown IP set version: " + std::to_string(version)};
    // This count is an 8-byte big-endian number, unlike the varint counts everywhere else.
    if (!in_.bigEndian(8, n)) return in_.error();
    if (n > in_.left() / 10) return beyondData();  // two 4-byte addresses with their lengths
    for (uint64_t i = 0; i < n; i++) {
      std::string_view first, last;
      if (!in_.string(first) || !in_.string(last)) return in_.error();
      // Both ends must have the same family. For byte strings of equal length, the comparison
      // first > last is the numeric order.
      if (first.size() != last.size() || (first.size() != 4 && first.size() != 16) || first > last)
        return Error{"bad IP range"};
      if (auto s = addRange(first, last, out); !s) return s;
    }
    return {};
  }

  Status addRange(std::string_view firstBytes, std::string_view lastBytes,
                  std::vector<AddressPrefix>& out) {
    const int width = static_cast<int>(firstBytes.size()) * 8;
    Wide first = toWide(firstBytes), last = toWide(lastBytes);
    for (;;) {
      // A zero start is aligned to every length, so it may take the full width.
      int free = first == 0 ? width : std::min(width, trailingZeros(first));
      while (free > 0 && (first | lowOnes(free)) > last) --free;
      if (auto s = addPrefix(first, width, width - free, out); !s) return s;
      Wide end = first | lowOnes(free);
      // The loop stops once the block reaches last. This also keeps end + 1 from wrapping when the
      // range ends at the highest address.
      if (end >= last) return {};
      first = end + 1;
    }
  }

  Status addPrefix(Wide network, int width, int length, std::vector<AddressPrefix>& out) {
    AddressPrefix p;
    p.address.family = width == 32 ? IpFamily::v4 : IpFamily::v6;
    // Writes the network from the last byte backward, taking the low 8 bits each time.
    for (int i = width / 8 - 1; i >= 0; --i, network >>= 8)
      p.address.bytes[i] = static_cast<uint8_t>(network);
    char text[INET6_ADDRSTRLEN] = {};
    // The text form feeds both address.text and the "address/length" prefix text.
    inet_ntop(width == 32 ? AF_INET : AF_INET6, p.address.bytes.data(), text, sizeof text);
    p.address.text = text;
    p.length = static_cast<uint8_t>(length);
    p.text = p.address.text + "/" + std::to_string(length);
    if (!charge(sizeof(AddressPrefix) + p.text.size() + p.address.text.size())) return tooLarge();
    out.push_back(std::move(p));
    return {};
  }

  Cursor in_;
  uint8_t version_;
  size_t spent_ = 0;
};

}  // namespace

Result<std::vector<Rule>> readRuleSetBinary(std::span<const uint8_t> bytes) {
  // The input must start with "SRS".
  if (bytes.size() < kMagic.size() ||
      !std::equal(kMagic.begin(), kMagic.end(), bytes.begin()))
    return Error{"bad magic"};
  // The version byte must follow the magic; versions 1..3 are accepted.
  if (bytes.size() < kMagic.size() + 1) return truncated();
  uint8_t version = bytes[kMagic.size()];
  if (version == 0 || version > kMaxVersion)
    return Error{"unsupported version: " + std::to_string(version)};
  // Everything after the version byte is one zlib stream.
  auto body = inflateStream(bytes.subspan(kMagic.size() + 1));
  if (!body) return body.error();
  // The decoder receives the version because trie key marks depend on it.
  return Decoder(*body, version).rules();
}

}  // namespace corvane::engine
