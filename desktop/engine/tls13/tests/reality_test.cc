// REALITY's derivations against worked examples computed independently, and
// the certificate check against certificates built here: the genuine proof,
// an Ed25519 certificate without it, and an ordinary ECDSA one (the decoy).
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "engine/tls13/reality.h"

namespace corvane::engine::tls13 {
namespace {

std::vector<uint8_t> unhex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

template <size_t N>
std::array<uint8_t, N> fixed(std::string_view s) {
  auto v = unhex(s);
  std::array<uint8_t, N> a{};
  EXPECT_EQ(v.size(), N) << s;
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  char buf[3];
  for (uint8_t c : b) {
    snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

// RFC 7748's Alice as client, Bob as server; the random counts 00..1f.
const auto kClientPrivate =
    fixed<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const auto kServerPublic =
    fixed<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const auto kAuthKey = fixed<32>("68e5a4d6fbfc0f93477d737fbdd45bd5f81578fbd172327b6db8e963e2ba4a3c");
std::array<uint8_t, 32> counting() {
  std::array<uint8_t, 32> r{};
  for (size_t i = 0; i < r.size(); i++) r[i] = static_cast<uint8_t>(i);
  return r;
}
const RealityIds kIds{{26, 7, 28}, 1767225600, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};

TEST(Reality, AuthKey) {
  auto random = counting();
  auto key = realityAuthKey(kClientPrivate, kServerPublic, random);
  ASSERT_TRUE(key.ok()) << key.error().text;
  EXPECT_EQ(hex(*key), hex(kAuthKey));
  // A low-order point gives an all-zero secret, which OpenSSL refuses.
  std::array<uint8_t, 32> zero{};
  EXPECT_FALSE(realityAuthKey(kClientPrivate, zero, random).ok());
}

TEST(Reality, SessionIdSeal) {
  auto random = counting();
  auto plain = realitySessionPlain(kIds);
  EXPECT_EQ(hex(plain), "1a071c006955b9000123456789abcdef");
  std::array<uint8_t, 16> synthetic{};
  auto sealed = realitySealBytes(kAuthKey, random, plain, synthetic);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(hex(*sealed), "1619ddd164dcba21361002d9a21507bf1471530f938fb166c50db0129ec88a05");

  // In a hello the whole message, with the id still zero, is the additional data.
  auto hello = unhex(
      "0100004f0303000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"
      "0000000000000000000000000000000000000000000000000000000000000000"
      "00021301010000040000000a");
  auto sealedHello = hello;
  ASSERT_TRUE(realitySeal(sealedHello, 39, random, kAuthKey, kIds).ok());
  EXPECT_EQ(hex(std::span(sealedHello).subspan(39, 32)),
            "1619ddd164dcba21361002d9a21507bf378760019ceaaddd5e2636aaa32132d4");
  EXPECT_TRUE(std::equal(hello.begin(), hello.begin() + 39, sealedHello.begin()));
  EXPECT_TRUE(std::equal(hello.begin() + 71, hello.end(), sealedHello.begin() + 71));

  // Refused: an id already written, and an offset the message cannot hold.
  EXPECT_FALSE(realitySeal(sealedHello, 39, random, kAuthKey, kIds).ok());
  EXPECT_FALSE(realitySeal(hello, hello.size() - 31, random, kAuthKey, kIds).ok());
  EXPECT_FALSE(realitySeal(hello, hello.size() + 1, random, kAuthKey, kIds).ok());
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

// A self-signed certificate for key, DER.
std::vector<uint8_t> selfSigned(EVP_PKEY* key, const EVP_MD* md) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_sign(cert.get(), key, md);
  int len = i2d_X509(cert.get(), nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

TEST(Reality, CertificateProof) {
  // RFC 8032 test 1.
  auto seed = fixed<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pub = fixed<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto proof = realityCertificateProof(kAuthKey, pub);
  EXPECT_EQ(hex(proof),
            "b393ce0d664a88657f0d1b8bef84cb8281b3f980e66c4d3bdb40aaf948bc0b67"
            "668fb1cff4e8517a58478e0430ac6253bd6f43b58706b8fca5e5fe1a4edc2259");

  std::unique_ptr<EVP_PKEY, PkeyFree> ed(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  ASSERT_TRUE(ed);
  // An Ed25519 certificate ends with its 64-byte signature; a genuine server
  // puts the proof there.
  auto genuine = selfSigned(ed.get(), nullptr);
  std::copy(proof.begin(), proof.end(), genuine.end() - 64);
  EXPECT_TRUE(realityCheckCertificate(genuine, kAuthKey).ok());

  auto otherKey = kAuthKey;
  otherKey[0] ^= 1;
  auto wrong = realityCheckCertificate(genuine, otherKey);
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().text.find("not a REALITY server"), std::string::npos);

  auto plainSigned = selfSigned(ed.get(), nullptr);
  EXPECT_FALSE(realityCheckCertificate(plainSigned, kAuthKey).ok());

  std::unique_ptr<EVP_PKEY, PkeyFree> ec(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ec);
  auto decoy = realityCheckCertificate(selfSigned(ec.get(), EVP_sha256()), kAuthKey);
  ASSERT_FALSE(decoy.ok());
  EXPECT_NE(decoy.error().text.find("decoy"), std::string::npos) << decoy.error().text;

  for (size_t cut : {size_t{0}, size_t{1}, genuine.size() / 2, genuine.size() - 1}) {
    std::vector<uint8_t> truncated(genuine.begin(), genuine.begin() + static_cast<ptrdiff_t>(cut));
    EXPECT_FALSE(realityCheckCertificate(truncated, kAuthKey).ok()) << cut;
  }
}

// The hooks of one connection share the key: the certificate check accepts
// only the proof made with the key the seal used.
TEST(Reality, HooksShareTheKey) {
  auto random = counting();
  auto hello = unhex(
      "0100004f0303000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"
      "0000000000000000000000000000000000000000000000000000000000000000"
      "00021301010000040000000a");
  RealityOptions options{kServerPublic, {0x01, 0x23}};
  Hooks hooks = realityHooks(options);
  auto seed = fixed<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::unique_ptr<EVP_PKEY, PkeyFree> ed(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  auto cert = selfSigned(ed.get(), nullptr);
  auto proof = realityCertificateProof(
      kAuthKey, fixed<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  std::copy(proof.begin(), proof.end(), cert.end() - 64);
  EXPECT_FALSE(hooks.checkCertificate(cert).ok());  // nothing sealed yet

  HelloContext context{hello, 39, random, kClientPrivate};
  ASSERT_TRUE(hooks.sealHello(context).ok());
  EXPECT_TRUE(hooks.checkCertificate(cert).ok());
  // The session id opens under the key with the zeroed hello as additional
  // data and carries the short id, zero-padded.
  auto zeroed = hello;
  std::fill(zeroed.begin() + 39, zeroed.begin() + 71, 0);
  auto plain = realitySessionPlain(RealityIds{{26, 7, 28}, 0, {0x01, 0x23}});
  auto again = realitySealBytes(kAuthKey, random, plain, zeroed);
  ASSERT_TRUE(again.ok());
  // Same key, nonce and additional data: the ciphertext differs only where the time is.
  for (size_t i : {0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15})
    EXPECT_EQ(hello[39 + i], (*again)[i]) << i;
}

}  // namespace
}  // namespace corvane::engine::tls13
