// Any byte string must come back from the reader as options or as an error,
// never as a crash, a hang or a sanitizer report. The JSON layer must also
// accept exactly what a reference JSON parser accepts (apart from its depth
// limit and the byte-order mark that parser skips).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/options/options.h"
#include "engine/options/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = corvane::engine::options::parseDocument(text);
  bool depthLimited = !tree && tree.error().text.find("exceeded max depth") != std::string::npos;
  if (!depthLimited && text.substr(0, 3) != "\xEF\xBB\xBF" &&
      tree.ok() != nlohmann::json::accept(text))
    __builtin_trap();
  auto parsed = corvane::engine::parseOptions(text);
  if (!parsed && parsed.error().text.empty()) __builtin_trap();
  return 0;
}
