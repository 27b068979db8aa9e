// Tunnel configurations as the backend may send them: the admission check
// never crashes and admits only JSON objects with inbounds and outbounds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "corvaned/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  if (!corvane::validateConfig(doc)) return 0;
  auto parsed = corvane::parseJson(doc);
  if (!parsed || !parsed->is_object()) std::abort();
  const corvane::Json* in = corvane::findMember(*parsed, "inbounds");
  const corvane::Json* out = corvane::findMember(*parsed, "outbounds");
  if (!in || !in->is_array() || in->empty() || !out || !out->is_array() || out->empty())
    std::abort();
  return 0;
}
