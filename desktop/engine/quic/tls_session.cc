/*
 * Builds a GnuTLS client session for QUIC through ngtcp2's GnuTLS crypto helper, and reads results
 * back from it after the handshake. create allocates certificate credentials and loads trust
 * anchors unless verification is off. It then starts a TLS 1.3-only session, hands it to ngtcp2
 * with connRef as its user pointer, and sets ALPN, SNI and the verification name, returning an
 * Error at the first step that fails. failure and selectedAlpn read the finished session, and
 * alertName spells a GnuTLS alert code the way the protocol does. The move constructor nulls the
 * source's handles, so only one destructor frees them.
 */
#include "engine/quic/tls_session.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cctype>

#include <asio/ip/address.hpp>

namespace corvane::engine::quic {
namespace {

// TLS 1.3 only, with the ciphers and groups QUIC's initial secrets allow.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Wraps a negative GnuTLS return code with the step's name: what "alpn" gives "tls: alpn: "
// followed by gnutls_strerror's text.
Error gnutlsError(std::string_view what, int rv) {
  return Error{"tls: " + std::string(what) + ": " + gnutls_strerror(rv)};
}

// True when name parses as an IPv4 or IPv6 literal; such names are kept out of SNI, which carries
// DNS names only.
bool isAddress(const std::string& name) {
  std::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

std::string alertName(unsigned alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  // Codes GnuTLS has no name for still yield text, e.g. 250 gives "alert 250".
  if (!name) return "alert " + std::to_string(alert);
  // "GNUTLS_A_BAD_CERTIFICATE" reads as the protocol's "bad_certificate".
  std::string_view n(name);
  // 9 is the length of "GNUTLS_A_"; a name without that prefix is only lowercased.
  if (n.rfind("GNUTLS_A_", 0) == 0) n.remove_prefix(9);
  std::string out(n);
  // The cast through unsigned char keeps tolower's argument in range for bytes above 127.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<TlsSession> TlsSession::create(const TlsOptions& options, void* connRef) {
  TlsSession s;
  int rv = gnutls_certificate_allocate_credentials(&s.credentials_);
  // Each early return destroys s, whose destructor frees whatever credentials and session were
  // allocated up to that point.
  if (rv < 0) return gnutlsError("credentials", rv);
  if (!options.insecure) {
    // The configured anchors replace the system store.
    if (options.trustPem.empty()) {
      rv = gnutls_certificate_set_x509_system_trust(s.credentials_);
      if (rv < 0) return gnutlsError("system trust store", rv);
    } else {
      gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(options.trustPem.data())),
                         static_cast<unsigned>(options.trustPem.size())};
      rv = gnutls_certificate_set_x509_trust_mem(s.credentials_, &pem, GNUTLS_X509_FMT_PEM);
      if (rv < 0) return gnutlsError("trusted certificates", rv);
      // The call returns how many certificates it loaded, so 0 means the text held none and
      // verification would have no anchors.
      if (rv == 0) return Error{"tls: trusted certificates: no certificate in the PEM text"};
    }
  }
  // QUIC carries no EndOfEarlyData message, so GnuTLS is told not to expect one.
  rv = gnutls_init(&s.session_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return gnutlsError("session", rv);
  rv = gnutls_priority_set_direct(s.session_, kPriority, nullptr);
  if (rv < 0) return gnutlsError("priorities", rv);
  rv = ngtcp2_crypto_gnutls_configure_client_session(s.session_);
  if (rv != 0) return Error{"tls: quic session setup failed"};
  // ngtcp2's crypto callbacks find the connection through this pointer, so connRef must stay valid
  // as long as the session is used.
  gnutls_session_set_ptr(s.session_, connRef);
  rv = gnutls_credentials_set(s.session_, GNUTLS_CRD_CERTIFICATE, s.credentials_);
  if (rv < 0) return gnutlsError("credentials", rv);

  std::vector<gnutls_datum_t> protos;
  for (const auto& p : options.alpn) {
    // An ALPN name takes 1 to 255 bytes on the wire, so empty or longer names are refused before
    // anything is offered.
    if (p.empty() || p.size() > 255) return Error{"tls: bad alpn \"" + p + "\""};
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                      static_cast<unsigned>(p.size())});
  }
  if (protos.empty()) return Error{"tls: no alpn to offer"};
  // With GNUTLS_ALPN_MANDATORY the handshake fails unless the server agrees on one of the offered
  // protocols.
  rv = gnutls_alpn_set_protocols(s.session_, protos.data(), static_cast<unsigned>(protos.size()),
                                 GNUTLS_ALPN_MANDATORY);
  if (rv < 0) return gnutlsError("alpn", rv);

  // An IP address gets no SNI, but it is still the name the certificate is checked against below.
  if (!options.serverName.empty() && !isAddress(options.serverName)) {
    rv = gnutls_server_name_set(s.session_, GNUTLS_NAME_DNS, options.serverName.data(),
                                options.serverName.size());
    if (rv < 0) return gnutlsError("server name " + options.serverName, rv);
  }
  if (!options.insecure) {
    if (options.serverName.empty()) return Error{"tls: no server name to verify the certificate against"};
    // The heap copy keeps c_str() at one address while s is moved into the Result and moved again
    // later.
    s.verifyName_ = std::make_unique<std::string>(options.serverName);
    gnutls_session_set_verify_cert(s.session_, s.verifyName_->c_str(), 0);
    s.verifying_ = true;
  }
  return s;
}

// Nulling the source's handles leaves its destructor nothing to free.
TlsSession::TlsSession(TlsSession&& other) noexcept
    : credentials_(std::exchange(other.credentials_, nullptr)),
      session_(std::exchange(other.session_, nullptr)),
      verifying_(other.verifying_),
      verifyName_(std::move(other.verifyName_)) {}

TlsSession::~TlsSession() {
  if (session_) gnutls_deinit(session_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

std::string TlsSession::failure(int tlsAlert) const {
  if (verifying_) {
    // A nonzero status means the certificate check failed; it is reported before any alert,
    // because that alert follows from the rejection.
    unsigned status = gnutls_session_get_verify_cert_status(session_);
    if (status != 0) {
      gnutls_datum_t text{};
      std::string why = "certificate rejected";
      // The printed text is allocated by GnuTLS and freed here; if printing fails the reason stays
      // the bare "certificate rejected".
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        why = "certificate rejected: " + std::string(reinterpret_cast<char*>(text.data), text.size);
        gnutls_free(text.data);
      }
      return why;
    }
  }
  if (tlsAlert != 0) return "tls alert " + alertName(static_cast<unsigned>(tlsAlert));
  return "tls failure";
}

std::string TlsSession::selectedAlpn() const {
  gnutls_datum_t proto{};
  // Nonzero when no protocol was negotiated; the datum points into the session, so it is copied
  // out.
  if (gnutls_alpn_get_selected_protocol(session_, &proto) != 0) return "";
  return std::string(reinterpret_cast<char*>(proto.data), proto.size);
}

}  // namespace corvane::engine::quic
