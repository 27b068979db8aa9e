/*
 * Reads and patches raw DNS wire messages held as byte spans. The helpers walk the header counts
 * and step over names without following compression pointers, then find each record's fixed fields
 * by offset. forEachRecord passes the TTL offset of every record that is not an OPT record to
 * minimumTtl, rewriteTtls and setTtls. parseQuery reads the first question and records where it
 * ends, and emptyResponse copies up to that point to build a reply. withClientSubnet copies a
 * query while rebuilding its OPT record; buildQuery and answerData write and read the engine's own
 * lookups.
 */
#include "engine/dns/dns_message.h"

#include <algorithm>
#include <cctype>
#include <functional>

namespace corvane::engine::dns {
namespace {

// Fixed DNS header size; the counts sit at offsets 4 (questions), 6 (answers), 8 (authority) and
// 10 (additional).
constexpr size_t kHeader = 12;

// Big-endian 16-bit read with no bounds check, so the caller must already know that at + 1 lies
// inside b.
uint16_t load16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Skips a possibly compressed name; false when it runs past the message.
bool skipName(std::span<const uint8_t> m, size_t& at) {
  // The walk is capped at 128 labels, and a name still unfinished after that many is rejected.
  for (int labels = 0; labels < 128; ++labels) {
    if (at >= m.size()) return false;
    uint8_t len = m[at];
    // When the top two bits are set, the byte starts a two-byte compression pointer, which ends
    // the name here; its target is never followed.
    if ((len & 0xc0) == 0xc0) {
      at += 2;
      return at <= m.size();
    }
    // The other two prefixes (01 and 10) are not plain lengths and are refused.
    if (len & 0xc0) return false;
    at += 1 + len;
    // The zero-length root label ends an uncompressed name, leaving at just past it.
    if (len == 0) return at <= m.size();
  }
  return false;
}

// Calls f(ttlOffset) for every record after the question section.
bool forEachRecord(std::span<const uint8_t> m, const std::function<void(size_t)>& f) {
  if (m.size() < kHeader) return false;
  size_t questions = load16(m, 4);
  // Answer, authority and additional counts are summed so that all three sections are walked as
  // one run of records.
  size_t records = static_cast<size_t>(load16(m, 6)) + load16(m, 8) + load16(m, 10);
  size_t at = kHeader;
  for (size_t i = 0; i < questions; ++i) {
    // Each question is a name followed by four bytes of type and class.
    if (!skipName(m, at) || m.size() - at < 4) return false;
    at += 4;
  }
  for (size_t i = 0; i < records; ++i) {
    // After its name, a record holds type, class, TTL and rdlength at offsets 0, 2, 4 and 8 from
    // at, then rdlength bytes of data.
    if (!skipName(m, at) || m.size() - at < 10) return false;
    uint16_t type = load16(m, at);
    size_t length = load16(m, at + 8);
    // The earlier check guarantees m.size() - at >= 10, so this subtraction cannot wrap and a huge
    // rdlength fails cleanly.
    if (m.size() - at - 10 < length) return false;
    if (type != 41) f(at + 4);  // OPT carries no TTL
    at += 10 + length;
  }
  return true;
}

}  // namespace

// Rejects responses (QR set) and any nonzero opcode, then reads the first question's name label by
// label. A compression pointer has a length byte above 63, so it is refused as a bad name.
Result<Question> parseQuery(std::span<const uint8_t> m) {
  if (m.size() < kHeader) return Error{"dns: short message"};
  if ((m[2] & 0x80) || ((m[2] >> 3) & 0x0f) != 0) return Error{"dns: not a standard query"};
  if (load16(m, 4) == 0) return Error{"dns: no question"};
  Question q;
  q.id = load16(m, 0);
  size_t at = kHeader;
  for (;;) {
    if (at >= m.size()) return Error{"dns: truncated name"};
    uint8_t len = m[at++];
    if (len == 0) break;
    // Labels are capped at 63 bytes, and the running name length plus the new label at 253.
    if (len > 63 || m.size() - at < len || q.name.size() + len > 253) return Error{"dns: bad name"};
    if (!q.name.empty()) q.name += '.';
    for (size_t i = 0; i < len; ++i) {
      // Each byte is lowercased so that names compare without regard to case.
      q.name += static_cast<char>(std::tolower(m[at + i]));
    }
    at += len;
  }
  if (m.size() - at < 4) return Error{"dns: truncated question"};
  q.type = load16(m, at);
  q.klass = load16(m, at + 2);
  // end is the offset just past the first question; emptyResponse copies the query up to it.
  q.end = at + 4;
  return q;
}

Bytes emptyResponse(std::span<const uint8_t> query, const Question& q, uint8_t rcode) {
  // Copies the header and first question verbatim, so the ID and question echo the query. q must
  // come from parseQuery on this same query so that end is in range.
  Bytes out(query.begin(), query.begin() + static_cast<ptrdiff_t>(q.end));
  out[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x79));  // QR, opcode and RD kept
  out[3] = static_cast<uint8_t>(0x80 | rcode);              // RA
  // Only one question is copied, so QDCOUNT is forced to 1 and the three record counts are zeroed
  // even when the query declared more.
  out[4] = 0, out[5] = 1;                                   // one question
  std::fill(out.begin() + 6, out.begin() + 12, 0);
  return out;
}

