/*
 * Runs ApiClient against three loopback HTTPS servers named a.test, b.test and c.test, whose
 * certificates come from one test PKI. Every request goes through visit, which appends the host's
 * letter to a log and asks the replaceable route function for the reply. Each test sets route,
 * calls the client and checks the returned value or error text together with the visit log.
 * Together they cover how replies are classified, the body limit, the exact requests sent, the
 * config grant, refusals, redirects, connection reuse, and fallback across the default addresses.
 */
#include "api/api_client.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/https_server.h"

namespace corvane::app {
namespace {

using testing::HttpRequestSeen;
using testing::HttpResponseToSend;
using testing::HttpsServer;
using testing::TestPki;

// Three backends on loopback under the names a.test, b.test and c.test, all
// answering through one routing function that also logs the order of visits.
class ApiClientTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so pki_ exists before the servers that use its
  // certificates.
  ApiClientTest()
      : pki_({"a.test", "b.test", "c.test"}),
        a_(pki_, [this](const HttpRequestSeen& r) { return visit('a', r); }),
        b_(pki_, [this](const HttpRequestSeen& r) { return visit('b', r); }),
        c_(pki_, [this](const HttpRequestSeen& r) { return visit('c', r); }) {}

  // Servers answer on their own threads, so the log and route call are serialized under mu_.
  HttpResponseToSend visit(char host, const HttpRequestSeen& r) {
    std::lock_guard lock(mu_);
    visits_ += host;
    return route(host, r);
  }

  std::string base(char host) const {
    int port = host == 'a' ? a_.port() : host == 'b' ? b_.port() : c_.port();
    return std::string("https://") + host + ".test:" + std::to_string(port);
  }

  ApiClientOptions options() const {
    ApiClientOptions o;
    o.defaults = {base('a'), base('b'), base('c')};
    o.http.caFile = pki_.caFile();
    for (char h : {'a', 'b', 'c'}) {
      std::string url = base(h);
      o.http.resolve.push_back(url.substr(8) + ":127.0.0.1");
    }
    return o;
  }

  // Returns the log and clears it, so each check sees only the visits since the previous call.
  std::string visits() {
    std::lock_guard lock(mu_);
    return std::exchange(visits_, "");
  }

  // By default every host answers 200 with an empty location list.
  std::function<HttpResponseToSend(char, const HttpRequestSeen&)> route = [](char, const HttpRequestSeen&) {
    return HttpResponseToSend{200, R"({"locations":[]})", {}};
  };

  TestPki pki_;
  HttpsServer a_, b_, c_;
  std::mutex mu_;
  std::string visits_;
};

// One string per outcome: "ok " and the value, or the bare error text.
std::string outcome(const Result<Json>& r) { return r ? "ok " + r->dump() : r.error().text; }
std::string outcome(const Result<std::string>& r) { return r ? "ok " + *r : r.error().text; }

// The first base address answers as in the table; the second answers with a
// usable reply, so "ab" in the visits means the first counted as unreachable.
TEST_F(ApiClientTest, EveryOutcomeIsClassified) {
  // status and body are what host a sends; want is the expected outcome string and visits the
  // expected log.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
    std::string visits;
  } cases[] = {
      {"success", 200, R"({"locations":[{"id":"de"}]})", R"(ok [{"id":"de"}])", "a"},
      {"success without locations", 200, "[]", "ok []", "a"},
      {"null locations", 200, R"({"locations":null})", "ok null", "a"},
      {"refusal with error object", 403, R"({"error":{"code":"banned","message":"Device banned"}})",
       "API 403: Device banned", "a"},
      {"refusal without message", 401, R"({"error":"unauthorized"})", "API 401: HTTP 401", "a"},
      {"top-level code wins over error text", 409, R"({"code":"c","error":"e","message":"busy"})",
       "API 409: busy", "a"},
      {"empty code is no code", 400, R"({"code":"","message":"m"})", "ok [\"b\"]", "ab"},
      {"error object without code", 422, R"({"error":{"message":"m"}})", "ok [\"b\"]", "ab"},
      {"html error page", 404, "<html>not found</html>", "ok [\"b\"]", "ab"},
      {"server error with code", 503, R"({"error":"overloaded"})", "ok [\"b\"]", "ab"},
      {"bad JSON", 200, "{\"locations\":", "ok [\"b\"]", "ab"},
      {"not UTF-8", 200, "{\"locations\":\"\xff\"}", "ok [\"b\"]", "ab"},
  };
  for (const auto& c : cases) {
    // Captures this iteration's case by reference, so host a replays it while b always answers
    // with ["b"].
    route = [&](char host, const HttpRequestSeen&) {
      // Per the table, a 4xx is the backend's answer only with a non-empty code, given at top
      // level, as the error string or inside the error object. Otherwise, and for the 503, bad
      // JSON or invalid UTF-8, the client moves on to b.
      if (host == 'a') return HttpResponseToSend{c.status, c.body, {}};
      return HttpResponseToSend{200, R"({"locations":["b"]})", {}};
    };
    // A fresh client per case keeps the remembered address out of play.
    EXPECT_EQ(outcome(ApiClient(options()).fetch_locations(base('a'))), c.want) << c.name;
    EXPECT_EQ(visits(), c.visits) << c.name;
  }
}

