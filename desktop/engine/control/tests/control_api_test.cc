// The control interface against a running instance in namespaces of the
// test's own: a client namespace with the engine's TUN and the API on its
// loopback, joined by veth to a server namespace whose loopback holds
// 203.0.113.10 with an echo and HTTP service. HTTP goes through libcurl,
// WebSocket through a small raw-socket client.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "engine/engine.h"
#include "engine/log/engine_log.h"
#include "engine/tests/netns_fixture.h"
#include "engine/tests/temp_dir.h"

namespace corvane::engine {
namespace {

using corvane::testing::EnterNetNs;
using corvane::testing::NetNs;
using corvane::testing::TempDir;

constexpr const char* kServer = "203.0.113.10";
constexpr uint16_t kServicePort = 8080;
constexpr const char* kApi = "http://127.0.0.1:9090";
constexpr const char* kSecret = "s3cret-token";

// TCP on kServicePort: a HEAD request is answered 204 (the delay tests' probe
// URL), anything else is echoed. One thread per connection.
class Service {
 public:
  Service() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kServicePort);
    ::inet_pton(AF_INET, kServer, &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        workers_.emplace_back([c] { serve(c); });
      }
    });
  }
  ~Service() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  static void serve(int c) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      if (std::string_view(buf, static_cast<size_t>(n)).starts_with("HEAD ")) {
        const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        [[maybe_unused]] ssize_t sent = ::write(c, reply, sizeof reply - 1);
        return;
      }
      if (::write(c, buf, static_cast<size_t>(n)) != n) return;
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

Json asJson(const std::string& text) {
  auto j = parseJson(text);
  return j ? *j : Json();
}

struct Reply {
  long status = 0;
  std::string body;
  std::string headers;
  Json json() const { return asJson(body); }
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Reply request(const std::string& method, const std::string& path, const std::string& body = "",
              std::vector<std::string> headers = {"Authorization: Bearer s3cret-token"}) {
  Reply r;
  CURL* c = curl_easy_init();
  std::string url = std::string(kApi) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_slist* list = nullptr;
  if (!body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    headers.push_back("Content-Type: application/json");
  }
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

// The first line of a chunked stream, read with libcurl until it arrives.
std::string firstStreamLine(const std::string& path) {
  std::string got;
  CURL* c = curl_easy_init();
  std::string url = std::string(kApi) + path;
  curl_slist* list = curl_slist_append(nullptr, "Authorization: Bearer s3cret-token");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION,
                   +[](char* data, size_t size, size_t n, void* out) -> size_t {
                     auto* s = static_cast<std::string*>(out);
                     s->append(data, size * n);
                     // A short count ends the transfer once a whole line is in.
                     return s->find('\n') == std::string::npos ? size * n : 0;
                   });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
  curl_easy_perform(c);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return got.substr(0, got.find('\n'));
}

int connectTo(const char* address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string readSome(int fd) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A WebSocket client on a raw socket: handshake, masked frames out, frames in.
class WsClient {
 public:
  // Status line and headers of the answer land in head.
  WsClient(const std::string& target, const std::string& auth, std::string& head) {
    fd_ = connectTo("127.0.0.1", 9090);
    if (fd_ < 0) return;
    sendAll(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:9090\r\n" + auth +
                     "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      std::string more = readSome(fd_);
      if (more.empty()) break;
      buf_ += more;
    }
    size_t end = buf_.find("\r\n\r\n");
    head = buf_.substr(0, end);
    buf_.erase(0, end == std::string::npos ? buf_.size() : end + 4);
  }
  ~WsClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(uint8_t first, std::string_view payload) {
    std::string f{static_cast<char>(first), static_cast<char>(0x80 | payload.size())};
    const char mask[4] = {9, 8, 7, 6};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); i++) f.push_back(payload[i] ^ mask[i % 4]);
    sendAll(fd_, f);
  }
  // The next frame's opcode and payload; opcode -1 when the connection ended.
  std::pair<int, std::string> next() {
    for (;;) {
      if (buf_.size() >= 2) {
        size_t len = static_cast<uint8_t>(buf_[1]) & 0x7f, at = 2;
        if (len == 126 && buf_.size() >= 4) {
          len = (static_cast<uint8_t>(buf_[2]) << 8) | static_cast<uint8_t>(buf_[3]);
          at = 4;
        }
        if (len < 126 || at == 4) {
          if (buf_.size() >= at + len) {
            std::pair<int, std::string> f{static_cast<uint8_t>(buf_[0]) & 0x0f, buf_.substr(at, len)};
            buf_.erase(0, at + len);
            return f;
          }
        }
      }
      std::string more = readSome(fd_);
      if (more.empty()) return {-1, ""};
      buf_ += more;
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

std::string document(const std::string& cacheFile) {
  return R"({
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "cvc0",
                "address": ["172.19.0.1/30"], "auto_route": true, "strict_route": true,
                "stack": "system"}],
  "outbounds": [
    {"type": "selector", "tag": "select", "outbounds": ["block", "direct"]},
    {"type": "direct", "tag": "direct"},
    {"type": "block", "tag": "block"},
    {"type": "urltest", "tag": "auto", "outbounds": ["block", "direct"],
     "url": "http://203.0.113.10:8080/probe", "interval": "1m"}
  ],
  "route": {
    "rules": [{"clash_mode": "Direct", "outbound": "direct"},
              {"ip_cidr": ["203.0.113.0/24"], "outbound": "select"}],
    "final": "select", "default_mark": 20835
  },
  "experimental": {
    "clash_api": {"external_controller": "127.0.0.1:9090", "secret": "s3cret-token",
                  "access_control_allow_origin": ["https://dash.example"],
                  "access_control_allow_private_network": true},
    "cache_file": {"enabled": true, "path": ")" + cacheFile + R"("}
  }
})";
}

class ControlApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string a = "cvc-a", b = "cvc-b";
    ASSERT_EQ(client_.run("ip link add " + a + " type veth peer name " + b + " netns " + server_.name()), 0);
    for (const auto& [ns, cmd] : std::vector<std::pair<const NetNs*, std::string>>{
             {&client_, "ip addr add 192.0.2.1/24 dev " + a},
             {&client_, "ip link set " + a + " up"},
             {&client_, "ip route add default via 192.0.2.2"},
             {&server_, "ip addr add 192.0.2.2/24 dev " + b},
             {&server_, "ip link set " + b + " up"},
             {&server_, std::string("ip addr add ") + kServer + "/32 dev lo"}}) {
      ASSERT_EQ(ns->run(cmd), 0) << cmd;
    }
    {
      EnterNetNs in(server_);
      service_.emplace();
    }
    ASSERT_TRUE(service_->ok());
    in_.emplace(client_);
  }

  void startEngine() {
    auto options = parseOptions(document("cache.db"));
    ASSERT_TRUE(options) << options.error().text;
    auto made = Instance::create(*options, Context::background(), state_.path());
    ASSERT_TRUE(made) << made.error().text;
    instance_ = std::move(*made);
    Status started = instance_->start();
    ASSERT_TRUE(started) << started.error().text;
  }

  void TearDown() override {
    if (instance_) static_cast<void>(instance_->close());
    instance_.reset();
    in_.reset();
  }

  NetNs client_{"cvc-c"}, server_{"cvc-s"};
  TempDir state_{"cvc-state"};
  std::optional<Service> service_;
  std::optional<EnterNetNs> in_;
  std::unique_ptr<Instance> instance_;
};

// An echo through the TUN to the service, or "" when the engine refused it.
std::string echoThroughTun(const std::string& message) {
  int fd = connectTo(kServer, kServicePort);
  if (fd < 0) return "";
  std::string got;
  if (sendAll(fd, message)) got = readSome(fd);
  ::close(fd);
  return got;
}

