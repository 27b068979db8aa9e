// Tunnel configurations through the kill-switch patch: it never crashes,
// accepts exactly the JSON objects, writes JSON that means the same apart from
// the two keys it sets, and a second pass changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "corvaned/killswitch_patch.h"

namespace {

// The input with the two keys set the way the patch promises, as an unordered
// tree so that key order does not count.
nlohmann::json expected(std::string_view doc) {
  auto want = nlohmann::json::parse(doc);
  if (auto in = want.find("inbounds"); in != want.end() && in->is_array()) {
    for (auto& inbound : *in) {
      auto type = inbound.is_object() ? inbound.find("type") : inbound.end();
      if (inbound.is_object() && type != inbound.end() && *type == "tun")
        inbound["interface_name"] = "corvane0";
    }
  }
  if (!want["route"].is_object()) want["route"] = nlohmann::json::object();
  want["route"]["default_mark"] = 20835;
  return want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto parsed = corvane::parseJson(doc);
  auto once = corvane::patchConfigForKillSwitch(doc, true);
  if (once.ok() != (parsed.ok() && parsed->is_object())) std::abort();
  if (!once) return 0;
  if (nlohmann::json::parse(*once) != expected(doc)) std::abort();
  auto twice = corvane::patchConfigForKillSwitch(*once, true);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
