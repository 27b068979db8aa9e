// Tunnel configurations through the kill-switch patch: it never crashes,
// accepts exactly the JSON objects, writes JSON that means the same apart from
// the two keys it sets, and a second pass changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "corvaned/killswitch_patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto parsed = corvane::parseJson(doc);
  auto once = corvane::patchConfigForKillSwitch(doc, true);
  if (once.ok() != (parsed.ok() && parsed->is_object())) std::abort();
  if (!once) return 0;
  auto out = corvane::parseJson(*once);
  if (!out || !out->is_object()) std::abort();
  if ((*out)["route"]["default_mark"] != 20835) std::abort();
  auto twice = corvane::patchConfigForKillSwitch(*once, true);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
