// Any byte string must come back from the reader as options or as an error,
// never as a crash, a hang or a sanitizer report. The JSON layer must also
// accept exactly what a reference JSON parser accepts, apart from our depth
// limit, the byte-order mark it skips, the NUL byte it takes as the end and
// the numbers beyond double range it refuses.
//
// Run: engine_options_fuzz -dict=desktop/engine/tests/options.dict <work dir>
//      desktop/engine/tests/options_corpus
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/options/options.h"
#include "engine/options/reader.h"

namespace {

// The reference parser's verdict, or -1 when it refuses only a huge number.
int referenceAccepts(std::string_view text) {
  try {
    (void)nlohmann::json::parse(text);
    return 1;
  } catch (const nlohmann::json::exception& e) {
    return std::string_view(e.what()).find("number overflow") != std::string_view::npos ? -1 : 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = corvane::engine::options::parseDocument(text);
  bool depthLimited = !tree && tree.error().text.find("exceeded max depth") != std::string::npos;
  if (!depthLimited && text.substr(0, 3) != "\xEF\xBB\xBF" &&
      text.find('\0') == std::string_view::npos) {
    int reference = referenceAccepts(text);
    if (reference != -1 && tree.ok() != (reference == 1)) __builtin_trap();
  }
  auto parsed = corvane::engine::parseOptions(text);
  if (!parsed && parsed.error().text.empty()) __builtin_trap();
  return 0;
}
