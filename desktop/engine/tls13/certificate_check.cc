/*
 * Checks a TLS 1.3 server's certificate chain and its CertificateVerify signature with OpenSSL
 * directly, without an SSL object. verifyChain gets a certificate store from a process-wide cache
 * in storeFor, parses the DER chain, and verifies it for server use against the name, taken as an
 * IP address when it parses as one and as a host name otherwise. verifyServerSignature checks that
 * the scheme was offered and fits the leaf's key, then verifies the signature over the TLS 1.3
 * signed content built from the transcript hash. Each error text ends with the alert the caller
 * should send.
 */
#include "engine/tls13/certificate_check.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <asio/ip/address.hpp>

#include "engine/tls13/messages.h"

namespace corvane::engine::tls13 {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using StorePtr = std::shared_ptr<X509_STORE>;

// Rejects DER with bytes left after the certificate, so each chain entry must hold exactly one
// certificate; on failure the pointer holds null.
X509Ptr parseDer(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x && p != der.data() + der.size()) {
    X509_free(x);
    x = nullptr;
  }
  return X509Ptr(x, X509_free);
}

// Subjects longer than the 256-byte buffer come back cut short.
std::string subjectOf(X509* x) {
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
  return buf;
}

// What the system store would load now: its file (by name and change time)
// and directory, as the environment may point them elsewhere.
std::string systemStoreKey() {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  if (!file) file = X509_get_default_cert_file();
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  if (!dir) dir = X509_get_default_cert_dir();
  // The stat result goes unchecked: a missing file leaves the change time and size at zero in the
  // key.
  struct stat st {};
  ::stat(file, &st);
  return std::string(file) + "\n" + dir + "\n" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + "\n" + std::to_string(st.st_size) + "\n";
}

// Stores by what they hold: loading the system store costs milliseconds, so
// it is done again only when the system store or the anchors change. Anchors
// of the document replace the system store.
Result<StorePtr> storeFor(const std::string& trustPem) {
  static std::mutex mutex;
  static std::map<std::string, StorePtr> stores;
  // The "document" prefix keeps a document's anchors apart from the system store's file and
  // directory key.
  std::string key = trustPem.empty() ? systemStoreKey() : "document\n" + trustPem;
  // The lock is held through the load, so concurrent callers with the same key load it once.
  std::lock_guard lock(mutex);
  if (auto it = stores.find(key); it != stores.end()) return it->second;
  StorePtr store(X509_STORE_new(), X509_STORE_free);
  if (!store) return Error{"tls: cannot set up a certificate store"};
  if (trustPem.empty() && X509_STORE_set_default_paths(store.get()) != 1)
    return Error{"tls: cannot load the system certificate store"};
  if (!trustPem.empty()) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(trustPem.data(), static_cast<int>(trustPem.size())),
                                                  BIO_free);
    int added = 0;
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store.get(), x);
      X509_free(x);
      ++added;
    }
    ERR_clear_error();
    // Failures return before emplace, so nothing is cached and the next call tries again.
    if (added == 0) return Error{"tls: the trusted certificate text holds no PEM certificate"};
  }
  // A handful of distinct anchor sets per process; never grows without end.
  if (stores.size() >= 16) stores.clear();
  stores.emplace(std::move(key), store);
  return store;
}

bool isIpLiteral(const std::string& name) {
  std::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

// ECDSA schemes 0x0403, 0x0503 and 0x0603 and RSA-PSS schemes 0x0804 to 0x0806 map to SHA-256,
// SHA-384 and SHA-512; any other scheme gets null, which the caller rejects unless it is Ed25519.
const EVP_MD* digestFor(uint16_t scheme) {
  switch (scheme) {
    case 0x0403:
    case 0x0804: return EVP_sha256();
    case 0x0503:
    case 0x0805: return EVP_sha384();
    case 0x0603:
    case 0x0806: return EVP_sha512();
    default: return nullptr;
  }
}

}  // namespace