// nullopt covers both a walk that fails partway and a message with no TTL-bearing record, such as
// one holding only an OPT record.
std::optional<uint32_t> minimumTtl(std::span<const uint8_t> response) {
  std::optional<uint32_t> least;
  bool ok = forEachRecord(response, [&](size_t at) {
    // Big-endian TTL read; the first byte is widened to uint32_t before the 24-bit shift.
    uint32_t ttl = static_cast<uint32_t>(response[at]) << 24 | response[at + 1] << 16 |
                   response[at + 2] << 8 | response[at + 3];
    least = least ? std::min(*least, ttl) : ttl;
  });
  return ok ? least : std::nullopt;
}

void rewriteTtls(Bytes& response, uint32_t elapsed) {
  // The walk's failure is ignored, so records before a malformed one are still rewritten.
  forEachRecord(response, [&](size_t at) {
    uint32_t ttl = static_cast<uint32_t>(response[at]) << 24 | response[at + 1] << 16 |
                   response[at + 2] << 8 | response[at + 3];
    // Clamps at zero: a TTL of 30 with 45 seconds elapsed becomes 0 instead of wrapping.
    ttl = ttl > elapsed ? ttl - elapsed : 0;
    for (int i = 0; i < 4; ++i) response[at + i] = static_cast<uint8_t>(ttl >> (24 - 8 * i));
  });
}

void setTtls(Bytes& response, uint32_t ttl) {
  // Overwrites the TTLs of every section's records, authority and additional included, but leaves
  // OPT untouched.
  forEachRecord(response, [&](size_t at) {
    for (int i = 0; i < 4; ++i) response[at + i] = static_cast<uint8_t>(ttl >> (24 - 8 * i));
  });
}

void setId(Bytes& message, uint16_t id) {
  // Messages shorter than two bytes are left unchanged.
  if (message.size() < 2) return;
  message[0] = static_cast<uint8_t>(id >> 8);
  message[1] = static_cast<uint8_t>(id);
}

uint8_t rcodeOf(std::span<const uint8_t> response) {
  // A message too short for a header reads as a server failure; otherwise the rcode is the low
  // four bits of byte 3.
  return response.size() < kHeader ? kRcodeServerFailure : (response[3] & 0x0f);
}

