// Our TLS 1.3 client (tls13/) against OpenSSL's (tls/, the plain `tls`
// path) on the same server: Go's crypto/tls on loopback, with an ECDSA P-256
// certificate. Reports handshake time and the client's CPU per handshake,
// then bulk throughput and the client's CPU seconds per gigabyte for a
// download in 16 KiB records, a download in 2 KiB records (what REALITY
// servers mimicking busy sites send) and an upload. Last, the record layers
// alone, without sockets: one stream of server records (made by OpenSSL on
// memory buffers) decrypted by OpenSSL's client and by ours.
//
//   tls13_bench [megabytes] [handshakes]
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/outbound/direct/tcp_conn.h"
#include "engine/tests/vless_fixture.h"
#include "engine/tls/tls_client.h"
#include "engine/tls13/record_layer.h"
#include "engine/tls13/tls13_client.h"
#include "process_usage.h"

namespace {

using namespace corvane;
using namespace corvane::engine;
using namespace corvane::testing;
using asio::ip::tcp;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The Go server in bulk mode with writes of chunk bytes.
struct GoServer {
  GoServer(const TestCa& ca, int chunk)
      : log(ca.dir() + "/go-" + std::to_string(chunk) + ".log"),
        child({"sh", "-c",
               std::string("exec ") + TLS13_GO_ECHO + " -cert " + ca.cert() + " -key " + ca.key() +
                   " -bulk " + std::to_string(chunk) + " >" + log + " 2>&1"}) {
    for (int i = 0; i < 250 && port == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::sscanf(slurp(log).c_str(), "port %hu", &port);
    }
    if (port == 0) throw std::runtime_error("go server did not start");
  }
  std::string log;
  Child child;
  uint16_t port = 0;
};

enum class Client { ours, openssl };
const char* nameOf(Client c) { return c == Client::ours ? "tls13 (ours)" : "tls (OpenSSL)"; }

asio::awaitable<Result<std::unique_ptr<Conn>>> dial(Client client, uint16_t port,
                                                    std::shared_ptr<TlsClientContext> openssl) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  std::error_code ec;
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{"connect: " + ec.message()};
  auto inner = std::make_unique<TcpConn>(std::move(socket));
  if (client == Client::ours) {
    tls13::ClientOptions o;
    o.serverName = "vless.test";
    o.alpn = {"http/1.1"};
    auto c = co_await tls13::handshake(std::move(inner), o);
    if (!c) co_return c.error();
    co_return std::unique_ptr<Conn>(std::move(*c));
  }
  auto c = co_await TlsConn::handshake(openssl, std::move(inner));
  if (!c) co_return c.error();
  co_return std::unique_ptr<Conn>(std::move(*c));
}

// 'D' or 'U' and a 64-bit size, as the Go server's bulk mode reads it.
std::vector<std::byte> request(char kind, uint64_t size) {
  std::vector<std::byte> r(9);
  r[0] = static_cast<std::byte>(kind);
  for (int i = 0; i < 8; ++i) r[1 + i] = static_cast<std::byte>(size >> (56 - 8 * i));
  return r;
}

asio::awaitable<Status> transfer(Conn& c, char kind, uint64_t size) {
  if (auto s = co_await c.writeAll(request(kind, size)); !s) co_return s;
  std::vector<std::byte> buf(256 * 1024);
  if (kind == 'U') {
    for (uint64_t left = size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      if (auto s = co_await c.writeAll(std::span(buf).first(n)); !s) co_return s;
      left -= n;
    }
    size = 1;  // the server's answer
  }
  for (uint64_t got = 0; got < size;) {
    auto n = co_await c.readSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return Error{"ended early"};
    got += *n;
  }
  co_return Status{};
}

struct Measured {
  double wall = 0;
  double cpu = 0;
};

template <class F>
Measured measure(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  double c0 = bench::selfCpuSeconds();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          bench::selfCpuSeconds() - c0};
}

// The server's application traffic secret, from OpenSSL's key log.
std::string serverSecretHex;

void keyLog(const SSL*, const char* line) {
  std::string_view l(line);
  if (l.rfind("SERVER_TRAFFIC_SECRET_0 ", 0) == 0) serverSecretHex = std::string(l.substr(l.rfind(' ') + 1));
}

