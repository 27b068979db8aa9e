/*
 * Reads the experimental options object into ExperimentalOptions by giving readObject one Field
 * per accepted key, each handler filling a single member. The three sub-object keys first emplace
 * their optional member and then read into it, so the key being present is enough to leave that
 * member engaged, even if reading its contents then fails. Five clash_api keys are wrapped so that
 * a deprecation notice follows a successful read of their value. The debug key is only checked to
 * be an object and whether it has members.
 */
#include "engine/options/read.h"

namespace corvane::engine::options {
namespace {

Status readCacheFile(Reader& r, const Value& v, CacheFileOptions& c) {
  return readObject(r, v,
                    {key(r, "enabled", c.enabled), key(r, "path", c.path),
                     key(r, "cache_id", c.cache_id), key(r, "store_fakeip", c.store_fakeip),
                     key(r, "store_rdrc", c.store_rdrc), key(r, "rdrc_timeout", c.rdrc_timeout)});
}

Status readClashApi(Reader& r, const Value& v, ClashApiOptions& c) {
  // The returned Field holds a reference to a member of c, so it must only run while c is alive,
  // which holds because readObject runs inside this call.
  auto deprecated = [&r](std::string_view name, auto& field) {
    return Field{name, [&r, &field, name](const Value& value) -> Status {
                   if (auto s = read(r, value, field); !s) return s;
                   // The notice comes only after the value has read cleanly, so a malformed value
                   // reports the read error and no deprecation, e.g. "clash_api store_mode".
                   r.deprecated("clash_api " + std::string(name), "1.8");
                   return {};
                 }};
  };
  return readObject(
      r, v,
      {key(r, "external_controller", c.external_controller),
       key(r, "external_ui", c.external_ui),
       key(r, "external_ui_download_url", c.external_ui_download_url),
       key(r, "external_ui_download_detour", c.external_ui_download_detour),
       key(r, "secret", c.secret), key(r, "default_mode", c.default_mode),
       key(r, "access_control_allow_origin", c.access_control_allow_origin),
       key(r, "access_control_allow_private_network", c.access_control_allow_private_network),
       deprecated("store_mode", c.store_mode), deprecated("store_selected", c.store_selected),
       deprecated("store_fakeip", c.store_fakeip), deprecated("cache_file", c.cache_file),
       deprecated("cache_id", c.cache_id)});
}

Status readV2rayApi(Reader& r, const Value& v, V2rayApiOptions& a) {
  return readObject(
      r, v,
      {key(r, "listen", a.listen),
       Field{"stats", [&r, &a](const Value& value) {
               // stats is read in place into a.stats rather than an optional, so when the key is
               // absent the stats settings keep their defaults.
               return readObject(r, value,
                                 {key(r, "enabled", a.stats.enabled),
                                  key(r, "inbounds", a.stats.inbounds),
                                  key(r, "outbounds", a.stats.outbounds),
                                  key(r, "users", a.stats.users)});
             }}});
}

}  // namespace

Status readExperimental(Reader& r, const Value& v, ExperimentalOptions& out) {
  return readObject(
      r, v,
      {Field{"cache_file",
             [&r, &out](const Value& value) {
               // emplace() destroys any value already held and value-initialises a fresh one, so
               // the read always starts from default cache-file settings.
               return readCacheFile(r, value, out.cache_file.emplace());
             }},
       Field{"clash_api",
             [&r, &out](const Value& value) {
               return readClashApi(r, value, out.clash_api.emplace());
             }},
       Field{"v2ray_api",
             [&r, &out](const Value& value) {
               return readV2rayApi(r, value, out.v2ray_api.emplace());
             }},
       // Undocumented contents: only its presence matters, and it is refused.
       Field{"debug", [&r, &out](const Value& value) -> Status {
               if (auto s = expectObject(r, value); !s) return s;
               // An empty object {} assigns false here, so only a debug object with at least one
               // member sets debug_set.
               out.debug_set = !value.members.empty();
               return {};
             }}});
}

}  // namespace corvane::engine::options