// Copies the header and questions, then every record except an OPT in the additional section. That
// OPT's class and TTL bytes and its non-client-subnet options are kept. A single new OPT carrying
// a fresh client subnet option is appended last.
Result<Bytes> withClientSubnet(std::span<const uint8_t> m, std::span<const uint8_t> address,
                               uint8_t length) {
  constexpr uint16_t kTypeOpt = 41, kOptionClientSubnet = 8;
  if (m.size() < kHeader) return Error{"dns: short message"};
  // length is in bits: 24 is accepted for a 4-byte address, 33 is not.
  if (length > address.size() * 8) return Error{"dns: client subnet longer than its address"};
  size_t questions = load16(m, 4);
  size_t records = static_cast<size_t>(load16(m, 6)) + load16(m, 8) + load16(m, 10);
  size_t at = kHeader;
  for (size_t i = 0; i < questions; ++i) {
    if (!skipName(m, at) || m.size() - at < 4) return Error{"dns: truncated question"};
    at += 4;
  }
  Bytes out(m.begin(), m.begin() + static_cast<ptrdiff_t>(at));
  // The OPT record's class (payload size) and TTL (extended flags), and its
  // options other than a client subnet.
  Bytes optHead{0x04, 0xd0, 0, 0, 0, 0}, options;
  // additional starts at the query's ARCOUNT; each OPT dropped lowers it by one, and the appended
  // OPT adds one back.
  size_t additional = load16(m, 10);
  for (size_t i = 0; i < records; ++i) {
    size_t start = at;
    if (!skipName(m, at) || m.size() - at < 10) return Error{"dns: truncated record"};
    size_t rdlength = load16(m, at + 8);
    if (m.size() - at - 10 < rdlength) return Error{"dns: truncated record"};
    // Records from index records - ARCOUNT onward are in the additional section; an OPT type
    // anywhere else is copied like any other record.
    bool inAdditional = i >= records - load16(m, 10);
    if (load16(m, at) != kTypeOpt || !inAdditional) {
      out.insert(out.end(), m.begin() + static_cast<ptrdiff_t>(start),
                 m.begin() + static_cast<ptrdiff_t>(at + 10 + rdlength));
      at += 10 + rdlength;
      continue;
    }
    // Bytes at+2 to at+8 are the OPT's class and TTL. With several OPT records the last one's
    // values are kept, while the options of all of them accumulate.
    optHead.assign(m.begin() + static_cast<ptrdiff_t>(at + 2), m.begin() + static_cast<ptrdiff_t>(at + 8));
    --additional;
    size_t o = at + 10, end = o + rdlength;
    // Each option is code(2), length(2) and data; fewer than four trailing bytes are dropped.
    while (end - o >= 4) {
      size_t size = load16(m, o + 2);
      if (end - o - 4 < size) return Error{"dns: truncated option"};
      if (load16(m, o) != kOptionClientSubnet)
        options.insert(options.end(), m.begin() + static_cast<ptrdiff_t>(o),
                       m.begin() + static_cast<ptrdiff_t>(o + 4 + size));
      o += 4 + size;
    }
    at = end;
  }
  // Only the prefix's bytes are sent: a length of 20 rounds up to 3 bytes, and 0 sends none.
  size_t bytes = (length + 7) / 8;
  // Family 1 for a 4-byte address, 2 for any other size.
  uint16_t family = address.size() == 4 ? 1 : 2;
  // Option code, option length (4 + address bytes), family, source prefix length and a zero scope
  // prefix length.
  options.insert(options.end(), {0, kOptionClientSubnet, 0, static_cast<uint8_t>(4 + bytes), 0,
                                 static_cast<uint8_t>(family), length, 0});
  options.insert(options.end(), address.begin(), address.begin() + static_cast<ptrdiff_t>(bytes));
  // Bits past the prefix must be zero (RFC 7871, 6).
  if (length % 8) options.back() &= static_cast<uint8_t>(0xff << (8 - length % 8));
  // Root name (0), then type 41 as two bytes, followed by the kept class and TTL, the rdlength and
  // the options.
  out.insert(out.end(), {0, 0, kTypeOpt});
  out.insert(out.end(), optHead.begin(), optHead.end());
  out.insert(out.end(), {static_cast<uint8_t>(options.size() >> 8), static_cast<uint8_t>(options.size())});
  out.insert(out.end(), options.begin(), options.end());
  ++additional;
  // Only ARCOUNT is rewritten; the other counts were copied from the query and still match the
  // records copied.
  out[10] = static_cast<uint8_t>(additional >> 8);
  out[11] = static_cast<uint8_t>(additional);
  return out;
}

Result<Bytes> buildQuery(uint16_t id, std::string_view name, uint16_t type) {
  // A trailing dot is dropped first, so "a.b." and "a.b" encode the same.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return Error{"dns: bad name"};
  // Header with the given ID, only RD set among the flags, and QDCOUNT 1.
  Bytes out{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  while (!name.empty()) {
    // The npos from find is clamped to the size, so the last label runs to the end of the name.
    size_t dot = std::min(name.find('.'), name.size());
    // Empty labels, as in "a..b" or a leading dot, and labels over 63 bytes are refused.
    if (dot == 0 || dot > 63) return Error{"dns: bad name"};
    out.push_back(static_cast<uint8_t>(dot));
    out.insert(out.end(), name.begin(), name.begin() + static_cast<ptrdiff_t>(dot));
    // Removes the label and its dot; for the last label, only the label is left to remove.
    name.remove_prefix(std::min(dot + 1, name.size()));
  }
  // Root label, the type, then class 1 (IN).
  out.insert(out.end(), {0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return out;
}

// Walks only the answer section and returns a copy of each matching record's rdata. The data stays
// raw, so any names inside it are not expanded.
Result<std::vector<Bytes>> answerData(std::span<const uint8_t> m, uint16_t type) {
  if (m.size() < kHeader) return Error{"dns: short message"};
  size_t questions = load16(m, 4);
  size_t answers = load16(m, 6);
  size_t at = kHeader;
  for (size_t i = 0; i < questions; ++i) {
    if (!skipName(m, at) || m.size() - at < 4) return Error{"dns: truncated question"};
    at += 4;
  }
  std::vector<Bytes> out;
  for (size_t i = 0; i < answers; ++i) {
    if (!skipName(m, at) || m.size() - at < 10) return Error{"dns: truncated record"};
    size_t length = load16(m, at + 8);
    if (m.size() - at - 10 < length) return Error{"dns: truncated record"};
    if (load16(m, at) == type && load16(m, at + 2) == 1) {
      auto data = m.subspan(at + 10, length);
      out.emplace_back(data.begin(), data.end());
    }
    at += 10 + length;
  }
  return out;
}

}  // namespace corvane::engine::dns
