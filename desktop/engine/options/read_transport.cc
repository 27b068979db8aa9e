/*
 * Reads transport and multiplex blocks. For a transport, the type key decides which settings
 * alternative is emplaced and which keys are accepted, and the object is then read against that
 * list. The result is stored in the optional only after every key has read, so a failure leaves
 * out as it was.
 */
#include "engine/options/read.h"

namespace corvane::engine::options {

Status readTransport(Reader& r, const Value& v, std::optional<TransportOptions>& out) {
  if (auto s = expectObject(r, v); !s) return s;
  auto kind = readKind(r, v, "type");
  if (!kind) return kind.error();
  TransportOptions t;
  t.type = *kind;
  // type was read by readKind above. Listing it here only keeps it from counting as unknown.
  std::vector<Field> fields{knownKey(r, "type")};
  if (t.type == "http") {
    auto& h = t.settings.emplace<HttpTransport>();
    append(fields, {key(r, "host", h.host), key(r, "path", h.path), key(r, "method", h.method),
                    key(r, "headers", h.headers), key(r, "idle_timeout", h.idle_timeout),
                    key(r, "ping_timeout", h.ping_timeout)});
  } else if (t.type == "ws") {
    auto& w = t.settings.emplace<WsTransport>();
    append(fields, {key(r, "path", w.path), key(r, "headers", w.headers),
                    key(r, "max_early_data", w.max_early_data),
                    key(r, "early_data_header_name", w.early_data_header_name)});
  } else if (t.type == "quic") {
    // quic has no settings keys, so any key besides type is unknown.
    t.settings.emplace<QuicTransport>();
  } else if (t.type == "grpc") {
    auto& g = t.settings.emplace<GrpcTransport>();
    append(fields, {key(r, "service_name", g.service_name),
                    key(r, "idle_timeout", g.idle_timeout),
                    key(r, "ping_timeout", g.ping_timeout),
                    key(r, "permit_without_stream", g.permit_without_stream)});
  } else if (t.type == "httpupgrade") {
    auto& h = t.settings.emplace<HttpUpgradeTransport>();
    append(fields,
           {key(r, "host", h.host), key(r, "path", h.path), key(r, "headers", h.headers)});
  } else if (t.type.empty()) {
    // An empty type, as when the key is absent, fails instead of falling back to a default.
    return r.fail("missing transport type");
  } else {
    return r.fail("unknown transport type: " + t.type);
  }
  if (auto s = readObject(r, v, fields); !s) return s;
  out = std::move(t);
  return {};
}

// brutal is read as a nested object written straight into out.brutal. The checks run after the
// whole object is read.
Status readMultiplex(Reader& r, const Value& v, MultiplexOptions& out) {
  auto s = readObject(
      r, v,
      {key(r, "enabled", out.enabled), key(r, "protocol", out.protocol),
       key(r, "max_connections", out.max_connections), key(r, "min_streams", out.min_streams),
       key(r, "max_streams", out.max_streams), key(r, "padding", out.padding),
       Field{"brutal", [&r, &out](const Value& b) {
               return readObject(r, b,
                                 {key(r, "enabled", out.brutal.enabled),
                                  key(r, "up_mbps", out.brutal.up_mbps),
                                  key(r, "down_mbps", out.brutal.down_mbps)});
             }}});
  if (!s) return s;
  const std::string& p = out.protocol;
  // An empty protocol passes; any other value must be smux, yamux or h2mux.
  if (!p.empty() && p != "smux" && p != "yamux" && p != "h2mux")
    return r.fail("unknown multiplex protocol: " + p);
  // max_streams excludes the other two limits. max_streams 4 with min_streams 2 fails, while
  // max_streams 4 alone, or max_connections 2 with min_streams 1, passes.
  if (out.max_streams > 0 && (out.max_connections > 0 || out.min_streams > 0))
    return r.fail("max_streams conflicts with max_connections and min_streams");
  return {};
}

}  // namespace corvane::engine::options