tls13::Bytes fromHex(const std::string& h) {
  tls13::Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Moves what one side wrote into its BIO pair over to the other side.
void pump(BIO* from, BIO* to) {
  char buf[16384];
  int n;
  while ((n = BIO_read(from, buf, sizeof buf)) > 0) BIO_write(to, buf, n);
}

// Decrypts total bytes of server records sent in chunks of chunk bytes, with
// OpenSSL's client and with our record layer; CPU seconds per gigabyte each.
void recordLayers(const TestCa& ca, size_t chunk, size_t total) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_use_certificate_chain_file(sctx, ca.cert().c_str());
  SSL_CTX_use_PrivateKey_file(sctx, ca.key().c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_ciphersuites(sctx, "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set_min_proto_version(cctx, TLS1_3_VERSION);
  SSL_CTX_set_keylog_callback(cctx, keyLog);
  SSL* server = SSL_new(sctx);
  SSL* client = SSL_new(cctx);
  BIO *c2s = BIO_new(BIO_s_mem()), *s2c = BIO_new(BIO_s_mem());
  BIO *sIn = BIO_new(BIO_s_mem()), *cIn = BIO_new(BIO_s_mem());
  SSL_set_bio(server, sIn, s2c);
  SSL_set_bio(client, cIn, c2s);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  for (int i = 0; i < 10 && !(SSL_is_init_finished(server) && SSL_is_init_finished(client)); ++i) {
    SSL_do_handshake(client);
    pump(c2s, sIn);
    SSL_do_handshake(server);
    pump(s2c, cIn);
  }
  // The stream: the server's tickets, then data in writes of chunk bytes.
  std::vector<char> plain(chunk, 'x');
  std::string stream;
  char buf[65536];
  for (size_t sent = 0; sent < total; sent += chunk) {
    SSL_write(server, plain.data(), static_cast<int>(chunk));
    int n;
    while ((n = BIO_read(s2c, buf, sizeof buf)) > 0) stream.append(buf, n);
  }
  std::string pending;
  int n;
  while ((n = BIO_read(cIn, buf, sizeof buf)) > 0) pending.append(buf, n);  // tickets not yet read
  stream = pending + stream;

  double gb = static_cast<double>(total) / 1e9;
  // OpenSSL's client, reading from the stream in a memory buffer.
  BIO* input = BIO_new_mem_buf(stream.data(), static_cast<int>(stream.size()));
  SSL_set0_rbio(client, input);
  std::vector<char> out(256 * 1024);
  size_t got = 0;
  Measured theirs = measure([&] {
    size_t r = 0;
    while (got < total && SSL_read_ex(client, out.data(), out.size(), &r) == 1) got += r;
  });
  // Ours, fed the same stream in 256 KiB reads.
  tls13::RecordLayer records;
  records.setReadKeys(*tls13::findSuite(0x1301), fromHex(serverSecretHex)).ok();
  size_t ours = 0;
  Measured mine = measure([&] {
    std::span<uint8_t> direct(reinterpret_cast<uint8_t*>(out.data()), out.size());
    for (size_t at = 0; at < stream.size();) {
      size_t n = std::min<size_t>(256 * 1024, stream.size() - at);
      auto space = records.readSpace(n);
      std::memcpy(space.data(), stream.data() + at, n);
      records.received(n);
      at += n;
      // Straight into the reader's buffer, as a read does when it fits.
      for (;;) {
        auto r = records.next(direct);
        if (!r || !*r) break;
        if ((*r)->type == tls13::kApplicationData) ours += (*r)->data.size();
      }
    }
  });
  std::printf("records of %5zu bytes, decrypt only: OpenSSL %.3f CPU s/GB (%zu MB), ours %.3f CPU s/GB (%zu MB)\n",
              chunk, theirs.cpu / gb, got >> 20, mine.cpu / gb, ours >> 20);
  SSL_free(server);
  SSL_free(client);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 1024;
  int handshakes = argc > 2 ? std::stoi(argv[2]) : 300;
  TestCa ca;  // trusted through SSL_CERT_FILE by both clients
  GoServer large(ca, 16384), small(ca, 2048);
  TlsOptions tls;
  tls.enabled = true;
  tls.server_name = "vless.test";
  tls.alpn = {"http/1.1"};
  auto openssl = TlsClientContext::create(tls, "vless.test");
  if (!openssl) {
    std::fprintf(stderr, "%s\n", openssl.error().text.c_str());
    return 1;
  }
  asio::io_context io;
  std::printf("handshakes: %d per client; bulk: %llu MB per direction\n", handshakes,
              static_cast<unsigned long long>(megabytes));
  for (Client client : {Client::openssl, Client::ours}) {
    bool failed = false;
    // One warm-up dial loads the trust store.
    runAwaitable(io, dial(client, large.port, *openssl)).ok();
    Measured h = measure([&] {
      for (int i = 0; i < handshakes && !failed; ++i) {
        auto c = runAwaitable(io, dial(client, large.port, *openssl));
        if (!c) {
          std::fprintf(stderr, "%s: %s\n", nameOf(client), c.error().text.c_str());
          failed = true;
        }
      }
    });
    if (failed) return 1;
    std::printf("%-14s handshake %.3f ms wall, %.3f ms client CPU\n", nameOf(client), h.wall * 1e3 / handshakes,
                h.cpu * 1e3 / handshakes);
    struct Run {
      const char* name;
      uint16_t port;
      char kind;
    } runs[] = {{"download 16K records", large.port, 'D'},
                {"download 2K records", small.port, 'D'},
                {"upload", large.port, 'U'}};
    for (const auto& r : runs) {
      uint64_t size = megabytes << 20;
      Status s;
      Measured m = measure([&] {
        auto c = runAwaitable(io, dial(client, r.port, *openssl));
        s = c ? runAwaitable(io, transfer(**c, r.kind, size)) : Status(c.error());
      });
      if (!s) {
        std::fprintf(stderr, "%s %s: %s\n", nameOf(client), r.name, s.error().text.c_str());
        return 1;
      }
      double gb = static_cast<double>(size) / 1e9;
      std::printf("%-14s %-21s %7.0f MB/s  %.3f CPU s/GB\n", nameOf(client), r.name, size / 1e6 / m.wall,
                  m.cpu / gb);
    }
  }
  for (size_t chunk : {size_t{2048}, size_t{16384}}) recordLayers(ca, chunk, std::min<uint64_t>(megabytes, 512) << 20);
  return 0;
}
