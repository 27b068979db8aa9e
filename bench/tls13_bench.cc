// Our TLS 1.3 client (tls13/) against OpenSSL's (tls/, the plain `tls`
// path) on the same server: Go's crypto/tls on loopback, with an ECDSA P-256
// certificate. Reports handshake time and the client's CPU per handshake,
// then bulk throughput and the client's CPU seconds per gigabyte for a
// download in 16 KiB records, a download in 2 KiB records (what REALITY
// servers mimicking busy sites send) and an upload.
//
//   tls13_bench [megabytes] [handshakes]
#include <chrono>
#include <cstdio>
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
  return 0;
}
