// CertificateVerify: the scheme must be offered and fit the key (Ed25519 only
// with the hook), and the signature must cover the transcript.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "engine/tls13/certificate_check.h"

namespace corvane::engine::tls13 {
namespace {

// The key is owned by the test, not by this struct; the test frees both keys by hand at its end.
struct SignedLeaf {
  Bytes der;
  EVP_PKEY* key = nullptr;
};

// A self-signed certificate for key, in DER.
SignedLeaf leafFor(EVP_PKEY* key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  // Ed25519 signs the message itself with no separate digest, so OpenSSL must be given a null
  // digest there; other key types sign over SHA-256.
  X509_sign(x, key, EVP_PKEY_is_a(key, "ED25519") ? nullptr : EVP_sha256());
  unsigned char* out = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself and returns its length; the
  // bytes are copied out before the buffer is freed.
  int len = i2d_X509(x, &out);
  SignedLeaf leaf{Bytes(out, out + len), key};
  OPENSSL_free(out);
  X509_free(x);
  return leaf;
}

Bytes sign(EVP_PKEY* key, const EVP_MD* md, const Bytes& transcriptHash) {
  // The explicit '\0' is appended as a char, so the zero byte after the context string really
  // lands in the signed content. A literal's own terminator would not be copied.
  std::string text = std::string(64, ' ') + "TLS 1.3, server CertificateVerify" + '\0';
  Bytes content(text.begin(), text.end());
  content.insert(content.end(), transcriptHash.begin(), transcriptHash.end());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
  // The first call, with no output buffer, only reports the largest signature size. The resize
  // after the second call trims to the actual length, which for ECDSA's DER encoding can be
  // shorter.
  EVP_DigestSign(ctx, nullptr, &len, content.data(), content.size());
  Bytes sig(len);
  EVP_DigestSign(ctx, sig.data(), &len, content.data(), content.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

TEST(CertificateVerify, SchemeKeyAndSignatureMustAgree) {
  // 0x0807 is absent from this offered list, so the Ed25519 case can pass only through the hook
  // flag.
  const std::vector<uint16_t> chrome = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  Bytes hash(32, 0xab);
  SignedLeaf ed = leafFor(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  SignedLeaf ec = leafFor(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Bytes edSig = sign(ed.key, nullptr, hash);
  Bytes ecSig = sign(ec.key, EVP_sha256(), hash);
  // It differs from hash in every byte, so a signature made over hash cannot verify against it.
  Bytes otherHash(32, 0xac);
  // Cases hold references to the locals above, so they must not outlive this scope.
  struct Case {
    const char* name;
    const SignedLeaf& leaf;
    uint16_t scheme;
    const Bytes& signature;
    const Bytes& hash;
    bool hook;
    const char* error;  // null: accepted
  } cases[] = {
      {"ed25519 with the hook", ed, 0x0807, edSig, hash, true, nullptr},
      {"ed25519 without it", ed, 0x0807, edSig, hash, false, "not offered"},
      {"ecdsa p-256", ec, 0x0403, ecSig, hash, false, nullptr},
      {"other transcript", ec, 0x0403, ecSig, otherHash, false, "does not verify"},
      {"scheme of another curve", ec, 0x0503, ecSig, hash, false, "does not fit"},
      {"pkcs1 never signs a handshake", ec, 0x0401, ecSig, hash, false, "not offered"},
      {"rsa-pss on an ec key", ec, 0x0804, ecSig, hash, false, "does not fit"},
  };
  for (const auto& c : cases) {
    auto s = verifyServerSignature(c.leaf.der, c.scheme, c.signature, c.hash, chrome, c.hook);
    if (!c.error) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is read
      // only from a failed result.
      EXPECT_TRUE(s) << c.name << ": " << s.error().text;
    } else {
      ASSERT_FALSE(s) << c.name;
      // The expected text is matched as a substring, so the real error may carry more detail
      // around it.
      EXPECT_NE(s.error().text.find(c.error), std::string::npos) << c.name << ": " << s.error().text;
    }
  }
  EVP_PKEY_free(ed.key);
  EVP_PKEY_free(ec.key);
}

}  // namespace
}  // namespace corvane::engine::tls13