TEST_F(ApiClientTest, BodyLimitIsTenMebibytes) {
  const std::string wrap = R"({"locations":""})";
  // The wrapper is 16 characters, so kBodyLimit - 16 x's make a body of exactly kBodyLimit bytes.
  std::string exact = R"({"locations":")" + std::string(kBodyLimit - wrap.size(), 'x') + "\"}";
  ASSERT_EQ(exact.size(), kBodyLimit);
  route = [&](char host, const HttpRequestSeen& r) {
    if (host == 'b') return HttpResponseToSend{200, R"({"locations":"b"})", {}};
    // Only the locations path gets the exact body; every other path gets one trailing space, a
    // body one byte over the limit.
    return HttpResponseToSend{200, r.target == "/v1/locations" ? exact : exact + " ", {}};
  };
  ApiClient client(options());
  auto r = client.fetch_locations(base('a'));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->get_ref<const std::string&>().size(), kBodyLimit - wrap.size());
  visits();
  // One byte more is unusable and counts as unreachable.
  EXPECT_EQ(outcome(client.register_device(base('a'), "d")), "auth response has no token");
  EXPECT_EQ(visits(), "ab");
}

TEST_F(ApiClientTest, RegistrationRequestAndReply) {
  std::string reply = R"({"token":"tok-1"})";
  route = [&](char, const HttpRequestSeen&) { return HttpResponseToSend{200, reply, {}}; };
  ApiClient client(options());
  auto token = client.register_device(base('a'), "desktop-x");
  ASSERT_TRUE(token) << token.error().text;
  EXPECT_EQ(*token, "tok-1");
  auto seen = a_.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/auth/device");
  // Members appear in sorted order, and registration sends no bearer token.
  EXPECT_EQ(seen.body, R"({"app_version":"0.2.5","device_id":"desktop-x","platform":"linux"})");
  EXPECT_EQ(seen.headers["content-type"], "application/json");
  EXPECT_EQ(seen.headers["user-agent"], "CorvaneDesktop/0.2.5");
  EXPECT_EQ(seen.headers.count("authorization"), 0u);

  reply = R"({"token":""})";
  // An empty token string is still a token.
  EXPECT_EQ(*client.register_device(base('a'), "d"), "");
  // A null token, a missing token field and a non-object reply all count as no token.
  for (const char* bad : {R"({"token":null})", R"({"tok":"x"})", R"(["token"])"}) {
    reply = bad;
    EXPECT_EQ(outcome(client.register_device(base('a'), "d")), "auth response has no token") << bad;
  }
}

