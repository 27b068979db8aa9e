// Tunnel configurations as the backend may send them: the admission check
// never crashes and admits only JSON objects with inbounds and outbounds, as
// the engine's reader sees them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvaned/validate.h"
#include "engine/options/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::engine::options::Value;
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  if (!corvane::validateConfig(doc)) return 0;
  auto parsed = corvane::engine::options::parseDocument(doc);
  if (!parsed || parsed->kind != Value::Kind::object) std::abort();
  const Value* in = corvane::engine::options::valueOf(*parsed, "inbounds");
  const Value* out = corvane::engine::options::valueOf(*parsed, "outbounds");
  if (!in || in->kind != Value::Kind::array || in->items.empty() || !out ||
      out->kind != Value::Kind::array || out->items.empty())
    std::abort();
  return 0;
}
