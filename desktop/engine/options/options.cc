/*
 * Looks up the pieces of an Options tree that several checks need: trusted PEM text, dial fields
 * and every tls object with its document path. The results point into the caller's tree, so they
 * stay valid only while that tree lives and its vectors are not resized.
 */
#include "engine/options/options.h"

namespace corvane::engine {

// Each stored line gets a trailing newline, so {"A","B"} gives "A\nB\n" and an empty list gives
// "".
std::string certificatePem(const TlsOptions& tls) {
  std::string pem;
  for (const auto& line : tls.certificate) pem += line + "\n";
  return pem;
}

// Only direct, vless and hysteria2 carry dial fields; block, selector and urltest fall through to
// null.
const DialOptions* dialOptions(const OutboundOptions& outbound) {
  if (auto* d = std::get_if<DirectOutbound>(&outbound.settings)) return &d->dial;
  if (auto* v = std::get_if<VlessOutbound>(&outbound.settings)) return &v->dial;
  if (auto* h = std::get_if<Hysteria2Outbound>(&outbound.settings)) return &h->dial;
  return nullptr;
}

namespace {

// One template serves both overloads: O and T carry the const-ness, so the pointers are mutable or
// const to match the tree.
template <class O, class T>
std::vector<std::pair<std::string, T*>> collectTls(O& options) {
  std::vector<std::pair<std::string, T*>> out;
  for (size_t i = 0; i < options.outbounds.size(); i++) {
    // Outbound paths use the list index, because outbounds are never dropped while reading.
    std::string path = "outbounds[" + std::to_string(i) + "].tls";
    if (auto* v = std::get_if<VlessOutbound>(&options.outbounds[i].settings))
      out.emplace_back(path, &v->tls);
    else if (auto* h = std::get_if<Hysteria2Outbound>(&options.outbounds[i].settings))
      out.emplace_back(path, &h->tls);
  }
  // With no dns section, only the outbound tls objects are returned.
  if (!options.dns) return out;
  for (auto& server : options.dns->servers) {
    std::string path = "dns.servers[" + std::to_string(server.position) + "].tls";
    if (auto* t = std::get_if<TlsDnsServer>(&server.settings)) out.emplace_back(path, &t->tls);
    else if (auto* h = std::get_if<HttpsDnsServer>(&server.settings))
      out.emplace_back(path, &h->tls);
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, TlsOptions*>> tlsObjects(Options& options) {
  return collectTls<Options, TlsOptions>(options);
}

std::vector<std::pair<std::string, const TlsOptions*>> tlsObjects(const Options& options) {
  return collectTls<const Options, const TlsOptions>(options);
}

const DialOptions* dialOptions(const DnsServer& server) {
  return std::visit(
      [](const auto& s) -> const DialOptions* {
        // Picks by the presence of a dial member, so local, udp/tcp, tls/quic, https/h3 and
        // dhcp-style servers yield their fields. FakeIP and hosts servers yield null.
        if constexpr (requires { s.dial; }) return &s.dial;
        else return nullptr;
      },
      server.settings);
}

}  // namespace corvane::engine