TEST_F(ApiClientTest, ConfigRequestAndGrant) {
  std::string reply;
  route = [&](char, const HttpRequestSeen&) { return HttpResponseToSend{200, reply, {}}; };
  ApiClient client(options());

  reply = R"({"config":{"outbounds":[]},"sni_variants":3})";
  // The arguments are location, protocol, split_ru and an SNI variant; a variant of 0 is left out
  // of the query.
  auto g = client.fetch_config(base('a'), "tok", {"de fra/ü", "vless", false, 0});
  ASSERT_TRUE(g.ok()) << g.error.text();
  EXPECT_EQ(g.grant->location, "de fra/ü");
  EXPECT_EQ(g.grant->protocol, "vless");
  EXPECT_EQ(g.grant->config, Json::parse(R"({"outbounds":[]})"));
  EXPECT_EQ(g.grant->sni_variant, 0u);
  EXPECT_EQ(g.grant->sni_variants, 3u);
  auto seen = a_.requests().back();
  // The space becomes "+", "/" becomes "%2F" and "ü" its UTF-8 bytes "%C3%BC". Location and
  // protocol come from the request because the reply omits them.
  EXPECT_EQ(seen.target, "/v1/config?location=de+fra%2F%C3%BC&protocol=vless&split_ru=false");
  EXPECT_EQ(seen.headers["authorization"], "Bearer tok");

  // The reply's own location and protocol win; 4294967298 is 2^32 + 2 and keeps its low 32 bits,
  // 2, while the negative count comes back as 1. A null config still counts as present.
  reply = R"({"config":null,"location":"nl","protocol":"hysteria2","sni_variant":4294967298,"sni_variants":-2})";
  g = client.fetch_config(base('a'), "tok", {"auto", "auto", true, 2});
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(a_.requests().back().target, "/v1/config?location=auto&protocol=auto&split_ru=true&sni_variant=2");
  EXPECT_TRUE(g.grant->config.is_null());
  EXPECT_EQ(g.grant->location, "nl");
  EXPECT_EQ(g.grant->protocol, "hysteria2");
  EXPECT_EQ(g.grant->sni_variant, 2u) << "low 32 bits";
  EXPECT_EQ(g.grant->sni_variants, 1u);

  // A missing config member, an array or a string reply is "response has no config".
  for (const char* bad : {"{}", "[1]", R"("config")"}) {
    reply = bad;
    g = client.fetch_config(base('a'), "tok", {"de", "vless", true, 0});
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error.text(), "response has no config") << bad;
  }
}

TEST_F(ApiClientTest, ConfigRefusalWith401IsUnauthorized) {
  route = [](char, const HttpRequestSeen&) { return HttpResponseToSend{401, R"({"error":"unauthorized"})", {}}; };
  ApiClient client(options());
  auto g = client.fetch_config(base('a'), "old", {"de", "vless", true, 0});
  ASSERT_FALSE(g.ok());
  // A 401 on config is marked unauthorized and not retried elsewhere: the log shows only "a".
  EXPECT_TRUE(g.error.unauthorized);
  EXPECT_EQ(visits(), "a");
}

TEST_F(ApiClientTest, RedirectsDropAuthorizationAcrossHosts) {
  route = [&](char host, const HttpRequestSeen& r) {
    if (host == 'a' && r.target.starts_with("/v1/config"))
      return HttpResponseToSend{302, "", {"Location: /moved"}};
    return HttpResponseToSend{200, R"({"config":{}})", {}};
  };
  ApiClient client(options());
  ASSERT_TRUE(client.fetch_config(base('a'), "secret", {"de", "vless", true, 0}).ok());
  EXPECT_EQ(visits(), "aa");
  EXPECT_EQ(a_.requests().back().headers["authorization"], "Bearer secret") << "same host keeps it";

  route = [&](char host, const HttpRequestSeen&) {
    // Redirected to b.test, the request reaches b without any Authorization header.
    if (host == 'a') return HttpResponseToSend{302, "", {"Location: " + base('b') + "/v1/config"}};
    return HttpResponseToSend{200, R"({"config":{}})", {}};
  };
  ASSERT_TRUE(client.fetch_config(base('a'), "secret", {"de", "vless", true, 0}).ok());
  EXPECT_EQ(visits(), "ab");
  EXPECT_EQ(b_.requests().back().headers.count("authorization"), 0u);
}

