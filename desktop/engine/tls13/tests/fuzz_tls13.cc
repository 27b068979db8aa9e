// Everything a server sends before and after the handshake goes through the
// record layer and the handshake message parsers: no input may crash them or
// make them read out of bounds. The first byte picks the parser.
#include <cstdint>
#include <span>

#include "engine/tls13/messages.h"
#include "engine/tls13/record_layer.h"

using namespace corvane::engine::tls13;

namespace {

void records(std::span<const uint8_t> in, bool protectedRecords) {
  RecordLayer layer;
  if (protectedRecords) {
    Bytes secret(32, 3);
    if (!layer.setReadKeys(*findSuite(0x1301), secret)) return;
  }
  // In two reads, so records also span them.
  size_t half = in.size() / 2;
  for (auto part : {in.first(half), in.subspan(half)}) {
    auto space = layer.readSpace(part.size());
    std::copy(part.begin(), part.end(), space.begin());
    layer.received(part.size());
    uint8_t direct[600];
    for (int i = 0;; ++i) {
      auto r = i % 2 ? layer.next(direct) : layer.next();
      if (!r || !*r) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  std::vector<std::string> alps = {"h2"};
  Bytes sessionId(32, 0);
  switch (data[0] % 9) {
    case 0: records(in, false); break;
    case 1: records(in, true); break;
    case 2: (void)parseServerHello(in, sessionId); break;
    case 3: (void)parseEncryptedExtensions(in, alpn, alps); break;
    case 4: (void)parseCertificate(in); break;
    case 5:
      if (auto body = decompressCertificate(in)) (void)parseCertificate(*body);
      break;
    case 6: (void)parseCertificateVerify(in); break;
    case 7: (void)parseCertificateRequest(in); (void)parseKeyUpdate(in); break;
    case 8: {
      HandshakeAssembler a;
      if (a.add(in))
        while (a.next()) {
        }
      break;
    }
  }
  return 0;
}
