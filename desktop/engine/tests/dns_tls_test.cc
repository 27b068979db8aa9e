/*
 * Exercises DNS over TLS and DNS over HTTPS end to end. Each case writes one server object, with
 * the placeholder PORT, into a JSON document and starts a local SecureDnsServer signed by a test
 * CA. It then sends a single A query through a DnsClient built from that document. Answers are
 * checked by id, rcode and last byte, and the server's recorded requests show what went over the
 * wire. Failed TLS or HTTP exchanges must still come back as a server-failure DNS message. The
 * HTTP response reader is also driven directly with canned streams served in small reads.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/dns/dns_client.h"
#include "engine/dns/dns_message.h"
#include "engine/engine.h"
#include "engine/tests/dns_query.h"
#include "engine/tests/dns_servers.h"
#include "engine/tests/vless_fixture.h"

namespace corvane::engine::dns {
namespace {

using corvane::testing::SecureDnsServer;
using corvane::testing::Speaks;
using corvane::testing::TestCa;


// The response of a client with the one server object given, to a query for name.
Result<Bytes> askThrough(const std::string& server, const std::string& name) {
  // Wraps the server object in a minimal document that also has one direct outbound, and builds
  // the client from the parsed dns section only.
  auto options = parseOptions(R"({"dns":{"servers":[)" + server + R"(]},
                                  "outbounds":[{"type":"direct","tag":"direct"}]})");
  if (!options) return options.error();
  // A fresh io_context per call keeps each query on this thread: io.run() returns once the spawned
  // answer coroutine has no more work, and f.get() then yields its Result or rethrows what it
  // threw.
  asio::io_context io;
  DnsClientEnv env;
  env.executor = io.get_executor();
  auto client = DnsClient::create((*options)->dns, env);
  if (!client) return client.error();
  Bytes q = corvane::testing::dnsQuery(0x5151, name, kTypeA);  // outlives the coroutine, which holds a view of it
  auto f = asio::co_spawn(io, (*client)->answer(q, ConnectionInfo{}),
                          asio::use_future);
  io.run();
  return f.get();
}

// Replaces the first PORT with the number, so "server_port":PORT becomes, for example,
// "server_port":40123; a text without PORT would make replace throw std::out_of_range.
std::string withPort(std::string server, uint16_t port) {
  auto at = server.find("PORT");
  return server.replace(at, 4, std::to_string(port));
}

TEST(DnsOverTls, AnswersThroughTheClient) {
  TestCa ca;  // trusted through SSL_CERT_FILE for this process
  struct Case {
    const char* name;
    Speaks speaks;
    std::string server;
    std::vector<std::string> inRequest;  // texts the server must have been sent
  };
  // Typed and legacy address forms are covered for both protocols. For DoH, the default path is
  // /dns-query, Host carries server_name and the port, and extra headers are passed through. A
  // legacy https address keeps its own path and uses its own host for Host.
  const std::vector<Case> cases = {
      {"tls", Speaks::dot,
       R"({"type":"tls","tag":"t","server":"127.0.0.1","server_port":PORT,"tls":{"server_name":"vless.test"}})",
       {}},
      {"legacy tls address", Speaks::dot, R"({"tag":"t","address":"tls://127.0.0.1:PORT"})", {}},
      {"https", Speaks::doh,
       R"({"type":"https","tag":"h","server":"127.0.0.1","server_port":PORT,
           "headers":{"X-Probe":"yes"},"tls":{"server_name":"vless.test"}})",
       {"POST /dns-query HTTP/1.1\r\n", "\r\nHost: vless.test:", "\r\nX-Probe: yes\r\n",
        "\r\nContent-Type: application/dns-message\r\n"}},
      {"legacy https address with its own path", Speaks::doh,
       R"({"tag":"h","address":"https://127.0.0.1:PORT/resolve"})",
       {"POST /resolve HTTP/1.1\r\n", "\r\nHost: 127.0.0.1:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case, so requests() holds only this case's traffic.
    SecureDnsServer server(ca, c.speaks);
    ASSERT_TRUE(server.ok());
    auto response = askThrough(withPort(c.server, server.port()), "secure.example");
    ASSERT_TRUE(response) << response.error().text;
    // 12 bytes is the DNS header; the id and rcode checks below read from it.
    ASSERT_GE(response->size(), 12u);
    EXPECT_EQ(rcodeOf(*response), 0);
    // 0x5151 is the id askThrough puts in its query, so the answer must echo it.
    EXPECT_EQ((*response)[0] << 8 | (*response)[1], 0x5151);
    EXPECT_EQ(response->back(), 53) << "the server's answer";
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The query name's labels travel as raw bytes, so "secure" appears in whatever the server
    // received.
    EXPECT_NE(requests[0].find("secure"), std::string::npos);
    for (const auto& text : c.inRequest)
      EXPECT_NE(requests[0].find(text), std::string::npos) << text << " in\n" << requests[0];
  }
}

TEST(DnsOverTls, FailuresAnswerServerFailure) {
  TestCa ca;
  struct Case {
    const char* name;
    Speaks speaks;
    std::string server;
    // 0 when the handshake fails before any request is read; 1 when the request arrived and the
    // server replied 500.
    size_t requestsSeen;
  };
  const std::vector<Case> cases = {
      {"certificate for another name", Speaks::dot,
       R"({"type":"tls","tag":"t","server":"127.0.0.1","server_port":PORT,"tls":{"server_name":"other.test"}})",
       0},
      {"https certificate for another name", Speaks::doh,
       R"({"type":"https","tag":"h","server":"127.0.0.1","server_port":PORT,"tls":{"server_name":"other.test"}})",
       0},
      {"http status 500", Speaks::doh500,
       R"({"type":"https","tag":"h","server":"127.0.0.1","server_port":PORT,"tls":{"server_name":"vless.test"}})",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecureDnsServer server(ca, c.speaks);
    ASSERT_TRUE(server.ok());
    auto response = askThrough(withPort(c.server, server.port()), "secure.example");
    // Failures are not Result errors: the client turns them into a DNS message whose rcode is
    // server failure.
    ASSERT_TRUE(response) << response.error().text;
    ASSERT_GE(response->size(), 12u);
    EXPECT_EQ(rcodeOf(*response), kRcodeServerFailure);
    EXPECT_EQ(server.requests().size(), c.requestsSeen);
  }
}

// The PEM text of a file, as JSON string lines for tls.certificate.
std::string pemLines(const std::string& path) {
  // Each line becomes a quoted JSON string, with commas between them; lines A and B give
  // ["A","B"], and a missing file gives []. PEM lines hold no quotes or backslashes, so nothing is
  // escaped.
  std::ifstream in(path);
  std::string line, out;
  while (std::getline(in, line)) out += (out.empty() ? "\"" : ",\"") + line + "\"";
  return "[" + out + "]";
}

// tls.certificate replaces the system store for its server, and
// cipher_suites picks the TLS 1.2 suites on offer.
TEST(DnsOverTls, DocumentCertificatesAndCipherSuites) {
  // The server is always signed by ca; other never signs it and serves only as a trust anchor that
  // does not match.
  TestCa other;
  TestCa ca;
  std::string caPem = ca.dir() + "/ca.pem", otherPem = other.dir() + "/ca.pem";
  struct Case {
    const char* name;
    std::string systemStore;  // SSL_CERT_FILE
    std::string tls;          // fields of the server's tls object
    bool answers;
  };
  // The last two cases cap the version at 1.2 so that cipher_suites governs the handshake. The
  // ECDSA suite matches the server's key and the RSA suite does not, so the second handshake finds
  // no shared suite.
  const std::vector<Case> cases = {
      {"the system store trusts the server", caPem, "", true},
      {"it does not", otherPem, "", false},
      {"the document's anchor does", otherPem, R"(,"certificate":)" + pemLines(caPem), true},
      {"the document's anchor replaces the system store", caPem,
       R"(,"certificate":)" + pemLines(otherPem), false},
      {"a TLS 1.2 suite the server can use", caPem,
       R"(,"max_version":"1.2","cipher_suites":["TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"])", true},
      {"only suites the server's key cannot use", caPem,
       R"(,"max_version":"1.2","cipher_suites":["TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SSL_CERT_FILE", c.systemStore.c_str(), 1);
    SecureDnsServer server(ca, Speaks::dot);
    ASSERT_TRUE(server.ok());
    // c.tls goes inside the tls object before the closing braces, which is why each non-empty
    // value starts with a comma.
    auto response = askThrough(withPort(R"({"type":"tls","tag":"t","server":"127.0.0.1","server_port":PORT,
                                            "tls":{"server_name":"vless.test")" + c.tls + "}}",
                                        server.port()),
                               "secure.example");
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(rcodeOf(*response), c.answers ? 0 : kRcodeServerFailure);
  }
}

// Serves a whole response in reads of at most 7 bytes, then ends the stream.
class CannedConn : public Conn {
 public:
  explicit CannedConn(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) override {
    // At most 7 bytes per read, so headers and body arrive split across many reads. Once every
    // byte is served, n is 0, which the reader takes as end of stream.
    size_t n = std::min({buf.size(), bytes_.size() - pos_, size_t{7}});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  // Writes are accepted and discarded; only the response bytes matter here.
  asio::awaitable<Status> writeAll(std::span<const std::byte>) override { co_return Status{}; }
  asio::awaitable<Status> shutdownWrite() override { co_return Status{}; }
  void close() override {}

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

TEST(DnsOverHttps, ReadsTheMessageOutOfTheResponse) {
  // A bare 12-byte DNS header with id 0x1234 and no records, the smallest body that counts as a
  // DNS message.
  const std::string message = std::string("\x12\x34\x81\x80", 4) + std::string(8, '\0');
  struct Case {
    const char* name;
    std::string response;
    bool ok;
  };
  // Trailing bytes past Content-Length must be ignored. The chunked body is split 5 + 7 and
  // carries a chunk extension. "chunk cut short" declares 0x20 = 32 bytes but supplies 12. "no DNS
  // message" has a 3-byte body, shorter than a header.
  const std::vector<Case> cases = {
      {"content length", "HTTP/1.1 200 OK\r\ncontent-length: 12\r\n\r\n" + message + "trailing", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" + message.substr(0, 5) +
                      "\r\n7;x=y\r\n" + message.substr(5) + "\r\n0\r\n\r\n",
       true},
      {"until the end of the stream", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + message, true},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 12\r\n\r\n" + message, false},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + message, false},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + message, false},
      {"no DNS message", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false},
      {"head never ends", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n", false},
      {"not http", "SSH-2.0-x\r\n\r\n" + message, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    CannedConn conn(c.response);
    // 65535 caps how much of the response the reader accepts.
    auto response = corvane::testing::runAwaitable(io, readResponse(conn, 65535));
    // Errors from reading and from extracting the body both end up as got's error.
    Result<Bytes> got = response ? dnsMessageOfHttpResponse(*response) : response.error();
    ASSERT_EQ(static_cast<bool>(got), c.ok) << (got ? "" : got.error().text);
    if (c.ok) {
      EXPECT_EQ(std::string(got->begin(), got->end()), message);
    }
  }
}

}  // namespace
}  // namespace corvane::engine::dns