TEST_F(ControlApiTest, TheSecretIsRequiredAndHostileRequestsAreBounded) {
  ASSERT_NO_FATAL_FAILURE(startEngine());
  EXPECT_EQ(request("GET", "/version").status, 200);
  EXPECT_EQ(request("GET", "/version", "", {}).status, 401);
  EXPECT_EQ(request("GET", "/version", "", {"Authorization: Bearer wrong"}).status, 401);
  EXPECT_EQ(request("GET", "/version", "", {"Authorization: Bearer s3cret-token-and-more"}).status, 401);
  EXPECT_EQ(request("GET", "/version?token=s3cret-token", "", {}).status, 401)
      << "the query token is for WebSocket upgrades only";

  // CORS: a preflight needs no secret; only the listed origin is allowed.
  Reply pre = request("OPTIONS", "/proxies", "",
                      {"Origin: https://dash.example", "Access-Control-Request-Method: PUT",
                       "Access-Control-Request-Private-Network: true"});
  EXPECT_EQ(pre.status, 204);
  EXPECT_NE(pre.headers.find("Access-Control-Allow-Origin: https://dash.example"), std::string::npos);
  EXPECT_NE(pre.headers.find("Access-Control-Allow-Private-Network: true"), std::string::npos);
  Reply other = request("GET", "/version", "",
                        {"Authorization: Bearer s3cret-token", "Origin: https://evil.example"});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.headers.find("Access-Control-Allow-Origin"), std::string::npos);

  // An oversized head, an oversized body and a silent client are cut off,
  // and the server goes on answering.
  auto rawStatus = [](const std::string& bytes) {
    int fd = connectTo("127.0.0.1", 9090);
    if (fd < 0 || !sendAll(fd, bytes)) return std::string("no connection");
    std::string answer = readSome(fd);
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
  };
  EXPECT_EQ(rawStatus("GET /version HTTP/1.1\r\nAuthorization: Bearer s3cret-token\r\nX-Filler: " +
                      std::string(20000, 'a') + "\r\n\r\n"),
            "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(rawStatus("PATCH /configs HTTP/1.1\r\nAuthorization: Bearer s3cret-token\r\n"
                      "Content-Length: 70000\r\n\r\n"),
            "HTTP/1.1 413 Content Too Large");
  EXPECT_EQ(rawStatus("GET /version HTTP/1.1\r\n\r\n"), "HTTP/1.1 401 Unauthorized");
  int silent = connectTo("127.0.0.1", 9090);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(sendAll(silent, "GET /version HTTP/1.1\r\n"));
  auto start = std::chrono::steady_clock::now();
  timeval tv{15, 0};
  ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(readSome(silent), "") << "a request that never ends is closed";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(13));
  ::close(silent);

  // More connections than the bound: the extra ones are closed at once.
  std::vector<int> held;
  for (int i = 0; i < 32; i++) held.push_back(connectTo("127.0.0.1", 9090));
  int extra = connectTo("127.0.0.1", 9090);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(readSome(extra), "");
  ::close(extra);
  for (int fd : held) ::close(fd);
  // The closed ones leave room again (the accept loop prunes them).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(request("GET", "/version").status, 200);
}

