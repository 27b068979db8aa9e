// Known answers from the simple 1-RTT trace of RFC 8448 (TLS_AES_128_GCM_SHA256).
#include <gtest/gtest.h>

#include "engine/tls13/key_schedule.h"
#include "engine/tls13/record_layer.h"
#include "engine/tls13/tests/hex.h"

namespace corvane::engine::tls13 {
namespace {

using test::hex;
using test::toHex;

// The hello messages as the transcript takes them; the transcript hash depends on their order, so
// the first test adds ClientHello before ServerHello.
const char* kClientHello =
    "010000c00303cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece7000006130113031302"
    "010000910000000b0009000006736572766572ff01000100000a00140012001d00170018001901000101010201"
    "03010400230000003300260024001d002099381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e52"
    "9aaf2c002b0003020304000d0020001e040305030603020308040805080604010501060102010402050206020202"
    "002d00020101001c00024001";
const char* kServerHello =
    "020000560303a6af06a4121860dc5e6e60249cd34c95930c8ac5cb1434dac155772ed3e2692800130100002e0033"
    "0024001d0020c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f002b00020304";
// The key exchange output that ks.handshake() takes as its input keying material, next to the
// transcript hash.
const char* kShared = "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d";
// The application traffic secrets are given rather than derived: the transcript built here stops
// at ServerHello, so ks.application() could not reproduce them, and they feed trafficKeys and the
// record layer directly.
const char* kClientApplicationSecret =
    "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5";
const char* kServerApplicationSecret =
    "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643";

// The KeySchedule must be given the shared secret and the transcript hash through ServerHello
// before any handshake secret can be read; application() comes after, so the master secret is
// derived from the handshake secret.
TEST(KeySchedule, HandshakeSecretsAndKeysMatchTheTrace) {
  // The suite lookup is dereferenced unchecked; the code is the AES-128-GCM/SHA-256 suite of the
  // trace, and its digest picks the hash used for every transcript hash below.
  const CipherSuite& suite = *findSuite(0x1301);
  Transcript t;
  t.add(hex(kClientHello));
  t.add(hex(kServerHello));
  KeySchedule ks(suite);
  ks.handshake(hex(kShared), t.hash(suite.md()));
  EXPECT_EQ(toHex(ks.handshakeSecret()), "1dc5e52bcb060486164940bdc47d66a9be4c19b60d299f366ce82b5904c87aca");
  EXPECT_EQ(toHex(ks.clientHandshake()), "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(toHex(ks.serverHandshake()), "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  // trafficKeys expands a traffic secret into the record key and IV; for this suite the expected
  // values are 16 and 12 bytes.
  TrafficKeys server = trafficKeys(suite, ks.serverHandshake());
  EXPECT_EQ(toHex(server.key), "3fce516009c21727d0f2e4e86ee403bc");
  EXPECT_EQ(toHex(server.iv), "5d313eb2671276ee13000b30");
  ks.application(t.hash(suite.md()));  // any transcript: the master secret does not depend on it
  EXPECT_EQ(toHex(ks.masterSecret()), "18db1a5f662e4b5596f1c8aa5c2255d93cab033c884b66108ec42da368962069");
  // Only the IVs are checked for the application secrets; the keys come from the same expansion as
  // the handshake keys above.
  EXPECT_EQ(toHex(trafficKeys(suite, hex(kServerApplicationSecret)).iv), "cfee100aacdf08fe741316e7");
  EXPECT_EQ(toHex(trafficKeys(suite, hex(kClientApplicationSecret)).iv), "5bae4c9ff02b624070aa21fb");
}

// After a HelloRetryRequest the transcript holds, instead of the first ClientHello, a short
// synthetic header followed by that hello's hash; the expected bytes are built the same way.
TEST(KeySchedule, HelloRetryReplacesTheFirstHelloByItsHash) {
  Transcript t;
  t.add(hex("0100000401020304"));
  t.replaceWithMessageHash(EVP_sha256());
  auto expected = hex("fe000020");
  auto h = hashOf(EVP_sha256(), hex("0100000401020304"));
  expected.insert(expected.end(), h.begin(), h.end());
  EXPECT_EQ(t.data(), expected);
}

// Fifty bytes counting up from 0, the application data of the trace, used both to seal and to
// check what is opened.
std::vector<uint8_t> payload50() {
  std::vector<uint8_t> p(50);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

// write() appends each sealed record to out, so the expected string is two records back to back;
// the second is sealed with the next sequence number under the same key.
TEST(RecordLayer, SealsTheClientRecordsOfTheTrace) {
  RecordLayer records;
  ASSERT_TRUE(records.setWriteKeys(*findSuite(0x1301), hex(kClientApplicationSecret)));
  Bytes out;
  ASSERT_TRUE(records.write(kApplicationData, payload50(), out));
  ASSERT_TRUE(records.write(kAlert, hex("0100"), out));
  EXPECT_EQ(toHex(out),
            "1703030043a23f7054b62c94d0affafe8228ba55cbefacea42f914aa66bcab3f2b9819a8a5b46b395bd54a9a2044"
            "1e2b62974e1f5a6292a2977014bd1e3deae63aeebb21694915e4"
            "1703030013c9872760655666b74d7ff1153efd6db6d0b0e3");
}

// The server's flight after the handshake: NewSessionTicket, data, close_notify.
TEST(RecordLayer, OpensTheServerRecordsOfTheTraceInOneRead) {
  auto wire = hex(
      "17030300de3a6b8f90414a97d6959c3487680de5134a2b240e6cffac116e95d41d6af8f6b580dcf3d11d63c758db28"
      "9a015940252f55713e061dc13e078891a38efbcf5753ad8ef170ad3c7353d16d9da773b9ca7f2b9fa1b6c0d4a3d03f"
      "75e09c30ba1e62972ac46f75f7b981be63439b2999ce130646151398 91d5e4c5b406f16e3fc181a77ca4758400"
      "25db2f0a77f81b5ab05b94c01346755f69232c86519d86cbeeac87aac347d143f9605d64f650db4d023e70e952ca49"
      "fe5137121c74bc2697687e248746d6df353005f3bce18696129c8153556b3b6c6779b37bf15985684f"
      "17030300432e937e11ef4ac740e538ad36005fc4a46932fc3225d05f82aa1b36e30efaf97d90e6dffc602dcb501a59"
      "a8fcc49c4bf2e5f0a21c0047c2abf332540dd032e167c2955d"
      "1703030013b58fd67166ebf599d24720cfbe7efa7a8864a9");
  RecordLayer records;
  ASSERT_TRUE(records.setReadKeys(*findSuite(0x1301), hex(kServerApplicationSecret)));
  // In two pieces, the first ending inside a record header.
  for (size_t cut : {size_t{3}, wire.size()}) {
    // have counts bytes already delivered: on the first pass it is 0 and 3 bytes go in; on the
    // second it is 3 and the remaining wire.size() - 3 bytes go in.
    size_t have = cut == 3 ? 0 : 3;
    auto space = records.readSpace(cut - have);
    std::copy(wire.begin() + static_cast<ptrdiff_t>(have), wire.begin() + static_cast<ptrdiff_t>(cut), space.begin());
    records.received(cut - have);
  }
  // next() returns a Result holding an optional record: an error fails the Result, and an empty
  // optional means no whole record is buffered yet.
  auto ticket = records.next();
  ASSERT_TRUE(ticket && *ticket);
  EXPECT_EQ((*ticket)->type, kHandshake);
  EXPECT_EQ((*ticket)->data[0], 4);
  // With a caller buffer, next() opens application data straight into it; the pointer check below
  // shows the plaintext was not copied out of an internal buffer.
  std::vector<uint8_t> direct(100);
  auto data = records.next(direct);
  ASSERT_TRUE(data && *data);
  EXPECT_EQ((*data)->type, kApplicationData);
  EXPECT_EQ((*data)->data.data(), direct.data());
  EXPECT_EQ(std::vector<uint8_t>((*data)->data.begin(), (*data)->data.end()), payload50());
  auto alert = records.next();
  ASSERT_TRUE(alert && *alert);
  EXPECT_EQ((*alert)->type, kAlert);
  EXPECT_EQ(toHex(std::vector<uint8_t>((*alert)->data.begin(), (*alert)->data.end())), "0100");
  // Once all three records are consumed, next() succeeds with no record rather than failing.
  auto none = records.next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Hands the whole wire to the record layer in one delivery: readSpace reserves room, the copy
// fills it and received() commits the bytes.
void feed(RecordLayer& records, const std::vector<uint8_t>& wire) {
  auto space = records.readSpace(wire.size());
  std::copy(wire.begin(), wire.end(), space.begin());
  records.received(wire.size());
}

// The secret is one byte repeated, sized to each suite's digest; 40000 bytes need three records at
// 16384 bytes of plaintext each, so the reader expects exactly three before the key changes.
TEST(RecordLayer, RoundTripsEverySuiteWithPaddingAndKeyUpdate) {
  for (uint16_t code : {0x1301, 0x1302, 0x1303}) {
    const CipherSuite& suite = *findSuite(code);
    Bytes secret(EVP_MD_get_size(suite.md()), 7);
    RecordLayer writer, reader;
    ASSERT_TRUE(writer.setWriteKeys(suite, secret));
    ASSERT_TRUE(reader.setReadKeys(suite, secret));
    Bytes wire;
    std::vector<uint8_t> big(40000, 0x5a);
    ASSERT_TRUE(writer.write(kApplicationData, big, wire));
    // The writer switches keys with no KeyUpdate message on the wire, so the reader must switch by
    // hand before it can open the fourth record.
    ASSERT_TRUE(writer.updateWriteKey());
    ASSERT_TRUE(writer.write(kApplicationData, hex("0102"), wire));
    feed(reader, wire);
    size_t total = 0;
    for (int i = 0; i < 3; ++i) {
      auto r = reader.next();
      ASSERT_TRUE(r && *r) << suite.name;
      total += (*r)->data.size();
    }
    EXPECT_EQ(total, big.size());
    ASSERT_TRUE(reader.updateReadKey());
    auto last = reader.next();
    ASSERT_TRUE(last && *last) << suite.name;
    EXPECT_EQ((*last)->data.size(), 2u);
  }
}

// Every case starts a fresh RecordLayer; with keys set, the reader expects protected records. Each
// failure is matched by a substring of its error text.
TEST(RecordLayer, RejectsHostileRecords) {
  const CipherSuite& suite = *findSuite(0x1301);
  Bytes secret(32, 1);
  Bytes sealed;
  {
    RecordLayer w;
    ASSERT_TRUE(w.setWriteKeys(suite, secret));
    ASSERT_TRUE(w.write(kApplicationData, hex("aabb"), sealed));
  }
  // Flipping the last byte changes the authentication tag, so opening must fail.
  Bytes flipped = sealed;
  flipped.back() ^= 1;
  // A record of only padding: inner plaintext of zeros, sealed by hand.
  Bytes onlyZeros;
  ASSERT_TRUE(RecordCipher::create(suite, secret, true).value()->seal(0, {}, onlyZeros));
  struct Case {
    const char* name;
    Bytes wire;
    bool keys;
    const char* error;
  } cases[] = {
      {"bad tag", flipped, true, "bad_record_mac"},
      {"too long", hex("170303 4101"), true, "record_overflow"},
      {"plaintext too long", hex("160303 4001"), false, "record_overflow"},
      {"not tls", hex("160203 0001 00"), false, "not a TLS record"},
      {"unknown type", hex("180303 0001 00"), false, "unknown type"},
      {"short protected", hex("170303 0003 010203"), true, "too short"},
      {"no content type", onlyZeros, true, "content type"},
      {"plain handshake after keys", hex("160303 0001 00"), true, "after keys changed"},
      {"empty handshake", hex("160303 0000"), false, "empty record"},
  };
  // A case passes only if next() fails rather than returning no record, and the error names the
  // expected cause.
  for (auto& c : cases) {
    RecordLayer r;
    if (c.keys) {
      ASSERT_TRUE(r.setReadKeys(suite, secret));
    }
    feed(r, c.wire);
    auto got = r.next();
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().text.find(c.error), std::string::npos) << c.name << ": " << got.error().text;
  }
}

}  // namespace
}  // namespace corvane::engine::tls13
