// The TLS layer's read-ahead contract: without read-ahead, records that
// arrived but were not asked for stay visible as ciphertext; with it, OpenSSL
// takes them all. A server of our own sends three records in one segment.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/outbound/direct/tcp_conn.h"
#include "engine/tls/tls_client.h"
#include "engine/tests/vless_fixture.h"

namespace corvane::engine {
namespace {

using namespace corvane::testing;

// Accepts one TLS 1.3 connection, then writes three one-byte records at once.
class ThreeRecordServer {
 public:
  explicit ThreeRecordServer(const TestCa& ca) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(ctx_, 0);
    if (SSL_CTX_use_certificate_file(ctx_, ca.cert().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, ca.key().c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("server certificate");
    listen_ = corvane::testing::bindLoopback(&port_, SOCK_STREAM, 4);
    thread_ = std::thread([this] {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        BIO* batch = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl, batch);
        for (const char* r : {"a", "b", "c"}) SSL_write(ssl, r, 1);
        char* data;
        long n = BIO_get_mem_data(batch, &data);
        if (::write(fd, data, static_cast<size_t>(n)) == n) {
          char buf[64];
          while (::read(fd, buf, sizeof buf) > 0) {
          }
        }
      }
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~ThreeRecordServer() {
    thread_.join();
    ::close(listen_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }

 private:
  SSL_CTX* ctx_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

asio::awaitable<Result<std::unique_ptr<TlsConn>>> connect(std::shared_ptr<TlsClientContext> ctx,
                                                          uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{ec.message()};
  co_return co_await TlsConn::handshake(std::move(ctx),
                                        std::make_unique<TcpConn>(std::move(socket)));
}

TEST(TlsLayer, UnreadRecordsStayVisibleWithoutReadAhead) {
  NetNs ns{"cvv"};
  EnterNetNs inside{ns};
  TestCa ca;
  // A TLS 1.3 record of one byte: 5 header + 1 data + 1 type + 16 tag.
  constexpr size_t kRecord = 23;
  for (bool readAhead : {false, true}) {
    SCOPED_TRACE(readAhead);
    ThreeRecordServer server(ca);
    TlsOptions options;
    options.enabled = true;
    options.server_name = "vless.test";
    auto ctx = TlsClientContext::create(options, "", {}, readAhead);
    ASSERT_TRUE(ctx.ok()) << ctx.error().text;
    asio::io_context io;
    auto conn = runAwaitable(io, connect(*ctx, server.port()));
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    EXPECT_EQ((*conn)->version(), TLS1_3_VERSION);
    std::byte one[1];
    auto n = runAwaitable(io, (*conn)->readSome(one));
    ASSERT_TRUE(n.ok()) << n.error().text;
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(one[0], std::byte{'a'});
    EXPECT_EQ((*conn)->pendingCiphertext().size(), readAhead ? 0 : 2 * kRecord);
    std::byte rest[8];
    n = runAwaitable(io, (*conn)->readSome(rest));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 2u);
    (*conn)->close();
  }
}

}  // namespace
}  // namespace corvane::engine
