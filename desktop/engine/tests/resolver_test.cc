// Server names looked up through the document's DNS servers, in a network
// namespace of the test's own: the network's resolver lies about the node,
// a DNS-over-HTTPS server tells the truth, and the fields of the document
// pick which one is asked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/tests/dns_servers.h"
#include "engine/tests/netns_fixture.h"
#include "engine/tests/temp_dir.h"

namespace corvane::engine {
namespace {

using namespace corvane::testing;

// The name in a query, lower case; "" when it cannot be read.
std::string nameIn(const Bytes& query) {
  auto q = dns::parseQuery(query);
  return q ? q->name : "";
}

// A listening socket on address:port in the current namespace.
int listenOn(const char* address, uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
  // The address starts zeroed, so bind takes a free port, and getsockname writes the bound address
  // back into a through len; that is how the chosen port reaches the caller.
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("listen");
  *port = ntohs(a.sin_port);
  return fd;
}

// Replaces every NETWORK and DOH placeholder with its port in decimal, so "server_port":DOH with
// doh at 8053 becomes "server_port":8053. The search restarts from the front after each
// replacement, which ends because digits never form either key.
std::string withPorts(std::string text, uint16_t network, uint16_t doh) {
  for (auto [key, port] : {std::pair{"NETWORK", network}, std::pair{"DOH", doh}})
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, std::string_view(key).size(), std::to_string(port));
  return text;
}

TEST(ServerNames, AreLookedUpThroughTheNamedDnsServer) {
  NetNs ns("cvres");
  // Both addresses sit on the namespace's loopback: the node listens on the first, and the network
  // resolver's lie points at the second.
  ASSERT_EQ(ns.run("ip addr add 192.0.2.10/32 dev lo"), 0);
  ASSERT_EQ(ns.run("ip addr add 192.0.2.66/32 dev lo"), 0);
  // Sockets made after this line belong to the namespace, so the listener and both DNS servers
  // must be created below it.
  EnterNetNs inside(ns);

  // The DoH server's certificate chains to ca; other's PEM goes into SSL_CERT_FILE whenever the
  // system store must not trust that server.
  TestCa other;
  TestCa ca;
  std::string caPem = ca.dir() + "/ca.pem", otherPem = other.dir() + "/ca.pem";
  TempDir state("cvres-state");
  // Documents name the anchor as certificates/ca.pem relative to the state path; the last case
  // shows that a path outside certificates/ fails the start.
  std::filesystem::create_directory(state / "certificates");
  std::filesystem::copy_file(caPem, state / "certificates/ca.pem");

  // The node listens at 192.0.2.10; nothing does at the lie's 192.0.2.66.
  uint16_t port = 0;
  int node = listenOn("192.0.2.10", &port);
  // Answers node.test with an address where nothing listens, so a dial resolved here fails;
  // vless.test resolves to loopback, so a DoH server can be reached by that name; any other name
  // gets an empty answer.
  UdpDnsServer network([](const Bytes& q) {
    if (nameIn(q) == "node.test") return answerWith(q, std::array<uint8_t, 4>{192, 0, 2, 66});
    if (nameIn(q) == "vless.test") return answerWith(q, std::array<uint8_t, 4>{127, 0, 0, 1});
    return answerWith(q, std::nullopt);
  });
  // Only this server gives node.test the node's real address, so reaches is true exactly when the
  // lookup was sent here.
  SecureDnsServer doh(ca, Speaks::doh, [](const Bytes& q) {
    if (nameIn(q) == "node.test") return answerWith(q, std::array<uint8_t, 4>{192, 0, 2, 10});
    return answerWith(q, std::nullopt);
  });
  ASSERT_TRUE(network.ok() && doh.ok());

  // Reached by address, with TLS checked against the name vless.test and the anchor from the state
  // directory.
  const std::string dohByAddress =
      R"({"type":"https","tag":"doh","server":"127.0.0.1","server_port":DOH,
          "tls":{"server_name":"vless.test","certificate_path":"certificates/ca.pem"}})";
  struct Case {
    const char* name;
    std::string doh;     // the DoH server object
    std::string direct;  // extra fields of the direct outbound
    std::string dns;     // extra fields of the dns section
    std::string route;   // the route section's fields
    bool systemTrustsCa;  // SSL_CERT_FILE holds the DoH server's CA
    bool reaches;        // the dial gets to the node
    std::string startError;  // part of the start's error; "" when it starts
  };
  // The ipv6_only cases name the DoH server yet expect no reach, as do the cases where its
  // certificate is not trusted.
  const std::vector<Case> cases = {
      {"the network's resolver lies", dohByAddress, "", "", "", false, false, ""},
      {"domain_resolver names the DoH server", dohByAddress, R"(,"domain_resolver":"doh")", "", "",
       false, true, ""},
      {"and its strategy picks the family", dohByAddress,
       R"(,"domain_resolver":{"server":"doh","strategy":"ipv6_only"})", "", "", false, false, ""},
      {"route.default_domain_resolver", dohByAddress, "", "", R"("default_domain_resolver":"doh")",
       false, true, ""},
      {"a DNS rule for outbound lookups", dohByAddress, "",
       R"(,"rules":[{"outbound":"any","server":"doh"}])", "", false, true, ""},
      {"dns.final", dohByAddress, "", R"(,"final":"doh")", "", false, true, ""},
      {"dns.strategy", dohByAddress, "", R"(,"final":"doh","strategy":"ipv6_only")", "", false, false,
       ""},
      {"without the document's anchor the DoH server is not trusted",
       R"({"type":"https","tag":"doh","server":"127.0.0.1","server_port":DOH,"tls":{"server_name":"vless.test"}})",
       R"(,"domain_resolver":"doh")", "", "", false, false, ""},
      {"a DoH server named through another server",
       R"({"type":"https","tag":"doh","server":"vless.test","server_port":DOH,"domain_resolver":"network",
           "tls":{"certificate_path":"certificates/ca.pem"}})",
       R"(,"domain_resolver":"doh")", "", "", false, true, ""},
      {"a legacy server with address_resolver through a detour",
       R"({"tag":"doh","address":"https://vless.test:DOH/dns-query","address_resolver":"network","detour":"direct"})",
       "", R"(,"final":"doh")", "", true, true, ""},
      {"a certificate file outside certificates/",
       R"({"type":"https","tag":"doh","server":"127.0.0.1","server_port":DOH,
           "tls":{"server_name":"vless.test","certificate_path":"rule-sets/ca.pem"}})",
       "", "", "", false, false,
       R"(dns.servers[1].tls.certificate_path: "rule-sets/ca.pem" is not allowed)"},
  };
  // Each case builds and closes its own instance against the same state directory. SSL_CERT_FILE
  // is set before the instance exists, and only the legacy case lets the system store trust the
  // DoH server.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SSL_CERT_FILE", (c.systemTrustsCa ? caPem : otherPem).c_str(), 1);
    // The UDP server comes first, so the DoH object is dns.servers[1], the index the last case's
    // error names.
    std::string text = withPorts(
        R"({"dns":{"servers":[{"type":"udp","tag":"network","server":"127.0.0.1","server_port":NETWORK},)" +
            c.doh + R"(],"final":"network")" + c.dns + R"(},
            "outbounds":[{"type":"direct","tag":"direct")" + c.direct + R"(}],
            "route":{)" + c.route + "}}",
        network.port(), doh.port());
    auto options = parseOptions(text);
    ASSERT_TRUE(options) << options.error().text;
    auto ctx = Context::background();
    auto instance = Instance::create(*options, ctx, state.path());
    ASSERT_TRUE(instance) << instance.error().text;
    auto started = (*instance)->start();
    // A case that must fail to start checks only for part of the message, then skips the dial and
    // the close.
    if (!c.startError.empty()) {
      ASSERT_FALSE(started);
      EXPECT_NE(started.error().text.find(c.startError), std::string::npos) << started.error().text;
      continue;
    }
    ASSERT_TRUE(started) << started.error().text;
    // Dials node.test through the direct outbound, so the address the node is reached at depends
    // only on which server answered the lookup.
    auto stream = (*instance)->dialTcp("direct", {"node.test", port}, *ctx);
    EXPECT_EQ(stream.ok(), c.reaches) << (stream ? "" : stream.error().text);
    if (stream) (*stream)->close();
    // Closing here frees the instance before the next case starts another one on the same state
    // directory and ports.
    ASSERT_TRUE((*instance)->close());
  }
  ::close(node);
}

}  // namespace
}  // namespace corvane::engine
