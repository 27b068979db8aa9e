/*
 * Builds the keys shared by every dialing object and reads the discriminating key that chooses an
 * object's variant. dialFields binds each key to a member of the given DialOptions, so that object
 * must outlive the returned fields.
 */
#include "engine/options/read.h"

namespace corvane::engine::options {

Result<std::string> readKind(Reader& r, const Value& obj, std::string_view key) {
  std::string kind;
  // A missing or null key yields an empty string. PathScope makes a type error name the key.
  if (const Value* v = member(obj, key); v && !v->isNull()) {
    PathScope at(r, key);
    if (auto s = read(r, *v, kind); !s) return s.error();
  }
  return kind;
}

std::vector<Field> dialFields(Reader& r, DialOptions& dial) {
  return {
      key(r, "detour", dial.detour),
      key(r, "bind_interface", dial.bind_interface),
      key(r, "inet4_bind_address", dial.inet4_bind_address),
      key(r, "inet6_bind_address", dial.inet6_bind_address),
      markKey(r, "routing_mark", dial.routing_mark),
      key(r, "reuse_addr", dial.reuse_addr),
      key(r, "netns", dial.netns),
      key(r, "connect_timeout", dial.connect_timeout),
      key(r, "tcp_fast_open", dial.tcp_fast_open),
      key(r, "tcp_multi_path", dial.tcp_multi_path),
      key(r, "udp_fragment", dial.udp_fragment),
      {"domain_resolver",
       [&r, &dial](const Value& v) { return readDomainResolver(r, v, dial.domain_resolver); }},
      {"domain_strategy",
       [&r, &dial](const Value& v) {
         if (auto s = read(r, v, dial.domain_strategy); !s) return s;
         // Only a strategy other than as_is reports the deprecation, so writing the default
         // explicitly produces no note.
         if (dial.domain_strategy != DomainStrategy::as_is)
           r.deprecated("dial field domain_strategy", "1.12");
         return Status{};
       }},
      key(r, "fallback_delay", dial.fallback_delay),
      key(r, "network_strategy", dial.network_strategy),
      key(r, "network_type", dial.network_type),
      key(r, "fallback_network_type", dial.fallback_network_type),
  };
}

}  // namespace corvane::engine::options
