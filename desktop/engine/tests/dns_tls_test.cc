#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "engine/tests/vless_fixture.h"

namespace corvane::engine::dns {
namespace {

using corvane::testing::TestCa;


// q answered with one A record 192.0.2.53 of TTL 60.
Bytes answerTo(Bytes a) {
  a[2] = 0x81, a[3] = 0x80, a[7] = 1;
  a.insert(a.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 53});
  return a;
}

enum class Speaks { dot, doh, doh500 };

// A DNS server on loopback behind TLS with the test CA's certificate: DNS
// over TLS, or DNS over HTTPS answering with Content-Length, or failing
// every request with status 500. It keeps what each request carried.
class SecureDnsServer {
 public:
  SecureDnsServer(const TestCa& ca, Speaks speaks) : speaks_(speaks) {
    ::signal(SIGPIPE, SIG_IGN);  // the client may be gone before close_notify goes out
    ctx_ = SSL_CTX_new(TLS_server_method());
    ok_ = SSL_CTX_use_certificate_chain_file(ctx_, ca.cert().c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, ca.key().c_str(), SSL_FILETYPE_PEM) == 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = ok_ && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), len) == 0 && ::listen(fd_, 8) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) == 0;
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SecureDnsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  bool ok() const { return ok_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) speaks_ == Speaks::dot ? serveDot(ssl) : serveDoh(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(c);
    }
  }

  bool readExactly(SSL* ssl, std::string& into, size_t n) {
    while (into.size() < n) {
      char buf[1024];
      int got = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, n - into.size())));
      if (got <= 0) return false;
      into.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  void serveDot(SSL* ssl) {
    std::string framed;
    if (!readExactly(ssl, framed, 2)) return;
    size_t length = static_cast<uint8_t>(framed[0]) << 8 | static_cast<uint8_t>(framed[1]);
    if (!readExactly(ssl, framed, 2 + length)) return;
    keep(framed);
    Bytes a = answerTo(Bytes(framed.begin() + 2, framed.end()));
    Bytes out{static_cast<uint8_t>(a.size() >> 8), static_cast<uint8_t>(a.size())};
    out.insert(out.end(), a.begin(), a.end());
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
  }

  void serveDoh(SSL* ssl) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!readExactly(ssl, request, request.size() + 1)) return;
    }
    size_t headEnd = request.find("\r\n\r\n") + 4;
    size_t at = request.find("Content-Length: ");
    if (at == std::string::npos) return;
    size_t length = std::stoul(request.substr(at + 16));
    if (!readExactly(ssl, request, headEnd + length)) return;
    keep(request);
    std::string response;
    if (speaks_ == Speaks::doh500) {
      response = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
    } else {
      Bytes a = answerTo(Bytes(request.begin() + static_cast<std::ptrdiff_t>(headEnd), request.end()));
      response = "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " +
                 std::to_string(a.size()) + "\r\n\r\n" + std::string(a.begin(), a.end());
    }
    SSL_write(ssl, response.data(), static_cast<int>(response.size()));
  }

  void keep(std::string request) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
  }

  Speaks speaks_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// The response of a client with the one server object given, to a query for name.
Result<Bytes> askThrough(const std::string& server, const std::string& name) {
  auto options = parseOptions(R"({"dns":{"servers":[)" + server + R"(]},
                                  "outbounds":[{"type":"direct","tag":"direct"}]})");
  if (!options) return options.error();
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
    SecureDnsServer server(ca, c.speaks);
    ASSERT_TRUE(server.ok());
    auto response = askThrough(withPort(c.server, server.port()), "secure.example");
    ASSERT_TRUE(response) << response.error().text;
    ASSERT_GE(response->size(), 12u);
    EXPECT_EQ(rcodeOf(*response), 0);
    EXPECT_EQ((*response)[0] << 8 | (*response)[1], 0x5151);
    EXPECT_EQ(response->back(), 53) << "the server's answer";
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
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
    ASSERT_TRUE(response) << response.error().text;
    ASSERT_GE(response->size(), 12u);
    EXPECT_EQ(rcodeOf(*response), kRcodeServerFailure);
    EXPECT_EQ(server.requests().size(), c.requestsSeen);
  }
}

// Serves a whole response in reads of at most 7 bytes, then ends the stream.
class CannedConn : public Conn {
 public:
  explicit CannedConn(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<Result<size_t>> readSome(std::span<std::byte> buf) override {
    size_t n = std::min({buf.size(), bytes_.size() - pos_, size_t{7}});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Status> writeAll(std::span<const std::byte>) override { co_return Status{}; }
  asio::awaitable<Status> shutdownWrite() override { co_return Status{}; }
  void close() override {}

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

TEST(DnsOverHttps, ReadsTheMessageOutOfTheResponse) {
  const std::string message = std::string("\x12\x34\x81\x80", 4) + std::string(8, '\0');
  struct Case {
    const char* name;
    std::string response;
    bool ok;
  };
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
    auto response = corvane::testing::runAwaitable(io, readResponse(conn, 65535));
    Result<Bytes> got = response ? dnsMessageOfHttpResponse(*response) : response.error();
    ASSERT_EQ(static_cast<bool>(got), c.ok) << (got ? "" : got.error().text);
    if (c.ok) {
      EXPECT_EQ(std::string(got->begin(), got->end()), message);
    }
  }
}

}  // namespace
}  // namespace corvane::engine::dns