TEST_F(ControlApiTest, SelectionsRouteTheEnginesTrafficAndPersist) {
  ASSERT_NO_FATAL_FAILURE(startEngine());
  Json proxies = request("GET", "/proxies").json();
  EXPECT_EQ(proxies["proxies"]["select"]["type"], "Selector");
  EXPECT_EQ(proxies["proxies"]["select"]["now"], "block");
  EXPECT_EQ(proxies["proxies"]["select"]["all"], (Json{"block", "direct"}));
  EXPECT_EQ(proxies["proxies"]["GLOBAL"]["now"], "select");
  EXPECT_EQ(request("GET", "/proxies/nope").status, 404);
  EXPECT_EQ(request("GET", "/group").json()["proxies"].size(), 2u);

  EXPECT_EQ(echoThroughTun("hello"), "") << "the selector starts on block";
  EXPECT_EQ(request("PUT", "/proxies/select", R"({"name":"direct"})").status, 204);
  EXPECT_EQ(echoThroughTun("hello"), "hello");
  EXPECT_EQ(request("GET", "/proxies/select").json()["now"], "direct");
  EXPECT_EQ(request("PUT", "/proxies/select", R"({"name":"auto"})").status, 400) << "not a member";
  EXPECT_EQ(request("PUT", "/proxies/direct", R"({"name":"block"})").status, 400) << "not a selector";
  EXPECT_EQ(request("PUT", "/proxies/select", R"({"name":)").status, 400);

  // Mode: clash_mode rules follow a PATCH.
  EXPECT_EQ(request("PUT", "/proxies/select", R"({"name":"block"})").status, 204);
  EXPECT_EQ(echoThroughTun("x"), "");
  Json configs = request("GET", "/configs").json();
  EXPECT_EQ(configs["mode"], "Rule");
  EXPECT_EQ(configs["mode-list"], (Json{"Rule", "Direct"}));
  EXPECT_EQ(configs["log-level"], "debug") << "no log.level: everything from trace up";
  EXPECT_EQ(request("PATCH", "/configs", R"({"mode":"direct"})").status, 204);
  EXPECT_EQ(request("GET", "/configs").json()["mode"], "Direct");
  EXPECT_EQ(echoThroughTun("via mode"), "via mode");
  EXPECT_EQ(request("PATCH", "/configs", R"({"mode":"global"})").status, 400);

  // Delay tests through a member and through a group.
  Json delay = request("GET", "/proxies/direct/delay?url=http%3A%2F%2F203.0.113.10%3A8080%2F&timeout=3000").json();
  EXPECT_GE(delay["delay"].get<int>(), 1);
  EXPECT_EQ(request("GET", "/proxies/block/delay?url=http://203.0.113.10:8080/&timeout=500").status, 504);
  EXPECT_EQ(request("GET", "/proxies/direct/delay?url=ftp://x/&timeout=500").status, 400);
  EXPECT_EQ(request("GET", "/proxies/direct/delay?url=http://x/").status, 400);
  Json group = request("GET", "/group/auto/delay?url=http://203.0.113.10:8080/&timeout=3000").json();
  EXPECT_TRUE(group.contains("direct"));
  EXPECT_FALSE(group.contains("block"));
  EXPECT_FALSE(request("GET", "/proxies/direct").json()["history"].empty());

  // The urltest group picks direct on its first round (a dial through it
  // starts measuring); the choice lands in the cache file with the selector's.
  EXPECT_EQ(request("PUT", "/proxies/select", R"({"name":"direct"})").status, 204);
  {
    auto stream = instance_->dialTcp("auto", Destination{kServer, kServicePort}, *Context::background());
    if (stream) (*stream)->close();
  }
  for (int i = 0; i < 50 && request("GET", "/proxies/auto").json()["now"] != "direct"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(request("GET", "/proxies/auto").json()["now"], "direct");
  ASSERT_TRUE(instance_->close());
  std::ifstream file(state_ / "cache.db");
  std::stringstream text;
  text << file.rdbuf();
  auto saved = parseJson(text.str());
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["stores"][""]["selected"], (Json{{"select", "direct"}, {"auto", "direct"}}));

  // The next instance starts on the saved choices.
  ASSERT_NO_FATAL_FAILURE(startEngine());
  EXPECT_EQ(request("GET", "/proxies/select").json()["now"], "direct");
  EXPECT_EQ(request("GET", "/proxies/auto").json()["now"], "direct");
  EXPECT_EQ(echoThroughTun("again"), "again");
}

