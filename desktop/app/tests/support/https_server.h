// A small HTTPS/1.1 server on loopback for the backend client's tests, with
// a throw-away certificate authority made at test time.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace corvane::app::testing {

// A CA and one server certificate for the given DNS names (and 127.0.0.1).
class TestPki {
 public:
  explicit TestPki(const std::vector<std::string>& dnsNames);
  ~TestPki();
  const std::string& caFile() const { return caFile_; }
  SSL_CTX* serverContext() const { return ctx_; }

 private:
  std::string dir_;
  std::string caFile_;
  SSL_CTX* ctx_ = nullptr;
};

struct HttpRequestSeen {
  std::string method;
  std::string target;                         // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpResponseToSend {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // extra "Name: value" lines
};

class HttpsServer {
 public:
  using Handler = std::function<HttpResponseToSend(const HttpRequestSeen&)>;

  HttpsServer(const TestPki& pki, Handler handler);
  ~HttpsServer();

  int port() const { return port_; }
  std::vector<HttpRequestSeen> requests() const;
  // Connections accepted so far.
  int connections() const;
  // Keeps connections open for further requests instead of closing each
  // after its answer.
  void keepAlive(bool on) { keepAlive_ = on; }

 private:
  void acceptLoop();
  void serve(int fd);

  SSL_CTX* ctx_;
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> keepAlive_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<HttpRequestSeen> requests_;
  std::vector<std::thread> workers_;
};

// A loopback port with nothing listening on it.
int closedPort();

}  // namespace corvane::app::testing
