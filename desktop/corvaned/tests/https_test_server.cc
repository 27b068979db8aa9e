/*
 * Provides fixtures for network tests: an HTTPS server on loopback whose answer is chosen by the
 * request path, a listener that resets every connection, a helper that finds an unused port, and a
 * dialer that opens plain TCP streams. The server creates a throwaway CA and leaf certificate at
 * construction and writes the CA to a temporary file for clients to trust. Each accepted
 * connection is served on its own thread. Every background loop also polls an eventfd that the
 * destructor signals, so destruction wakes the acceptor and any held connection before joining
 * them.
 */
#include "corvaned/tests/https_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace corvane::testing {
namespace {

// Setup failures throw, so a broken fixture fails the test at construction rather than later.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test server: ") + what);
}

// Builds a certificate for key. With a null issuer it is self-signed: the issuer name is its own
// subject and extensions resolve against itself. Otherwise it is issued by issuer and signed with
// issuerKey.
X509* makeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const char* cn, bool ca, long serial) {
  X509* cert = X509_new();
  // Version value 2 selects X.509 v3, which the extensions below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago to a day ahead, so it is already in force when the test starts.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert, key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_subject_alt_name, "DNS:probe.test,IP:127.0.0.1");
    add(NID_ext_key_usage, "serverAuth");
  }
  check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "sign");
  return cert;
}

// SSL_write_ex may accept only part of the buffer; the loop writes the rest and returns false on
// the first failure.
bool sslWriteAll(SSL* ssl, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    size_t n = 0;
    if (SSL_write_ex(ssl, data.data() + off, data.size() - off, &n) != 1) return false;
    off += n;
  }
  return true;
}

// Waits until the peer closes or the server stops.
void waitForClose(int fd, int stopFd, SSL* ssl) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // The eventfd is never read, so once signalled it stays readable and wakes every waiter.
    if (fds[1].revents) return;
    if (fds[0].revents) {
      char buf[4096];
      size_t n = 0;
      // Incoming data is read and dropped; a failed read, including an orderly close by the peer,
      // ends the wait.
      if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) return;
    }
  }
}

// Plain TCP stream over a non-blocking socket; it owns fd_ and closes it on destruction.
class TcpStream : public engine::Stream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream() override { close(); }

  Result<size_t> read(std::span<std::byte> buf, Context& ctx) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      // Zero means the peer closed, and it is passed up as a zero-length read.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EAGAIN && errno != EINTR) return Error{std::string("read: ") + std::strerror(errno)};
      // On EAGAIN or EINTR it waits for readability through the context, so a cancelled context
      // ends the read with that error.
      auto r = pollWithContext(fd_, POLLIN, ctx);
      if (!r) return r.error();
    }
  }

  Status write(std::span<const std::byte> data, Context& ctx) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a partial send advances data and
      // retries the remainder.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data = data.subspan(static_cast<size_t>(n));
        continue;
      }
      if (errno != EAGAIN && errno != EINTR) return Error{std::string("write: ") + std::strerror(errno)};
      auto r = pollWithContext(fd_, POLLOUT, ctx);
      if (!r) return r.error();
    }
    return {};
  }

  // Setting fd_ to -1 makes a second close, such as the destructor's, do nothing.
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Accepts on listenFd until stopFd is signalled, handing each connection to take.
void acceptUntilStopped(int listenFd, int stopFd, const std::function<void(int)>& take) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    // Failed accepts are ignored and the loop keeps waiting.
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) take(fd);
  }
}

}  // namespace

