// The TLS layer's read-ahead contract: without read-ahead, records that
// arrived but were not asked for stay visible as ciphertext; with it, OpenSSL
// takes them all. And records of any size arrive intact however the transport
// splits them and however much the reader asks for at a time. A server of our
// own writes records it encrypted beforehand, cut where the test says.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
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

// Accepts one TLS 1.3 connection, encrypts each of records as one record,
// then writes the ciphertext in pieces ending at each of cuts (offsets into
// it), pausing briefly after each so the client reads them apart.
class RecordServer {
 public:
  RecordServer(const TestCa& ca, std::vector<std::string> records, std::vector<size_t> cuts = {})
      : records_(std::move(records)), cuts_(std::move(cuts)) {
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
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        BIO* batch = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl, batch);
        for (const auto& r : records_) SSL_write(ssl, r.data(), static_cast<int>(r.size()));
        char* data;
        size_t size = static_cast<size_t>(BIO_get_mem_data(batch, &data));
        size_t from = 0;
        cuts_.push_back(size);
        for (size_t cut : cuts_) {
          cut = std::min(cut, size);
          if (cut > from && ::send(fd, data + from, cut - from, MSG_NOSIGNAL) != ssize_t(cut - from)) break;
          from = cut;
          if (from < size) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        char buf[64];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
      }
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~RecordServer() {
    thread_.join();
    ::close(listen_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }

 private:
  std::vector<std::string> records_;
  std::vector<size_t> cuts_;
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

std::shared_ptr<TlsClientContext> clientContext() {
  TlsOptions options;
  options.enabled = true;
  options.server_name = "vless.test";
  auto ctx = TlsClientContext::create(options, "");
  if (!ctx) throw std::runtime_error(ctx.error().text);
  return *ctx;
}

TEST(TlsLayer, UnreadRecordsStayVisibleWithoutReadAhead) {
  NetNs ns{"cvv"};
  EnterNetNs inside{ns};
  TestCa ca;
  // A TLS 1.3 record of one byte: 5 header + 1 data + 1 type + 16 tag.
  constexpr size_t kRecord = 23;
  for (bool readAhead : {false, true}) {
    SCOPED_TRACE(readAhead);
    RecordServer server(ca, {"a", "b", "c"});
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

TEST(TlsLayer, RecordsArriveIntactHoweverTheyAreSplitAndRead) {
  NetNs ns{"vdltls"};
  EnterNetNs inside{ns};
  TestCa ca;
  // Ciphertext offsets: a TLS 1.3 record adds 5 header bytes and 17 more.
  auto record = [](size_t payload) { return payload + 22; };
  auto payloads = [](std::vector<size_t> sizes) {
    std::vector<std::string> out;
    uint32_t x = 12345;
    for (size_t size : sizes) {
      std::string r(size, '\0');
      for (char& c : r) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
      out.push_back(std::move(r));
    }
    return out;
  };
  std::vector<size_t> twoKiB(48, 2048), mixed = {1, 16384, 700, 16384, 5000, 2048, 16384, 3};
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<size_t> cuts;
    size_t chunk;
  } cases[] = {
      // Bulk of small records read into a relay-sized buffer; a pause right
      // after a header, then mid-body.
      {"small records, large reads", twoKiB, {record(2048) * 3 + 5, record(2048) * 20 + 999}, 65536},
      {"small records, odd reads", twoKiB, {3, record(2048) + 5}, 1000},
      {"mixed records, large reads", mixed, {5, record(1) + 5, record(1) + 9000}, 65536},
      {"mixed records, tiny reads", mixed, {record(1) + record(16384) + 2}, 7},
      {"full records, record-sized reads", {16384, 16384, 16384, 16384, 16384}, {}, 16384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = payloads(c.sizes);
    std::string want;
    for (const auto& r : records) want += r;
    RecordServer server(ca, records, c.cuts);
    asio::io_context io;
    auto conn = runAwaitable(io, connect(clientContext(), server.port()));
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    // The server never ends its stream, so read exactly what it sent.
    std::string got;
    std::vector<std::byte> buf(c.chunk);
    while (got.size() < want.size()) {
      auto n = runAwaitable(io, (*conn)->readSome(buf));
      ASSERT_TRUE(n.ok()) << n.error().text;
      ASSERT_GT(*n, 0u);
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_TRUE(got == want) << "got " << got.size() << " bytes, want " << want.size();
    EXPECT_TRUE((*conn)->pendingCiphertext().empty());
    (*conn)->close();
  }
}

}  // namespace
}  // namespace corvane::engine
