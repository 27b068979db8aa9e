/*
 * Checks the protocol sniffers. Each one reads the opening bytes of a stream or datagram and
 * answers matched (with a lower-cased domain where the protocol carries one), needMore or notThis.
 * Small helpers build TLS ClientHello messages byte by byte, cut them into handshake records of a
 * chosen size and decode hex inputs, so each test controls exactly where lengths and names sit.
 * One table calls single sniffers directly, and another walks the router's ordered stream and
 * datagram lists over the fuzzer's seed files. A third feeds altered near misses, and the last
 * feeds every prefix of a TLS hello and sampled prefixes of a QUIC packet.
 */
#include "engine/router/sniff.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tests/quic_initial_fixture.h"

namespace corvane::engine {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters alone, with no terminating zero, so a sniffer sees exactly the bytes a
// peer would send.
Bytes text(const std::string& s) { return {s.begin(), s.end()}; }

// Appends value as width bytes, most significant first, and drops any bits above the width. The
// loop runs i from width-1 down to 0, so put(b, 0x1301, 2) appends 0x13 then 0x01, and put(b, 300,
// 3) appends 0x00, 0x01, 0x2c.
void put(Bytes& b, size_t value, size_t width) {
  for (size_t i = width; i-- > 0;) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A ClientHello handshake message with an SNI extension when name is given.
Bytes clientHello(const std::string& name) {
  // The body starts with the legacy version bytes 3,3, which TLS 1.3 hellos also carry.
  Bytes body{3, 3};
  // All 32 random bytes are 7; a sniffer has to step over them by their fixed length.
  body.insert(body.end(), 32, 7);               // random
  body.push_back(0);                            // session id
  // A 2-byte list length of 2, then the one suite 0x1301.
  put(body, 2, 2), put(body, 0x1301, 2);        // cipher suites
  // One compression method, the null method 0.
  body.push_back(1), body.push_back(0);         // compression
  Bytes ext;
  // Written before the SNI extension so a sniffer must step over an extension it does not read.
  put(ext, 0x000b, 2), put(ext, 2, 2), put(ext, 0x0100, 2);  // ec_point_formats, unrelated
  // An empty name leaves the SNI extension out, which gives the "tls without sni" case; that case
  // still matches, with no domain.
  if (!name.empty()) {
    // Extension type 0, then its length (name+5: a 2-byte list length, a type byte and a 2-byte
    // name length), then the list length (name+3). For "x.example", 9 bytes, these are 14 and 12,
    // and the whole extension is 18 bytes.
    put(ext, 0, 2), put(ext, name.size() + 5, 2), put(ext, name.size() + 3, 2);
    // Name type 0 (host_name) and the name's own 2-byte length.
    ext.push_back(0), put(ext, name.size(), 2);
    ext.insert(ext.end(), name.begin(), name.end());
  }
  // The extensions block is prefixed by its total length, so adding the SNI extension changes this
  // length and the message length after it.
  put(body, ext.size(), 2);
  body.insert(body.end(), ext.begin(), ext.end());
  // Handshake type 1 is ClientHello; the 3-byte length counts the body only, not these four header
  // bytes.
  Bytes msg{1};
  put(msg, body.size(), 3);
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The message in handshake records of at most `chunk` bytes each.
Bytes records(const Bytes& msg, size_t chunk) {
  Bytes out;
  // Cuts msg into slices of chunk bytes; the last slice holds the remainder, and an empty msg
  // gives no records.
  for (size_t at = 0; at < msg.size(); at += chunk) {
    size_t n = std::min(chunk, msg.size() - at);
    // Each record header is content type 22 (handshake), version 3,1 and the 2-byte slice length.
    // A chunk of 40 spreads a hello over several records, so the sniffer must join their payloads
    // before it can read the message.
    out.push_back(22), out.push_back(3), out.push_back(1), put(out, n, 2);
    out.insert(out.end(), msg.begin() + at, msg.begin() + at + n);
  }
  return out;
}

// Reads two hex digits per byte; a trailing odd digit is ignored, and std::stoi throws on a pair
// that is not hex.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

using State = Sniffed::State;
using Sniffer = Sniffed (*)(std::span<const uint8_t>);

// Table-driven: each sniffer under test gets inputs of its own protocol, cut-off versions of them
// and other protocols' bytes.
TEST(Sniff, ReadsServerNamesAndRefusesOtherProtocols) {
  // The mixed-case server name is expected back in lower case.
  Bytes hello = records(clientHello("Www.Example.COM"), 4096);
  Bytes split = records(clientHello("split.example.com"), 40);
  Bytes badExtension = records(clientHello("x.example"), 4096);
  // With the 9-byte name, the SNI extension is the last 18 bytes of the single record. That puts
  // 14 from the end at the high byte of its server name list length. 0xff there makes that length
  // 0xff0c where only 12 bytes follow.
  badExtension[badExtension.size() - 14] = 0xff;  // an extension length past the end
  Bytes quic = fromHex(testing::kQuicInitialHex);
  Bytes tamperedQuic = quic;
  // One flipped bit at offset 600 must turn the match into notThis rather than still yield a name.
  tamperedQuic[600] ^= 1;
  // A DNS query written as hex; the DNS cases expect a match but no domain.
  Bytes dnsQuery = fromHex("12340100000100000000000007" "6578616d706c6503636f6d00" "00010001");
  Bytes dnsAnswer = dnsQuery;
  // The high bit of the third byte is the QR flag of the DNS header. Setting it turns the query
  // into a response, which the DNS sniffers refuse.
  dnsAnswer[2] |= 0x80;
  // Prefixes a message with its 2-byte big-endian length, the framing DNS uses over TCP.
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
  // Cut input reads differently per transport. A truncated TLS hello, HTTP head, or DNS-over-TCP
  // query cut near its end gives needMore, while a truncated QUIC packet or DNS datagram gives
  // notThis. A framed DNS answer is refused even when cut, as is a framed query cut to 9 bytes.
  // The HTTP cases expect the Host header found whatever its name's case, with spaces, port and
  // IPv6 brackets removed and the name lower-cased.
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
  // SCOPED_TRACE adds the case name to any failure below it; state and domain are both compared
  // for every case, so a case that does not match must leave the domain empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sniffed s = c.sniffer(c.input);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.domain, c.domain);
  }
}

// Reads a corpus seed in binary mode from the ENGINE_SNIFF_CORPUS directory; a missing file yields
// no bytes.
Bytes seed(const std::string& name) {
  std::ifstream in(std::string(ENGINE_SNIFF_CORPUS) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The protocol the router's sniffers settle on, in their order, or "".
std::string firstMatch(const Bytes& input, bool datagram) {
  // Sniffers are tried in list order and the first match wins. needMore and notThis both fall
  // through to the next sniffer, so a seed counts as its protocol only if no earlier sniffer in
  // the list claims it.
  for (const NamedSniffer& s : datagram ? datagramSniffers() : streamSniffers()) {
    Sniffed got = s.sniff(input);
    if (got.state == State::matched) {
      // The protocol a sniffer reports must be the name it is listed under.
      EXPECT_EQ(got.protocol, s.protocol);
      return got.protocol;
    }
  }
  // No sniffer matched, as expected for the DNS answer seed.
  return "";
}

// The fuzzer's seeds are real first packets: each must be told apart from
// every other protocol the router tries before it.
TEST(Sniff, RecognisesEverySeedAsItsOwnProtocol) {
  struct Case {
    std::string file;
    bool datagram;
    std::string protocol;
  };
  // datagram selects which of the router's two lists is tried; the DNS answer seed expects ""
  // because no datagram sniffer may claim a response.
  const Case cases[] = {
      {"tls-client-hello", false, "tls"},         {"http-get", false, "http"},
      {"quic-initial", true, "quic"},             {"dns-query", true, "dns"},
      {"dns-answer", true, ""},                   {"bittorrent-handshake", false, "bittorrent"},
      {"bittorrent-dht", true, "bittorrent"},     {"bittorrent-utp-syn", true, "bittorrent"},
      {"bittorrent-tracker-connect", true, "bittorrent"},
      {"stun-binding-request", true, "stun"},     {"dtls-client-hello", true, "dtls"},
      {"ssh-banner", false, "ssh"},               {"rdp-connection-request", false, "rdp"},
      {"ntp-client", true, "ntp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes input = seed(c.file);
    // An empty seed means the file was not read; ASSERT ends the whole test there rather than
    // report a misleading protocol.
    ASSERT_FALSE(input.empty());
    EXPECT_EQ(firstMatch(input, c.datagram), c.protocol);
  }
}

// Near misses: packets of other protocols, or the right protocol in a shape
// that cannot open a conversation, must not be claimed.
TEST(Sniff, RefusesLookalikes) {
  Bytes wireguard{1, 0, 0, 0};  // handshake initiation: type 1 and three zero bytes
  // 148 bytes in all, the rest filled with 0x5a, so only the first four bytes and the length carry
  // meaning.
  wireguard.resize(148, 0x5a);
  Bytes stunBadLength = seed("stun-binding-request");
  // Bytes 2 and 3 of a STUN header are its message length; forcing the low byte to 12 makes it
  // disagree with the bytes that follow.
  stunBadLength[3] = 12;
  Bytes ntpServer = seed("ntp-client");
  // 0x24 keeps version 4 in the version bits; only the mode in the low three bits is changed to a
  // server's.
  ntpServer[0] = 0x24;  // mode 4: a server's answer
  Bytes dtlsLaterEpoch = seed("dtls-client-hello");
  // Bytes 3 and 4 of a DTLS record header are its epoch; a first ClientHello is sent in epoch 0,
  // so epoch 1 cannot open a conversation.
  dtlsLaterEpoch[4] = 1;
  Bytes utpData = seed("bittorrent-utp-syn");
  // The uTP type sits in the high four bits, so 0x01 is type 0 with version 1.
  utpData[0] = 0x01;  // ST_DATA: not the first packet of a connection
  Bytes rdp = seed("rdp-connection-request");
  Bytes rdpBadIndicator = rdp;
  // After the 4-byte TPKT header, byte 4 is the X.224 length indicator; 10 makes it disagree with
  // the rest of the connection request.
  rdpBadIndicator[4] = 10;
  Bytes handshake = seed("bittorrent-handshake");
  struct Case {
    std::string name;
    Sniffer sniffer;
    Bytes input;
    State state;
  };
  // "ntp short" is 40 bytes of 0x23 (version 4, client mode 3), shorter than the 48-byte NTP
  // header. "ssh prefix" and the cut RDP and BitTorrent inputs expect needMore because later
  // stream bytes could still complete them.
  const std::vector<Case> cases{
      {"wireguard is not utp", sniffBittorrentDatagram, wireguard, State::notThis},
      {"utp data", sniffBittorrentDatagram, utpData, State::notThis},
      {"stun length mismatch", sniffStun, stunBadLength, State::notThis},
      {"ntp server answer", sniffNtp, ntpServer, State::notThis},
      {"ntp short", sniffNtp, Bytes(40, 0x23), State::notThis},
      {"dtls epoch 1", sniffDtls, dtlsLaterEpoch, State::notThis},
      {"dtls gets tls", sniffDtls, records(clientHello("a.example"), 4096), State::notThis},
      {"ssh prefix", sniffSsh, text("SSH-2."), State::needMore},
      {"ssh version 1", sniffSsh, text("SSH-1.5-old\r\n"), State::notThis},
      {"rdp cut short", sniffRdp, Bytes(rdp.begin(), rdp.begin() + 4), State::needMore},
      {"rdp bad length indicator", sniffRdp, rdpBadIndicator, State::notThis},
      {"rdp gets tls", sniffRdp, records(clientHello("a.example"), 4096), State::notThis},
      {"bittorrent prefix", sniffBittorrent, Bytes(handshake.begin(), handshake.begin() + 9),
       State::needMore},
      {"bittorrent gets http", sniffBittorrent, text("GET / HTTP/1.1\r\n\r\n"), State::notThis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.sniffer(c.input).state, c.state);
  }
  // Every proper prefix of the RDP seed must stay short of a match, whether the sniffer asks for
  // more or refuses.
  for (size_t n = 0; n < rdp.size(); ++n) EXPECT_NE(sniffRdp(std::span(rdp).first(n)).state, State::matched);
}

TEST(Sniff, SurvivesEveryTruncation) {
  // Records of 100 bytes make several of the cut points fall inside or just after a record header.
  Bytes hello = records(clientHello("example.com"), 100);
  Bytes quic = fromHex(testing::kQuicInitialHex);
  // No prefix of the hello may match; needMore and notThis are both accepted, and << n names the
  // failing length.
  for (size_t n = 0; n < hello.size(); ++n) {
    EXPECT_NE(sniffTls(std::span(hello).first(n)).state, State::matched) << n;
  }
  // Every seventh prefix of the QUIC packet, starting from empty, must be refused outright rather
  // than answered with needMore.
  for (size_t n = 0; n < quic.size(); n += 7) {
    EXPECT_EQ(sniffQuic(std::span(quic).first(n)).state, State::notThis) << n;
  }
}

}  // namespace
}  // namespace corvane::engine
