// The vless outbound: a stream to the server through the dial fields, TLS
// when asked, the transport when one is set, then the VLESS request.
#pragma once

#include <chrono>

#include "engine/instance/outbound_registry.h"
#include "engine/outbound/direct/dialer.h"
#include "engine/outbound/vless/vision_conn.h"
#include "engine/outbound/vless/vless_wire.h"
#include "engine/tls/hello_fragment.h"
#include "engine/tls/tls_client.h"
#include "engine/tls13/reality.h"
#include "engine/tls13/tls13_client.h"

namespace corvane::engine {

class Vless : public Outbound {
 public:
  static Result<std::unique_ptr<Outbound>> create(const OutboundOptions& options,
                                                  const OutboundEnv& env);

  std::string_view type() const override { return "vless"; }
  const std::string& tag() const override { return tag_; }
  asio::awaitable<Result<std::unique_ptr<Conn>>> dialTcp(Destination dest) override;
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> dialUdp(Destination dest) override;

 private:
  Vless(std::string tag, const VlessOutbound& options, Dialer dialer,
        std::shared_ptr<TlsClientContext> tls, std::optional<tls13::ClientOptions> utls);
  // Our TLS 1.3 client's options for one connection (utls), with REALITY's
  // hooks when it is on.
  tls13::ClientOptions browserTls() const;
  // The connection to the server with TLS and transport set up, within the
  // handshake time limit. With direct set (vision), the TLS layer is told to
  // allow direct copy and direct is filled with its switches.
  asio::awaitable<Result<std::unique_ptr<Conn>>> openStream(vless::DirectCopy* direct = nullptr);
  // A VLESS stream with the vision flow for the request.
  asio::awaitable<Result<std::unique_ptr<Conn>>> openVision(vless::Command command,
                                                            Destination dest);
  bool allows(Network n) const;

  std::string tag_;
  asio::any_io_executor executor_;
  Dialer dialer_;
  std::string server_;
  uint16_t serverPort_;
  vless::UserId id_;
  bool vision_;  // flow xtls-rprx-vision
  std::vector<Network> networks_;
  PacketEncoding packetEncoding_;
  std::optional<TransportOptions> transport_;
  std::shared_ptr<TlsClientContext> tls_;  // OpenSSL's TLS; null without TLS or with utls
  std::optional<tls13::ClientOptions> utls_;  // our TLS 1.3 with a browser's hello, when utls is on
  std::optional<tls13::RealityOptions> reality_;  // set with REALITY (needs utls)
  std::optional<HelloFragmentOptions> fragment_;  // how to cut the ClientHello; none: whole
  std::chrono::nanoseconds handshakeLimit_;
};

}  // namespace corvane::engine
