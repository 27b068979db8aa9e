// The sniffers and the DNS message reader take bytes straight from the TUN
// device, and the answer reader from the document's DNS servers: none of them
// may crash or read out of bounds on any input.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/dns/dns_message.h"
#include "engine/router/sniff.h"

using namespace corvane::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  for (const NamedSniffer& s : streamSniffers()) s.sniff(in);
  for (const NamedSniffer& s : datagramSniffers()) s.sniff(in);
  std::string name;
  clientHelloServerName(in, name);
  if (auto q = dns::parseQuery(in)) {
    dns::Bytes r = dns::emptyResponse(in, *q, dns::kRcodeRefused);
    if (!dns::parseQuery(r) && dns::rcodeOf(r) != dns::kRcodeRefused) __builtin_trap();
  }
  const uint8_t subnet[4] = {198, 51, 100, 0};
  (void)dns::withClientSubnet(in, subnet, 24);
  for (uint16_t type : {uint16_t{1}, uint16_t{28}}) (void)dns::answerData(in, type);
  dns::Bytes copy(in.begin(), in.end());
  dns::minimumTtl(copy);
  dns::rewriteTtls(copy, 30);
  dns::setTtls(copy, 7);
  return 0;
}
