// Binary rule sets come from downloads: the reader must refuse any input
// without crashing, reading out of bounds or allocating without limit, and
// what it accepts must survive being written out and read again.
#include <cstdint>
#include <span>

#include "engine/router/rule_set_binary.h"
#include "engine/tests/srs_writer.h"

using namespace corvane::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rules = readRuleSetBinary(std::span<const uint8_t>(data, size));
  if (!rules) return 0;
  std::string again = srs::encode(*rules, data[3]);
  auto reread = readRuleSetBinary(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(again.data()), again.size()));
  if (!reread || reread->size() != rules->size()) __builtin_trap();
  return 0;
}
