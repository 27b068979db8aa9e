/*
 * Rebuilds a configuration from its raw members rather than from a parsed tree. Each value is
 * re-encoded compactly with keys in byte order, while scalars keep their text. The members are
 * then edited as strings and the object is written back out. parseJson only validates the input;
 * splitting and re-encoding work on the original text, so numbers keep the digits they were
 * written with.
 */
#include "corvaned/killswitch_patch.h"

#include <map>
#include <vector>

#include "common/json.h"
#include "corvaned/killswitch.h"

namespace corvane {
namespace {

// An object's members, each value already in its output form; a later
// duplicate key replaces an earlier one, as in any map.
using Members = std::map<std::string, std::string>;

std::string canonical(std::string_view raw);

Members membersOf(std::string_view raw) {
  Members out;
  auto members = splitObject(raw);
  // Every value is made canonical on the way in, so a member copied through unchanged later is
  // already in output form.
  for (const auto& m : *members) out[m.key] = canonical(m.raw);
  return out;
}

std::string encodeObject(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    out += writeJson(Json(key));
    out += ':';
    out += value;
  }
  return out + "}";
}

// Re-encodes valid JSON compactly with sorted keys; scalars, numbers above
// all, keep their text.
std::string canonical(std::string_view raw) {
  size_t start = raw.find_first_not_of(" \t\r\n");
  // Empty or all-blank input comes back unchanged.
  if (start == std::string_view::npos) return std::string(raw);
  if (raw[start] == '{') return encodeObject(membersOf(raw));
  if (raw[start] == '[') {
    std::string out = "[";
    auto elements = splitArray(raw);
    for (auto element : *elements) {
      if (out.size() > 1) out += ',';
      out += canonical(element);
    }
    return out + "]";
  }
  return compactJson(raw, true);
}

bool isObject(std::string_view raw) { return !raw.empty() && raw.front() == '{'; }

bool isTunInbound(std::string_view raw) {
  if (!isObject(raw)) return false;
  auto members = splitObject(raw);
  const RawMember* type = nullptr;
  for (const auto& m : *members)
    if (m.key == "type") type = &m;
  if (!type) return false;
  auto value = parseJson(type->raw);
  // The last "type" member decides, because the loop keeps overwriting; a non-string or any other
  // string leaves the inbound untouched.
  return value && value->is_string() && value->get_ref<const std::string&>() == "tun";
}

}  // namespace

Result<std::string> patchConfigForKillSwitch(std::string_view config, bool withMark) {
  auto doc = parseJson(config);
  if (!doc) return doc.error();
  if (!doc->is_object())
    return Error{"json: cannot unmarshal " + std::string(typeName(*doc)) + " into object"};
  Members top = membersOf(config);

  // Values in top are already canonical, so a leading '[' is enough to recognise an array; any
  // other "inbounds" value stays as it is.
  if (auto inbounds = top.find("inbounds");
      inbounds != top.end() && !inbounds->second.empty() && inbounds->second.front() == '[') {
    std::string out = "[";
    auto elements = splitArray(inbounds->second);
    for (auto element : *elements) {
      if (out.size() > 1) out += ',';
      if (!isTunInbound(element)) {
        out += element;
        continue;
      }
      Members tun = membersOf(element);
      tun["interface_name"] = writeJson(Json(std::string(kKillSwitchTun)));
      out += encodeObject(tun);
    }
    inbounds->second = out + "]";
  }

  if (withMark) {
    auto route = top.find("route");
    Members routeMembers;
    // A "route" that is missing, null or not an object is replaced by an object holding only
    // default_mark, so "route":null becomes "route":{"default_mark":N}.
    if (route != top.end() && isObject(route->second)) routeMembers = membersOf(route->second);
    routeMembers["default_mark"] = std::to_string(kKillSwitchMark);
    top["route"] = encodeObject(routeMembers);
  }
  return encodeObject(top);
}

}  // namespace corvane
