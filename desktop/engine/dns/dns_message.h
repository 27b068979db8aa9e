// The few things the engine reads from and writes into DNS messages
// (RFC 1035): the question of a query, the lowest TTL of an answer, answers
// the engine makes itself (refusals, empty answers for a family the strategy
// leaves out), the ID and TTLs rewritten for cached answers, the queries
// and answer records of the engine's own name lookups, and the client subnet
// option the document asks queries to carry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvane::engine::dns {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint8_t kRcodeServerFailure = 2;
inline constexpr uint8_t kRcodeRefused = 5;

struct Question {
  uint16_t id = 0;
  std::string name;  // lower case, without the final dot
  uint16_t type = 0;
  uint16_t klass = 1;
  size_t end = 0;    // where the question section ends in the query
};

// The first question of a standard query; an error for anything else.
Result<Question> parseQuery(std::span<const uint8_t> message);

// A response to query with no records and the given rcode (0 = an empty NOERROR).
Bytes emptyResponse(std::span<const uint8_t> query, const Question& q, uint8_t rcode);

// The smallest TTL of the records in a response, nullopt when it has none or
// cannot be read; rewriteTtls subtracts elapsed seconds from every TTL.
std::optional<uint32_t> minimumTtl(std::span<const uint8_t> response);
void rewriteTtls(Bytes& response, uint32_t elapsed);
// Sets every TTL of a response to ttl (a rule's rewrite_ttl).
void setTtls(Bytes& response, uint32_t ttl);
void setId(Bytes& message, uint16_t id);
uint8_t rcodeOf(std::span<const uint8_t> response);

// query with an EDNS client subnet option (RFC 7871) for the first length
// bits of address (4 or 16 bytes): the OPT record is kept with its other
// options, or added; a client subnet option already there is replaced. An
// error when the query's records cannot be read.
Result<Bytes> withClientSubnet(std::span<const uint8_t> query, std::span<const uint8_t> address,
                               uint8_t length);

// A recursive query for name (without the final dot) of this type, class IN.
Result<Bytes> buildQuery(uint16_t id, std::string_view name, uint16_t type);
// The data of the answer section's records of this type, class IN, in order.
Result<std::vector<Bytes>> answerData(std::span<const uint8_t> response, uint16_t type);

}  // namespace corvane::engine::dns