Status verifyChain(const std::vector<Bytes>& chain, const std::string& name, const std::string& trustPem) {
  auto store = storeFor(trustPem);
  if (!store) return store.error();
  // The chain must hold at least the leaf: front() on an empty vector is undefined.
  X509Ptr leaf = parseDer(chain.front());
  if (!leaf) return Error{"tls: server certificate is not valid DER (alert bad_certificate)"};
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> rest(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  for (size_t i = 1; i < chain.size(); ++i) {
    X509Ptr x = parseDer(chain[i]);
    if (!x) return Error{"tls: certificate " + std::to_string(i) + " of the server's chain is not valid DER (alert bad_certificate)"};
    // The stack takes ownership here; its deleter frees every certificate pushed.
    sk_X509_push(rest.get(), x.release());
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store->get(), leaf.get(), rest.get()) != 1)
    return Error{"tls: cannot set up the certificate check"};
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (isIpLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    // A wildcard matches only a whole left-most label.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  int ok = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (ok == 1) return {};
  int err = X509_STORE_CTX_get_error(ctx.get());
  // The certificate where verification stopped names the error; the leaf stands in when there is
  // none.
  X509* at = X509_STORE_CTX_get_current_cert(ctx.get());
  return Error{"tls: certificate " + subjectOf(at ? at : leaf.get()) + " for \"" + name +
               "\" rejected: " + X509_verify_cert_error_string(err) + " (alert bad_certificate)"};
}

Status verifyServerSignature(std::span<const uint8_t> leafDer, uint16_t scheme, std::span<const uint8_t> signature,
                             std::span<const uint8_t> transcriptHash, const std::vector<uint16_t>& offered,
                             bool allowEd25519) {
  bool ed25519 = scheme == 0x0807;
  // Ed25519 (0x0807) may pass without being offered when allowEd25519 is set; every other scheme
  // must be in offered.
  bool allowed = (ed25519 && allowEd25519) || std::find(offered.begin(), offered.end(), scheme) != offered.end();
  const EVP_MD* md = digestFor(scheme);
  // PKCS#1 v1.5 signs only certificates in TLS 1.3, never the handshake.
  if (!allowed || (!ed25519 && !md) || (scheme & 0xff) == 0x01)
    return Error{"tls: server signed with scheme " + hex16(scheme) + " that was not offered (alert illegal_parameter)"};
  X509Ptr leaf = parseDer(leafDer);
  if (!leaf) return Error{"tls: server certificate is not valid DER (alert bad_certificate)"};
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  if (!key) return Error{"tls: server certificate has no usable public key (alert bad_certificate)"};
  // Only the rsae PSS schemes are accepted, so the key must be plain RSA.
  bool rsaPss = scheme >= 0x0804 && scheme <= 0x0806;
  bool keyFits = false;
  if (ed25519) {
    keyFits = EVP_PKEY_is_a(key, "ED25519");
  } else if (rsaPss) {
    keyFits = EVP_PKEY_is_a(key, "RSA");
  } else {
    char group[32] = {};
    size_t len = 0;
    // The curve must match the scheme: 0x0403 needs prime256v1, 0x0503 secp384r1, and 0x0603, the
    // only ECDSA scheme left, secp521r1.
    keyFits = EVP_PKEY_is_a(key, "EC") && EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1 &&
              std::string(group) == (scheme == 0x0403 ? "prime256v1" : scheme == 0x0503 ? "secp384r1" : "secp521r1");
  }
  if (!keyFits)
    return Error{"tls: server signed with scheme " + hex16(scheme) + " that does not fit its certificate's key (alert illegal_parameter)"};

  // The content is 64 spaces, the label, a zero byte and the hash: with a SHA-256 transcript, 64 +
  // 33 + 1 + 32 = 130 bytes.
  Bytes content(64, 0x20);
  const std::string_view label = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), label.begin(), label.end());
  content.push_back(0);
  content.insert(content.end(), transcriptHash.begin(), transcriptHash.end());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 takes no separate digest, so it is passed null.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, ed25519 ? nullptr : md, nullptr, key) == 1;
  if (ok && rsaPss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  // The one-shot EVP_DigestVerify call is the one form Ed25519 supports, and it serves the other
  // schemes too.
  ok = ok && EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), content.data(), content.size()) == 1;
  // Clears what a failed check left, so later OpenSSL calls on this thread read no stale error.
  ERR_clear_error();
  if (!ok) return Error{"tls: server's CertificateVerify signature (" + hex16(scheme) + ") does not verify (alert decrypt_error)"};
  return {};
}

}  // namespace corvane::engine::tls13
