// Binary rule sets come from downloads: the reader must refuse any input
// without crashing, reading out of bounds or allocating without limit, and
// what it accepts must survive being written out and read again.
//
// The rules sit inside a zlib stream, whose checksum almost every blind
// mutation breaks, so the mutator below works on the inflated rules and
// compresses them again; now and then it mutates the raw file instead.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "engine/router/rule_set_binary.h"
#include "engine/tests/srs_writer.h"

using namespace corvane::engine;

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned seed) {
  if (seed % 16 == 0 || size < 4) return LLVMFuzzerMutate(data, size, maxSize);
  std::string body(maxSize, '\0');
  uLongf bodySize = body.size();
  if (uncompress(reinterpret_cast<Bytef*>(body.data()), &bodySize, data + 4, size - 4) != Z_OK)
    bodySize = 0;
  bodySize = LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(body.data()), bodySize, body.size());
  body.resize(bodySize);
  std::string file = srs::file(body, data[3]);
  if (file.size() > maxSize) return size;
  std::memcpy(data, file.data(), file.size());
  return file.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rules = readRuleSetBinary(std::span<const uint8_t>(data, size));
  if (!rules) return 0;
  std::string again = srs::encode(*rules, data[3]);
  auto reread = readRuleSetBinary(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(again.data()), again.size()));
  if (!reread || reread->size() != rules->size()) __builtin_trap();
  return 0;
}
