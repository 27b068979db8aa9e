// Any byte string must come back from the reader as options or as an error,
// never as a crash, a hang or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/engine.h"
#include "engine/options/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = corvane::engine::parseOptions(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed && parsed.error().text.empty()) __builtin_trap();
  return 0;
}
