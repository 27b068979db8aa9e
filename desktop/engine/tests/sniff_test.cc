#include "engine/router/sniff.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tests/quic_initial_fixture.h"

namespace corvane::engine {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string& s) { return {s.begin(), s.end()}; }

void put(Bytes& b, size_t value, size_t width) {
  for (size_t i = width; i-- > 0;) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A ClientHello handshake message with an SNI extension when name is given.
Bytes clientHello(const std::string& name) {
  Bytes body{3, 3};
  body.insert(body.end(), 32, 7);               // random
  body.push_back(0);                            // session id
  put(body, 2, 2), put(body, 0x1301, 2);        // cipher suites
  body.push_back(1), body.push_back(0);         // compression
  Bytes ext;
  put(ext, 0x000b, 2), put(ext, 2, 2), put(ext, 0x0100, 2);  // ec_point_formats, unrelated
  if (!name.empty()) {
    put(ext, 0, 2), put(ext, name.size() + 5, 2), put(ext, name.size() + 3, 2);
    ext.push_back(0), put(ext, name.size(), 2);
    ext.insert(ext.end(), name.begin(), name.end());
  }
  put(body, ext.size(), 2);
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes msg{1};
  put(msg, body.size(), 3);
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The message in handshake records of at most `chunk` bytes each.
Bytes records(const Bytes& msg, size_t chunk) {
  Bytes out;
  for (size_t at = 0; at < msg.size(); at += chunk) {
    size_t n = std::min(chunk, msg.size() - at);
    out.push_back(22), out.push_back(3), out.push_back(1), put(out, n, 2);
    out.insert(out.end(), msg.begin() + at, msg.begin() + at + n);
  }
  return out;
}

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

using State = Sniffed::State;
using Sniffer = Sniffed (*)(std::span<const uint8_t>);

TEST(Sniff, ReadsServerNamesAndRefusesOtherProtocols) {
  Bytes hello = records(clientHello("Www.Example.COM"), 4096);
  Bytes split = records(clientHello("split.example.com"), 40);
  Bytes badExtension = records(clientHello("x.example"), 4096);
  badExtension[badExtension.size() - 14] = 0xff;  // an extension length past the end
  Bytes quic = fromHex(testing::kQuicInitialHex);
  Bytes tamperedQuic = quic;
  tamperedQuic[600] ^= 1;
  Bytes dnsQuery = fromHex("12340100000100000000000007" "6578616d706c6503636f6d00" "00010001");
  Bytes dnsAnswer = dnsQuery;
  dnsAnswer[2] |= 0x80;
  auto framed = [](const Bytes& m) {
    Bytes f{static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
    f.insert(f.end(), m.begin(), m.end());
    return f;
  };
  Bytes framedQuery = framed(dnsQuery), framedAnswer = framed(dnsAnswer);
  struct Case {
    std::string name;
    Sniffer sniffer;
    Bytes input;
    State state;
    std::string domain;
  };
  std::vector<Case> cases{
      {"tls whole", sniffTls, hello, State::matched, "www.example.com"},
      {"tls over several records", sniffTls, split, State::matched, "split.example.com"},
      {"tls without sni", sniffTls, records(clientHello(""), 4096), State::matched, ""},
      {"tls cut short", sniffTls, Bytes(hello.begin(), hello.begin() + 30), State::needMore, ""},
      {"tls one byte", sniffTls, Bytes{22}, State::needMore, ""},
      {"tls bad extension", sniffTls, badExtension, State::notThis, ""},
      {"tls gets http", sniffTls, text("GET / HTTP/1.1\r\n\r\n"), State::notThis, ""},
      {"http", sniffHttp, text("GET /x HTTP/1.1\r\nAccept: */*\r\nhOsT:  Example.org:8080 \r\n\r\n"),
       State::matched, "example.org"},
      {"http ipv6 host", sniffHttp, text("POST / HTTP/1.0\r\nHost: [2001:db8::1]:80\r\n\r\n"),
       State::matched, "2001:db8::1"},
      {"http head unfinished", sniffHttp, text("GET / HTTP/1.1\r\nHost: a"), State::needMore, ""},
      {"http method unfinished", sniffHttp, text("OPT"), State::needMore, ""},
      {"http gets ssh", sniffHttp, text("SSH-2.0-x\r\n"), State::notThis, ""},
      {"http gets tls", sniffHttp, hello, State::notThis, ""},
      {"quic initial", sniffQuic, quic, State::matched, "quic.example.com"},
      {"quic tampered", sniffQuic, tamperedQuic, State::notThis, ""},
      {"quic truncated", sniffQuic, Bytes(quic.begin(), quic.begin() + 600), State::notThis, ""},
      {"quic gets dns", sniffQuic, dnsQuery, State::notThis, ""},
      {"dns query", sniffDns, dnsQuery, State::matched, ""},
      {"dns answer", sniffDns, dnsAnswer, State::notThis, ""},
      {"dns question cut", sniffDns, Bytes(dnsQuery.begin(), dnsQuery.end() - 3), State::notThis, ""},
      {"dns over tcp", sniffDnsStream, framedQuery, State::matched, ""},
      {"dns over tcp cut", sniffDnsStream, Bytes(framedQuery.begin(), framedQuery.end() - 3),
       State::needMore, ""},
      {"dns over tcp length only", sniffDnsStream, Bytes(framedQuery.begin(), framedQuery.begin() + 2),
       State::needMore, ""},
      {"dns over tcp answer", sniffDnsStream, framed(dnsAnswer), State::notThis, ""},
      {"dns over tcp answer cut", sniffDnsStream, Bytes(framedAnswer.begin(), framedAnswer.end() - 3),
       State::notThis, ""},
      {"dns over tcp header cut", sniffDnsStream, Bytes(framedQuery.begin(), framedQuery.begin() + 9),
       State::notThis, ""},
      {"dns over tcp gets socks", sniffDnsStream, Bytes{5, 1, 0}, State::notThis, ""},
      {"dns over tcp gets tls", sniffDnsStream, hello, State::notThis, ""},
      {"dns over tcp gets http", sniffDnsStream, text("GET / HTTP/1.1\r\n\r\n"), State::notThis, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sniffed s = c.sniffer(c.input);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.domain, c.domain);
  }
}

TEST(Sniff, SurvivesEveryTruncation) {
  Bytes hello = records(clientHello("example.com"), 100);
  Bytes quic = fromHex(testing::kQuicInitialHex);
  for (size_t n = 0; n < hello.size(); ++n) {
    EXPECT_NE(sniffTls(std::span(hello).first(n)).state, State::matched) << n;
  }
  for (size_t n = 0; n < quic.size(); n += 7) {
    EXPECT_EQ(sniffQuic(std::span(quic).first(n)).state, State::notThis) << n;
  }
}

}  // namespace
}  // namespace corvane::engine
