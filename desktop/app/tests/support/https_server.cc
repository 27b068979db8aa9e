/*
 * Builds a throw-away PKI and a loopback HTTPS/1.1 server for tests. TestPki makes a P-256 CA and
 * a server certificate signed by it, writes only the CA certificate to a temporary file for
 * clients to trust, and keeps an SSL_CTX that holds the server certificate and key. HttpsServer
 * binds a kernel-chosen loopback port and runs an accept thread that starts one worker per
 * connection. Each worker parses requests, records them under the mutex and writes the handler's
 * reply, closing after one request unless keep-alive is on. The destructor shuts the listener down
 * to end the accept loop, then joins every worker.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace corvane::app::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key, "key");
  return key;
}

// The context names both issuer and subject so that values such as "hash" and "keyid" can be
// computed from their keys; "keyid" copies the issuer's subject key identifier, which is why the
// CA gets one before it signs.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Version 2 is X.509 v3. The certificate is valid from an hour ago to a day ahead, which tolerates
// small clock differences. With no issuer, the issuer name is the certificate's own subject,
// making it self-issued.
X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

}  // namespace

TestPki::TestPki(const std::vector<std::string>& dnsNames) {
  char tmpl[] = "/tmp/corvane-pki-XXXXXX";
  dir_ = mkdtemp(tmpl);
  caFile_ = dir_ + "/ca.pem";

  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, "Corvane Test CA", nullptr, nullptr, 1);
  // All extensions go in before X509_sign, because the signature covers them.
  addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca, ca, NID_subject_key_identifier, "hash");
  check(X509_sign(ca, caKey, EVP_sha256()) > 0, "sign ca");

  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, "corvane test server", ca, caKey, 2);
  std::string san = "IP:127.0.0.1";
  for (const auto& n : dnsNames) san += ",DNS:" + n;
  addExt(cert, ca, NID_subject_alt_name, san);
  addExt(cert, ca, NID_basic_constraints, "CA:FALSE");
  addExt(cert, ca, NID_ext_key_usage, "serverAuth");
  addExt(cert, ca, NID_authority_key_identifier, "keyid");
  check(X509_sign(cert, caKey, EVP_sha256()) > 0, "sign server");

  FILE* f = fopen(caFile_.c_str(), "w");
  check(f && PEM_write_X509(f, ca), "write ca");
  fclose(f);

  ctx_ = SSL_CTX_new(TLS_server_method());
  check(ctx_ && SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1, "server ctx");
  // The SSL_CTX holds its own references to the certificate and key, so the local ones can be
  // released here.
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
}

TestPki::~TestPki() {
  SSL_CTX_free(ctx_);
  std::filesystem::remove_all(dir_);
}

// ctx_ is borrowed from pki, so the TestPki must outlive this server.
HttpsServer::HttpsServer(const TestPki& pki, Handler handler) : ctx_(pki.serverContext()), handler_(std::move(handler)) {
  // A client that gives up mid-reply must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 from addr{} lets the kernel choose a free port, which getsockname then reads back into
  // port_.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listenFd_, 64) == 0,
        "listen");
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpsServer::~HttpsServer() {
  // Shutting the listener down makes the blocked accept4 fail, which ends acceptLoop; only then is
  // workers_ stable enough to join.
  shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  close(listenFd_);
  for (auto& t : workers_) t.join();
}

std::vector<HttpRequestSeen> HttpsServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int HttpsServer::connections() const {
  std::lock_guard lock(mu_);
  // Counts worker threads, one per accepted connection, whether or not they have finished.
  return int(workers_.size());
}

void HttpsServer::acceptLoop() {
  while (true) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The lock keeps workers_ from growing while connections() reads it or the destructor walks
    // it.
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsServer::serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string in;
    char buf[16384];
    for (bool more = true; more;) {
      size_t headerEnd;
      // Reads until a blank line ends the header; bytes after it stay in `in` as the body or the
      // start of the next request.
      while ((headerEnd = in.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, size_t(n));
      }
      // The client closed before sending a full header, so the connection ends without a reply.
      if (headerEnd == std::string::npos) break;
      HttpRequestSeen req;
      std::string head = in.substr(0, headerEnd);
      size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      // For "GET /p?q=1 HTTP/1.1", sp1 is 3 and sp2 is 10, giving method "GET" and target
      // "/p?q=1".
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      // pos sits on the CRLF before each header line. Names are lower-cased, values lose their
      // leading spaces, and a repeated header keeps its last value.
      for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          std::transform(name.begin(), name.end(), name.begin(), ::tolower);
          req.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        pos = next;
      }
      in.erase(0, headerEnd + 4);
      // Without Content-Length the body is empty. Reading stops at the declared length or when the
      // peer closes, and any extra bytes stay in `in` for the next request.
      size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
      while (in.size() < want) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, size_t(n));
      }
      req.body = in.substr(0, want);
      in.erase(0, want);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      HttpResponseToSend resp = handler_(req);
      // keepAlive_ is read once per reply, so turning it on or off takes effect from the next
      // answer on that connection.
      more = keepAlive_;
      // The reason phrase is always "X". Connection: close is added only when this reply ends the
      // connection.
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\nContent-Length: " +
                        std::to_string(resp.body.size()) + (more ? "\r\n" : "\r\nConnection: close\r\n");
      for (const auto& h : resp.headers) out += h + "\r\n";
      out += "\r\n" + resp.body;
      for (size_t done = 0; done < out.size();) {
        // Writes in chunks of at most 1 MiB because SSL_write takes an int length; a failed write
        // ends the connection.
        int n = SSL_write(ssl, out.data() + done, int(std::min<size_t>(out.size() - done, 1 << 20)));
        if (n <= 0) {
          more = false;
          break;
        }
        done += size_t(n);
      }
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(fd);
}

// Binds port 0 to get a free loopback port from the kernel, then closes the socket so nothing is
// listening on it.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace corvane::app::testing