TEST_F(ControlApiTest, ConnectionsAreListedAndClosed) {
  ASSERT_NO_FATAL_FAILURE(startEngine());
  ASSERT_EQ(request("PUT", "/proxies/select", R"({"name":"direct"})").status, 204);
  int a = connectTo(kServer, kServicePort), b = connectTo(kServer, kServicePort);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(sendAll(a, "ping"));
  ASSERT_EQ(readSome(a), "ping");
  ASSERT_TRUE(sendAll(b, "pong"));
  ASSERT_EQ(readSome(b), "pong");

  Json list = request("GET", "/connections").json();
  ASSERT_EQ(list["connections"].size(), 2u);
  const Json& first = list["connections"][0];
  EXPECT_EQ(first["metadata"]["destinationIP"], kServer);
  EXPECT_EQ(first["metadata"]["destinationPort"], "8080");
  EXPECT_EQ(first["metadata"]["network"], "tcp");
  EXPECT_EQ(first["chains"], (Json{"direct", "select"}));
  EXPECT_EQ(first["rule"], "ip_cidr");
  EXPECT_EQ(first["rulePayload"], "ip_cidr=203.0.113.0/24");
  EXPECT_EQ(list["uploadTotal"], 8);
  EXPECT_EQ(list["downloadTotal"], 8);
  EXPECT_EQ(first["upload"], 4);

  // One closed by id: its client sees the end; the other still echoes.
  std::string id = first["id"];
  EXPECT_EQ(request("DELETE", "/connections/" + id).status, 204);
  EXPECT_EQ(request("DELETE", "/connections/" + id).status, 404);
  // Exactly one of the two has ended; the survivor echoes.
  bool aAlive = sendAll(a, "1") && readSome(a) == "1";
  bool bAlive = sendAll(b, "2") && readSome(b) == "2";
  EXPECT_NE(aAlive, bAlive);
  EXPECT_EQ(request("GET", "/connections").json()["connections"].size(), 1u);

  EXPECT_EQ(request("DELETE", "/connections").status, 204);
  EXPECT_FALSE(sendAll(a, "3") && readSome(a) == "3");
  EXPECT_FALSE(sendAll(b, "4") && readSome(b) == "4");
  EXPECT_EQ(request("GET", "/connections").json()["connections"].size(), 0u);
  ::close(a);
  ::close(b);

  Json rules = request("GET", "/rules").json();
  ASSERT_EQ(rules["rules"].size(), 2u);
  EXPECT_EQ(rules["rules"][0], (Json{{"type", "clash_mode"}, {"payload", "clash_mode=Direct"}, {"proxy", "direct"}}));
}

TEST_F(ControlApiTest, StreamsArriveAsChunksAndWebSocketFrames) {
  ASSERT_NO_FATAL_FAILURE(startEngine());
  Json memory = asJson(firstStreamLine("/memory"));
  EXPECT_GT(memory["inuse"].get<uint64_t>(), 0u);

  std::string head;
  {
    WsClient ws("/traffic?token=s3cret-token", "", head);
    EXPECT_NE(head.find("HTTP/1.1 101"), std::string::npos) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
    auto [op, payload] = ws.next();
    EXPECT_EQ(op, 1);
    Json traffic = asJson(payload);
    EXPECT_TRUE(traffic.contains("up") && traffic.contains("down")) << payload;
    ws.send(0x89, "are you there");
    // The pong may follow a traffic frame already on its way.
    std::pair<int, std::string> reply;
    do reply = ws.next();
    while (reply.first == 1);
    EXPECT_EQ(reply, (std::pair<int, std::string>{10, "are you there"}));
    ws.send(0x88, std::string("\x03\xe8", 2));
    do reply = ws.next();
    while (reply.first == 1);
    EXPECT_EQ(reply.first, 8) << "the close is answered";
  }
  {
    WsClient ws("/logs?level=info", "Authorization: Bearer s3cret-token\r\n", head);
    ASSERT_NE(head.find("HTTP/1.1 101"), std::string::npos) << head;
    // The stream subscribes on the loop; give it a moment before the line.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(request("PATCH", "/configs", R"({"mode":"Direct"})").status, 204);
    auto [op, payload] = ws.next();
    EXPECT_EQ(op, 1);
    Json line = asJson(payload);
    EXPECT_EQ(line["type"], "info");
    EXPECT_EQ(line["payload"], "clash_api: mode changed to Direct");
  }
  {
    WsClient ws("/connections?token=s3cret-token", "", head);
    auto [op, payload] = ws.next();
    EXPECT_EQ(op, 1);
    EXPECT_TRUE(asJson(payload).contains("connections")) << payload;
  }
  WsClient refused("/traffic?token=wrong", "", head);
  EXPECT_NE(head.find("HTTP/1.1 401"), std::string::npos) << head;
  {
    WsClient ws("/logs?token=s3cret-token", "", head);
    ASSERT_NE(head.find("HTTP/1.1 101"), std::string::npos) << head;
    ws.send(0x01, "unmasked frames are a protocol fault");
  }
  EXPECT_EQ(request("GET", "/version").status, 200) << "the server outlives a faulty client";
}