TEST_F(ApiClientTest, RedirectLoopAndDeadAddressAreUnreachable) {
  route = [&](char host, const HttpRequestSeen&) {
    // Every host redirects to its own locations path, forming an endless loop.
    return HttpResponseToSend{302, "", {"Location: " + base(host) + "/v1/locations"}};
  };
  ApiClient client(options());
  EXPECT_EQ(outcome(client.fetch_locations(base('c'))), "code:api_unreachable");
  // The client gives up after five redirects and reports api_unreachable instead of an HTTP error.
  EXPECT_EQ(visits(), "cccccc") << "the first request and five redirects";

  // A port with nothing listening is pinned like the others, so the failure is a refused
  // connection, not a name lookup.
  std::string dead = "https://a.test:" + std::to_string(testing::closedPort());
  auto o = options();
  o.http.resolve.push_back(dead.substr(8) + ":127.0.0.1");
  EXPECT_EQ(outcome(ApiClient(o).fetch_locations(dead)), "code:api_unreachable");

  // A certificate from an unknown authority is no answer either.
  o = options();
  // Without the test CA the servers' certificates cannot be verified.
  o.http.caFile.clear();
  EXPECT_EQ(outcome(ApiClient(o).fetch_locations(base('c'))), "code:api_unreachable");
}

// One client serves a whole connect: later operations, also from several
// threads at once, reuse the connections of earlier ones.
TEST_F(ApiClientTest, OperationsReuseConnections) {
  // Only a keeps connections open, so only its connection count is checked.
  a_.keepAlive(true);
  route = [](char, const HttpRequestSeen& r) {
    if (r.method == "POST") return HttpResponseToSend{200, R"({"token":"t"})", {}};
    if (r.target.starts_with("/v1/config")) return HttpResponseToSend{200, R"({"config":{}})", {}};
    return HttpResponseToSend{200, R"({"locations":[]})", {}};
  };
  {
    ApiClient client(options());
    ASSERT_TRUE(client.register_device(base('a'), "desktop-1"));
    ASSERT_TRUE(client.fetch_locations(base('a')));
    ASSERT_TRUE(client.fetch_config(base('a'), "t", {"de", "vless", true, 0}).ok());
    EXPECT_EQ(a_.connections(), 1) << "one connection for three operations in a row";

    std::vector<std::jthread> parallel;
    for (int i = 0; i < 4; i++)
      parallel.emplace_back([&] { EXPECT_TRUE(client.fetch_config(base('a'), "t", {"de", "vless", true, 0}).ok()); });
    // Clearing the vector joins all four jthreads before the count is read.
    parallel.clear();
    int afterParallel = a_.connections();
    // At most one connection per parallel thread.
    EXPECT_LE(afterParallel, 4);
    for (int i = 0; i < 4; i++) ASSERT_TRUE(client.fetch_locations(base('a')));
    EXPECT_EQ(a_.connections(), afterParallel) << "the parallel ones' connections are used again";
  }
  // Three sequential operations, four parallel and four more sequential: 11 requests in all.
  EXPECT_EQ(a_.requests().size(), 11u);
}

TEST_F(ApiClientTest, DefaultAddressesAreTriedInOrderAndTheAnsweringOneRemembered) {
  std::string healthy = "b";
  route = [&](char host, const HttpRequestSeen&) {
    if (healthy.find(host) == std::string::npos) return HttpResponseToSend{503, "", {}};
    return HttpResponseToSend{200, R"({"locations":[]})", {}};
  };
  ApiClient client(options());
  // Surrounding whitespace and trailing slashes are removed, so this still names the first default
  // and the fallback list applies.
  std::string primary = "  " + base('a') + "///\t";
  ASSERT_TRUE(client.fetch_locations(primary));
  EXPECT_EQ(visits(), "ab");
  EXPECT_EQ(client.rememberedBase(), base('b'));

  healthy = "c";
  ASSERT_TRUE(client.fetch_locations(""));
  // The remembered address b is tried first, then the others in list order: a, then c.
  EXPECT_EQ(visits(), "bac");
  EXPECT_EQ(client.rememberedBase(), base('c'));

  healthy = "";
  EXPECT_EQ(outcome(client.fetch_locations(base('a'))), "code:api_unreachable");
  // When no address answers, every one is tried once, the remembered c first, and c stays
  // remembered.
  EXPECT_EQ(visits(), "cab");

  // A custom address is used alone and never remembered.
  healthy = "b";
  // base('b') is not the first default, so per the expectations it counts as a custom address:
  // tried alone, and c stays remembered.
  ASSERT_TRUE(client.fetch_locations(base('b') + "/"));
  EXPECT_EQ(visits(), "b");
  EXPECT_EQ(client.rememberedBase(), base('c'));
}

}  // namespace
}  // namespace corvane::app
