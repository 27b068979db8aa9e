// A minimal VLESS-over-TLS server for vless_bench: OpenSSL on blocking
// sockets, a thread per connection, records as large as TLS allows. Its one
// job is not to be the slowest part of the path, so that the clients compared
// through it set the pace. It serves TCP requests to IPv4 addresses and
// domain names, for the one user it is given, and nothing else.
//
//   vless_bench_server <address> <port> <certificate> <key> <uuid>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxRecord = 16 * 1024;

std::array<uint8_t, 16> uuid;

// Reads exactly n bytes from the TLS stream.
bool readFull(SSL* ssl, uint8_t* out, size_t n) {
  while (n > 0) {
    int r = SSL_read(ssl, out, static_cast<int>(n));
    if (r <= 0) return false;
    out += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool sendFull(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads the request header and connects to its destination; the socket, or
// none for anything this server does not serve.
std::optional<int> openRequest(SSL* ssl) {
  uint8_t head[18];
  if (!readFull(ssl, head, sizeof head) || head[0] != 0 ||
      std::memcmp(head + 1, uuid.data(), uuid.size()) != 0)
    return std::nullopt;
  std::vector<uint8_t> rest(head[17] + 4u);
  if (!readFull(ssl, rest.data(), rest.size())) return std::nullopt;
  uint8_t command = rest[head[17]];
  uint16_t port = static_cast<uint16_t>(rest[head[17] + 1] << 8 | rest[head[17] + 2]);
  uint8_t type = rest[head[17] + 3];
  if (command != 1) return std::nullopt;
  std::string host;
  if (type == 1) {
    uint8_t a[4];
    if (!readFull(ssl, a, sizeof a)) return std::nullopt;
    char text[INET_ADDRSTRLEN];
    host = inet_ntop(AF_INET, a, text, sizeof text);
  } else if (type == 2) {
    uint8_t length;
    if (!readFull(ssl, &length, 1)) return std::nullopt;
    host.resize(length);
    if (!readFull(ssl, reinterpret_cast<uint8_t*>(host.data()), length)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool connected = fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
  ::freeaddrinfo(found);
  if (!connected) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Whether a record can be read without waiting for the client.
bool readable(SSL* ssl, int client) {
  pollfd p{client, POLLIN, 0};
  return SSL_pending(ssl) > 0 || ::poll(&p, 1, 0) == 1;
}

// Copies both ways on one thread (an SSL object is not for two), until both
// directions have ended.
void relay(SSL* ssl, int client, int target) {
  std::vector<uint8_t> buf(kChunk);
  bool fromClient = true, fromTarget = true;
  while (fromClient || fromTarget) {
    pollfd p[2] = {{fromClient ? client : -1, POLLIN, 0}, {fromTarget ? target : -1, POLLIN, 0}};
    if (!(fromClient && SSL_pending(ssl) > 0) && ::poll(p, 2, -1) < 0) return;
    if (fromClient && (SSL_pending(ssl) > 0 || p[0].revents)) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        ::shutdown(target, SHUT_WR);
        fromClient = false;
      } else {
        // Gather the records already here into one send: clients that
        // write small records would otherwise cost a send each.
        size_t have = static_cast<size_t>(n);
        while (buf.size() - have >= kMaxRecord && readable(ssl, client)) {
          int more = SSL_read(ssl, buf.data() + have, static_cast<int>(buf.size() - have));
          if (more <= 0) break;
          have += static_cast<size_t>(more);
        }
        if (!sendFull(target, buf.data(), have)) return;
      }
    }
    if (fromTarget && p[1].revents) {
      ssize_t n = ::recv(target, buf.data(), buf.size(), 0);
      if (n <= 0) {
        SSL_shutdown(ssl);
        ::shutdown(client, SHUT_WR);
        fromTarget = false;
      } else if (SSL_write(ssl, buf.data(), static_cast<int>(n)) <= 0) {
        return;
      }
    }
  }
}

void serve(SSL_CTX* ctx, int client) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, client);
  if (SSL_accept(ssl) == 1) {
    if (auto target = openRequest(ssl)) {
      const uint8_t response[2] = {0, 0};
      if (SSL_write(ssl, response, sizeof response) == sizeof response) relay(ssl, client, *target);
      ::close(*target);
    }
  }
  SSL_free(ssl);
  ::close(client);
}

bool parseUuid(const char* text) {
  std::string hex;
  for (const char* c = text; *c; ++c)
    if (*c != '-') hex += *c;
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, uuid[i], 16);
    if (ec != std::errc() || end != hex.data() + 2 * i + 2) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || !parseUuid(argv[5])) {
    std::fprintf(stderr, "usage: vless_bench_server <address> <port> <certificate> <key> <uuid>\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, argv[3]) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[4], SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(std::stoi(argv[2])));
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (inet_pton(AF_INET, argv[1], &at.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve, ctx, client).detach();
  }
}
