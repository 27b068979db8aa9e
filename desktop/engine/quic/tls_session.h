// The TLS 1.3 side of a QUIC client connection, on GnuTLS: trust anchors,
// server name, protocol negotiation and the words for a failed handshake.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace corvane::engine::quic {

struct TlsOptions {
  std::string serverName;         // SNI (unless an address) and the name the certificate must carry
  std::vector<std::string> alpn;  // offered protocols, at least one
  bool insecure = false;          // no certificate verification
  std::string trustPem;           // trusted anchors instead of the system store; "": system
};

class TlsSession {
 public:
  // A client session ready for ngtcp2 (its pointer set to connRef).
  static Result<TlsSession> create(const TlsOptions& options, void* connRef);
  TlsSession(TlsSession&& other) noexcept;
  TlsSession& operator=(TlsSession&&) = delete;
  ~TlsSession();

  gnutls_session_t native() const { return session_; }
  // Why the handshake failed on our side: the certificate check, or the alert
  // we raised (tlsAlert as ngtcp2 reports it; 0: none).
  std::string failure(int tlsAlert) const;
  // The protocol the server picked, or "".
  std::string selectedAlpn() const;

 private:
  TlsSession() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t session_ = nullptr;
  bool verifying_ = false;
  // GnuTLS keeps the pointer, not a copy: the name lives at a fixed address.
  std::unique_ptr<std::string> verifyName_;
};

// The name of a TLS alert description, e.g. "bad_certificate".
std::string alertName(unsigned alert);

}  // namespace corvane::engine::quic