HttpsTestServer::HttpsTestServer() {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-answer must not end the test
  // Two P-256 keys: one for the CA and one for the leaf that the server presents.
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(caKey && key, "key");
  X509* ca = makeCert(caKey, nullptr, caKey, "corvane test authority", true, 1);
  X509* leaf = makeCert(key, ca, caKey, "probe.test", false, 2);

  // The CA goes to a unique temporary file whose path caFile_ holds for clients; the destructor
  // unlinks it.
  char path[] = "/tmp/cvs-ca-XXXXXX";
  int fd = mkstemp(path);
  check(fd >= 0, "ca file");
  FILE* f = fdopen(fd, "w");
  PEM_write_X509(f, ca);
  fclose(f);
  caFile_ = path;

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  check(ctx && SSL_CTX_use_certificate(ctx, leaf) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1, "tls context");
  sslCtx_ = ctx;
  // The context holds its own references to the leaf and key, so the local ones are released here.
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);

  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port zero lets the kernel choose; getsockname then reads the chosen port back into addr.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  check(listenFd_ >= 0 && bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(listenFd_, 64) == 0 && getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
        "listen");
  port_ = ntohs(addr.sin_port);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  // Started last, once the socket, TLS context and stop descriptor it uses all exist.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpsTestServer::~HttpsTestServer() {
  uint64_t one = 1;
  // Signals the eventfd to stop the acceptor and every connection waiting in waitForClose.
  [[maybe_unused]] ssize_t n = write(stopFd_, &one, sizeof one);
  // The acceptor is joined first so conns_ stops growing before the connection threads are joined.
  acceptor_.join();
  for (auto& t : conns_) t.join();
  close(listenFd_);
  close(stopFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
  unlink(caFile_.c_str());
}

std::string HttpsTestServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Number of served requests whose path matched exactly; an unseen path reads as 0 and is inserted.
int HttpsTestServer::requests(const std::string& path) {
  std::lock_guard lock(mu_);
  return requests_[path];
}

void HttpsTestServer::acceptLoop() {
  acceptUntilStopped(listenFd_, stopFd_, [this](int fd) {
    // open_ rises before the thread starts and falls after its descriptor is closed.
    open_++;
    std::lock_guard lock(mu_);
    // Threads are kept in conns_ under mu_ and are joined only by the destructor.
    conns_.emplace_back([this, fd] {
      serve(fd);
      close(fd);
      open_--;
    });
  });
}

void HttpsTestServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
  SSL_set_fd(ssl, fd);
  // The stop descriptor cannot wake a blocked handshake; a client that never
  // speaks is cut off after a while instead.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req;
  if (SSL_accept(ssl) == 1) {
    char buf[4096];
    // Reads until the header ends or 64 KiB have arrived; any request body is not read.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      size_t n = 0;
      if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) break;
      req.append(buf, n);
    }
  }
  // The path is the text between the first two spaces: "GET /body/10 HTTP/1.1" gives sp1 3, sp2 12
  // and path "/body/10".
  auto sp1 = req.find(' ');
  auto sp2 = req.find(' ', sp1 + 1);
  // A failed handshake, an unterminated header or a malformed request line is dropped with neither
  // an answer nor a count.
  if (req.find("\r\n\r\n") == std::string::npos || sp1 == std::string::npos || sp2 == std::string::npos) {
    SSL_free(ssl);
    return;
  }
  std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard lock(mu_);
    requests_[path]++;
  }
  // The timeout is cleared so /cutoff and /stall can hold the connection for as long as the client
  // does.
  tv = {0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Parses the decimal after the prefix; a path with no digits gives 0.
  auto number = [&](const std::string& prefix) { return std::strtoul(path.c_str() + prefix.size(), nullptr, 10); };
  auto head = [](int status, const std::string& extra) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra + "Connection: close\r\n\r\n";
  };
  if (path.rfind("/status/", 0) == 0) {
    int status = static_cast<int>(number("/status/"));
    // A 302 points to /status/204, and a 204 carries no Content-Length because it has no body.
    std::string extra = status == 302 ? "Location: /status/204\r\n" : "";
    sslWriteAll(ssl, head(status, extra + (status == 204 ? "" : "Content-Length: 0\r\n")));
  } else if (path.rfind("/body/", 0) == 0) {
    size_t n = number("/body/");
    sslWriteAll(ssl, head(200, "Content-Length: " + std::to_string(n) + "\r\n") + std::string(n, 'x'));
  } else if (path.rfind("/breakoff/", 0) == 0) {
    // Declares 1 MiB but sends only n bytes before shutting down, so the body arrives cut short.
    size_t n = number("/breakoff/");
    sslWriteAll(ssl, head(200, "Content-Length: 1048576\r\n") + std::string(n, 'x'));
  } else if (path.rfind("/chunked/", 0) == 0) {
    size_t n = number("/chunked/");
    std::string out = head(200, "Transfer-Encoding: chunked\r\n");
    // Splits n into chunks of at most 5000 bytes with hex sizes: n 12000 gives 1388, 1388 and fa0,
    // followed by the zero chunk.
    for (size_t left = n; left > 0;) {
      size_t c = std::min<size_t>(left, 5000);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", c);
      out += size + std::string(c, 'y') + "\r\n";
      left -= c;
    }
    sslWriteAll(ssl, out + "0\r\n\r\n");
  } else if (path == "/cutoff") {
    // Declares 64 KiB, sends 16 KiB, then holds the connection open without finishing.
    sslWriteAll(ssl, head(200, "Content-Length: 65536\r\n") + std::string(16384, 'z'));
    waitForClose(fd, stopFd_, ssl);
  } else if (path == "/stall") {
    // Sends nothing and holds the connection until the client closes or the server stops.
    waitForClose(fd, stopFd_, ssl);
  } else {
    sslWriteAll(ssl, head(404, "Content-Length: 0\r\n"));
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

// Binds a loopback socket to port 0, reads the port the kernel chose and closes the socket,
// leaving a port with nothing listening on it.
uint16_t closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  check(bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0, "bind");
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Listens on host at a kernel-chosen port and answers every connection with a reset; resets_
// counts them.
ResettingListener::ResettingListener(const std::string& host) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listenFd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  check(inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1, "address");
  socklen_t len = sizeof addr;
  check(bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) == 0, "bind");
  check(listen(listenFd_, 16) == 0, "listen");
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] {
    acceptUntilStopped(listenFd_, stopFd_, [this](int fd) {
      linger abort{1, 0};  // closing with a zero linger sends RST, not FIN
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      close(fd);
      resets_++;
    });
  });
}

ResettingListener::~ResettingListener() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(stopFd_, &one, sizeof one);
  acceptor_.join();
  close(listenFd_);
  close(stopFd_);
}

// Returns a dialer that records each destination into seen, when seen is given, and opens a
// non-blocking TCP connection to it.
StreamDialer loopbackDialer(std::shared_ptr<std::vector<engine::Destination>> seen) {
  // The mutex is shared by every copy of the returned dialer, so concurrent dials append to seen
  // one at a time.
  auto mu = std::make_shared<std::mutex>();
  return [seen, mu](const engine::Destination& dest, Context& ctx) -> Result<std::unique_ptr<engine::Stream>> {
    if (seen) {
      std::lock_guard lock(*mu);
      seen->push_back(dest);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(dest.port);
    // A host that is not an IPv4 literal, such as probe.test, is sent to 127.0.0.1.
    if (inet_pton(AF_INET, dest.host.c_str(), &addr.sin_addr) != 1) addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error{"socket failed"};
    // Wrapping the socket first means every error return below closes it through the stream's
    // destructor.
    auto stream = std::make_unique<TcpStream>(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // A non-blocking connect reports EINPROGRESS; the dialer waits for writability under the
      // context, then reads SO_ERROR for the outcome.
      if (errno != EINPROGRESS) return Error{std::string("connect: ") + std::strerror(errno)};
      auto r = pollWithContext(fd, POLLOUT, ctx);
      if (!r) return r.error();
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return Error{std::string("connect: ") + std::strerror(err)};
    }
    return std::unique_ptr<engine::Stream>(std::move(stream));
  };
}

}  // namespace corvane::testing