TEST_F(ControlApiTest, TheLogStreamCarriesEachLinesLevelAndFiltersByIt) {
  ASSERT_NO_FATAL_FAILURE(startEngine());
  std::string head;
  EXPECT_EQ(request("GET", "/logs?level=verbose").status, 400);
  WsClient warnings("/logs?level=warning", "Authorization: Bearer s3cret-token\r\n", head);
  ASSERT_NE(head.find("HTTP/1.1 101"), std::string::npos) << head;
  WsClient everything("/logs?level=trace", "Authorization: Bearer s3cret-token\r\n", head);
  ASSERT_NE(head.find("HTTP/1.1 101"), std::string::npos) << head;
  // The streams subscribe on the loop; give them a moment before the lines.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string modeLine = "clash_api: mode changed to Direct";
  const std::pair<LogLevel, const char*> lines[] = {
      {LogLevel::trace, "a trace"}, {LogLevel::debug, "a debug"}, {LogLevel::warn, "a warning"},
      {LogLevel::error, "an error"}, {LogLevel::panic, "a panic"}};
  // This test's lines as a stream brings them, up to last; the engine's own
  // lines that may come between are passed by.
  using Lines = std::vector<std::pair<std::string, std::string>>;
  auto upTo = [&](WsClient& ws, const std::string& last) {
    Lines got;
    for (int frames = 0; frames < 1000; frames++) {
      auto [op, payload] = ws.next();
      if (op != 1) break;
      Json line = asJson(payload);
      std::string text = line["payload"];
      bool mine = text == "the end" || text == "a line of the daemon's own" || text == modeLine ||
                  std::any_of(std::begin(lines), std::end(lines),
                              [&](const auto& l) { return text == l.second; });
      if (mine) got.emplace_back(line["type"], text);
      if (text == last) break;
    }
    return got;
  };

  // The mode's line comes from the loop's thread, in no set order with the
  // test's own lines, so it is awaited first.
  EXPECT_EQ(request("PATCH", "/configs", R"({"mode":"Direct"})").status, 204);
  EXPECT_EQ(upTo(everything, modeLine), (Lines{{"info", modeLine}}));
  for (const auto& [level, text] : lines) logAt(level, text);
  logLine("a line of the daemon's own");
  logAt(LogLevel::error, "the end");
  EXPECT_EQ(upTo(everything, "the end"), (Lines{{"debug", "a trace"},
                                                {"debug", "a debug"},
                                                {"warning", "a warning"},
                                                {"error", "an error"},
                                                {"error", "a panic"},
                                                {"info", "a line of the daemon's own"},
                                                {"error", "the end"}}));
  EXPECT_EQ(upTo(warnings, "the end"), (Lines{{"warning", "a warning"},
                                              {"error", "an error"},
                                              {"error", "a panic"},
                                              {"error", "the end"}}));
}

}  // namespace
}  // namespace corvane::engine
