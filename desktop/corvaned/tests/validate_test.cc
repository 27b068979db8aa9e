/*
 * Tests validateConfig, which admits or refuses a JSON config document and returns a Status whose
 * error text the cases compare. doc builds an admitted document from inbound and outbound list
 * fragments, and the helpers below change one field of it at a time, so each case tests one rule.
 * The cases fix the order in which rules are checked, that keys are matched in any case with the
 * last spelling winning, which file paths may name places below the state directory, the byte size
 * limit and the nesting depth limit.
 */
#include "corvaned/validate.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

using namespace corvane;

namespace {

// A document the check admits, with ins and outs spliced into its lists.
std::string doc(const std::string& ins, const std::string& outs, const std::string& rest = "") {
  // ins and outs are pasted raw: "" gives an empty list, and callers supply commas between
  // elements. rest must begin with a comma. For example, doc(kTun, kDirect) gives
  // {"inbounds":[tun],"outbounds":[direct]}.
  return R"({"inbounds":[)" + ins + R"(],"outbounds":[)" + outs + "]" + rest + "}";
}

// With kDirect, the smallest document the check admits.
const std::string kTun = R"({"type":"tun","address":["172.19.0.1/30"]})";
const std::string kDirect = R"({"type":"direct","tag":"direct"})";

// The secret defaults to non-empty, so only cases that pass "" test the secret rule.
std::string clash(const std::string& controller, const std::string& secret = "s3cret") {
  return doc(kTun, kDirect,
             R"(,"experimental":{"clash_api":{"external_controller":")" + controller +
                 R"(","secret":")" + secret + R"("}})");
}

// A document and what the check says of it.
struct Verdict {
  std::string name;
  std::string doc;
  std::string want;  // the whole error; empty: admitted
};

// Unlike RulesInOrder, each expected error here must match the whole text.
void expectVerdicts(std::span<const Verdict> cases) {
  for (const auto& c : cases) {
    Status got = validateConfig(c.doc);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().text);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text, c.want) << c.name;
    }
  }
}

}  // namespace

// Each case name says which rule wins when several apply. The check runs in this order: emptiness,
// JSON shape, inbounds present (JSON null counts as none), inbound kinds, outbounds present,
// outbound kinds, endpoints and services, clash_api, then v2ray_api. A clash controller is
// admitted when empty or when it is a bracketed-v6 or v4 loopback address with a port in 0..65535.
// v2ray_api is refused even when null.
TEST(ValidateConfig, RulesInOrder) {
  struct Case {
    std::string name;
    std::string doc;
    std::string want;  // empty: admitted
  } cases[] = {
      {"minimal", doc(kTun, kDirect), ""},
      {"empty", "", "empty config"},
      {"not json", "{inbounds", "invalid JSON: "},
      {"top-level list", "[]", "invalid JSON: "},
      {"top-level string", R"("x")", "invalid JSON: "},
      {"inbounds not a list", R"({"inbounds":{}})", "invalid JSON: "},
      {"inbound element not an object", R"({"inbounds":[1]})", "invalid JSON: "},
      {"endpoints not a list", doc(kTun, kDirect, R"(,"endpoints":{})"), "invalid JSON: "},
      {"experimental not an object", doc(kTun, kDirect, R"(,"experimental":[])"),
       "invalid JSON: "},
      {"null document", "null", "config has no inbounds"},
      {"empty inbounds", doc("", kDirect), "config has no inbounds"},
      {"null inbounds", R"({"inbounds":null,"outbounds":[{"type":"direct"}]})",
       "config has no inbounds"},
      {"proxy listener inbound", doc(R"({"type":"mixed","listen":"0.0.0.0"})", kDirect),
       R"(inbound type "mixed" is not allowed)"},
      {"inbound without type", doc("{}", kDirect), R"(inbound type "" is not allowed)"},
      {"null inbound element", doc("null", kDirect), R"(inbound type "" is not allowed)"},
      {"type not a string", doc(R"({"type":1})", kDirect), R"(inbound type "" is not allowed)"},
      {"inner keys in any case, as the engine reads them", doc(R"({"Type":"tun"})", kDirect),
       ""},
      {"kind names are case-sensitive", doc(R"({"type":"TUN"})", kDirect),
       R"(inbound type "TUN" is not allowed)"},
      {"bad inbound wins over missing outbounds", R"({"inbounds":[{"type":"socks"}]})",
       R"(inbound type "socks" is not allowed)"},
      {"no outbounds", doc(kTun, ""), "config has no outbounds"},
      {"admitted outbound kinds",
       doc(kTun, R"({"type":"vless"},{"type":"selector"},{"type":"direct"},{"type":"block"},)"
                 R"({"type":"hysteria2"},{"type":"urltest"})"),
       ""},
      {"other outbound kind", doc(kTun, R"({"type":"vless"},{"type":"shadowsocks"})"),
       R"(outbound type "shadowsocks" is not allowed)"},
      {"quoting escapes", doc(kTun, R"({"type":"a\"b"})"),
       R"(outbound type "a\"b" is not allowed)"},
      {"empty endpoints", doc(kTun, kDirect, R"(,"endpoints":[],"services":null)"), ""},
      {"one endpoint", doc(kTun, kDirect, R"(,"endpoints":[{}])"),
       "endpoints/services are not allowed"},
      {"one service", doc(kTun, kDirect, R"(,"services":[null])"),
       "endpoints/services are not allowed"},
      {"clash v4 loopback", clash("127.0.0.1:9090"), ""},
      {"clash other 127 address", clash("127.3.2.1:0"), ""},
      {"clash v6 loopback", clash("[::1]:9090"), ""},
      {"clash empty controller", clash(""), ""},
      {"clash served without a secret", clash("127.0.0.1:9090", ""), "clash_api must have a secret"},
      {"clash not served needs no secret", clash("", ""), ""},
      {"clash any address", clash("0.0.0.0:9090"), "clash_api must be loopback-only"},
      {"clash host name", clash("localhost:9090"), "clash_api must be loopback-only"},
      {"clash bare port", clash(":9090"), "clash_api must be loopback-only"},
      {"clash no port", clash("127.0.0.1"), "clash_api must be loopback-only"},
      {"clash v6 without brackets", clash("::1:9090"), "clash_api must be loopback-only"},
      {"clash port out of range", clash("127.0.0.1:65536"), "clash_api must be loopback-only"},
      {"clash v4 in brackets", clash("[127.0.0.1]:80"), "clash_api must be loopback-only"},
      {"clash controller not a string",
       doc(kTun, kDirect, R"(,"experimental":{"clash_api":{"external_controller":7}})"), ""},
      {"clash not an object", doc(kTun, kDirect, R"(,"experimental":{"clash_api":"0.0.0.0:1"})"),
       ""},
      {"v2ray null", doc(kTun, kDirect, R"(,"experimental":{"v2ray_api":null})"),
       "v2ray_api is not allowed"},
      {"clash checked before v2ray",
       doc(kTun, kDirect,
           R"(,"experimental":{"v2ray_api":{},"clash_api":{"external_controller":"1.2.3.4:1"}})"),
       "clash_api must be loopback-only"},
      {"top-level keys in any case, last wins",
       R"({"INBOUNDS":[{"type":"socks"}],"Inbounds":[{"type":"tun"}],"outbounds":[{"type":"direct"}]})",
       ""},
      {"unknown keys ignored", doc(kTun, kDirect, R"(,"route":{"rules":[1,2]},"log":7)"), ""},
  };
  for (const auto& c : cases) {
    Status got = validateConfig(c.doc);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().text);
    } else {
      ASSERT_FALSE(got) << c.name;
      // An expected text that ends in a space, such as "invalid JSON: ", is only a prefix, because
      // the parser's own message follows it; any other text must match whole.
      EXPECT_EQ(got.error().text.substr(0, c.want.size()), c.want) << c.name;
      if (c.want.back() != ' ') {
        EXPECT_EQ(got.error().text, c.want) << c.name;
      }
    }
  }
}

// Appends body as the experimental section of the minimal document.
std::string experimental(const std::string& body) {
  return doc(kTun, kDirect, R"(,"experimental":)" + body);
}

std::string ruleSet(const std::string& set) {
  return doc(kTun, kDirect, R"(,"route":{"rule_set":[)" + set + "]}");
}

// The path is pasted into a JSON string, so R"(a\n.db)" reaches the check as a real newline, a
// control character.
std::string cacheAt(const std::string& path) {
  return experimental(R"({"cache_file":{"enabled":true,"path":")" + path + R"("}})");
}

std::string localAt(const std::string& path) {
  // A local binary rule set tagged geo; only its path varies.
  return ruleSet(R"({"type":"local","tag":"geo","format":"binary","path":")" + path + R"("})");
}

// A vless outbound with TLS trusting the certificate at path, so the check must follow
// certificate_path inside outbounds.
std::string vlessTrusting(const std::string& path) {
  return doc(kTun, R"({"type":"vless","tag":"proxy","server":"192.0.2.1","server_port":443,
      "uuid":"21a95e88-77de-4d5c-bb60-582d4a9cc467","tls":{"enabled":true,"certificate_path":")" +
                       path + R"("}})");
}

// A DNS-over-HTTPS server trusting a certificate, so the same check applies under dns.servers.
std::string dohTrusting(const std::string& path) {
  return doc(kTun, kDirect, R"(,"dns":{"servers":[{"type":"https","tag":"h","server":"192.0.2.53",
      "tls":{"certificate_path":")" + path + R"("}}]})");
}

// Documents whose keys the engine reads differently from a plain exact-case,
// first-or-last lookup: the check must see what the engine will run.
TEST(ValidateConfig, SeesTheDocumentAsTheEngineReadsIt) {
  // Keys match in any case and the last spelling wins, but a null leaves the earlier value in
  // place. Experimental sections under different spellings are merged, and endpoints are counted
  // over every spelling.
  const Verdict cases[] = {
      {"kind given twice, the last in another case",
       doc(kTun, R"({"type":"direct","Type":"socks"})"), R"(outbound type "socks" is not allowed)"},
      {"v2ray_api in capitals", experimental(R"({"V2RAY_API":{}})"), "v2ray_api is not allowed"},
      {"v2ray_api in an earlier experimental section, which the engine merges",
       doc(kTun, kDirect, R"(,"experimental":{"v2ray_api":{}},"Experimental":{})"),
       "v2ray_api is not allowed"},
      {"clash_api in an earlier experimental section",
       doc(kTun, kDirect,
           R"(,"experimental":{"clash_api":{"external_controller":"0.0.0.0:1"}},"EXPERIMENTAL":{})"),
       "clash_api must be loopback-only"},
      {"a null controller leaves the earlier one",
       experimental(
           R"({"clash_api":{"external_controller":"0.0.0.0:9090","External_Controller":null}})"),
       "clash_api must be loopback-only"},
      {"a null list leaves the earlier one",
       R"({"inbounds":[{"type":"socks"}],"Inbounds":null,"outbounds":[{"type":"direct"}]})",
       R"(inbound type "socks" is not allowed)"},
      {"endpoints counted over both spellings",
       doc(kTun, kDirect, R"(,"endpoints":[{}],"Endpoints":[])"),
       "endpoints/services are not allowed"},
      {"a key given three times takes the last",
       R"({"inbounds":[{"type":"tun"}],"INBOUNDS":[{"type":"tun"}],"inbounds":[{"type":"socks"}],)"
       R"("outbounds":[{"type":"direct"}]})",
       R"(inbound type "socks" is not allowed)"},
  };
  expectVerdicts(cases);
}

// The cache file, local rule sets and trusted certificates are files a root
// process writes and reads: only names below the state directory pass.
TEST(ValidateConfig, FilesOnlyBelowTheStateDirectory) {
  // Each error names the field path, then the quoted path, then the reason, as these prefixes
  // show.
  const std::string cacheField = "experimental.cache_file.path ";
  const std::string setField = "route.rule_set[0].path ";
  // A path must be relative and contain no "..", empty or "." component, and no control character.
  // A cache must end in .db and stay out of rule-sets/ and certificates/, is checked even when
  // disabled, and may be omitted. A local rule set must lie strictly below rule-sets/ and a
  // certificate below certificates/; a remote rule set has no path to check.
  const Verdict cases[] = {
      {"default cache name", experimental(R"({"cache_file":{"enabled":true}})"), ""},
      {"cache in the state directory", cacheAt("cache.db"), ""},
      {"cache in a subdirectory", cacheAt("profiles/one.db"), ""},
      {"absolute cache", cacheAt("/etc/cron.d/x.db"),
       cacheField + R"("/etc/cron.d/x.db" is not allowed: absolute path)"},
      {"cache above the directory", cacheAt("../x.db"),
       cacheField + R"("../x.db" is not allowed: ".." component)"},
      {"cache climbing out midway", cacheAt("a/../../x.db"),
       cacheField + R"("a/../../x.db" is not allowed: ".." component)"},
      {"cache over the kill switch's state", cacheAt("killswitch.json"),
       cacheField + R"("killswitch.json" is not allowed: file name must end in .db)"},
      {"cache among the rule sets", cacheAt("rule-sets/x.db"),
       cacheField + R"("rule-sets/x.db" is not allowed: rule-sets/ holds local rule sets)"},
      {"dot component", cacheAt("./cache.db"),
       cacheField + R"("./cache.db" is not allowed: empty or "." component)"},
      {"control character", cacheAt(R"(a\n.db)"),
       cacheField + R"("a\n.db" is not allowed: control character)"},
      {"refused even when disabled",
       experimental(R"({"cache_file":{"enabled":false,"path":"/x.db"}})"),
       cacheField + R"("/x.db" is not allowed: absolute path)"},
      {"keys in any case", experimental(R"({"Cache_File":{"PATH":"/x.db"}})"),
       cacheField + R"("/x.db" is not allowed: absolute path)"},
      {"local rule set below rule-sets", localAt("rule-sets/geo.srs"), ""},
      {"remote rule set",
       ruleSet(R"({"type":"remote","tag":"geo","url":"https://rules.test/geo.srs"})"), ""},
      {"local rule set anywhere", localAt("/etc/shadow"),
       setField + R"("/etc/shadow" is not allowed: absolute path)"},
      {"local rule set beside the cache", localAt("cache.db"),
       setField + R"("cache.db" is not allowed: local rule sets lie below rule-sets/)"},
      {"local rule set climbing out", localAt("rule-sets/../killswitch.json"),
       setField + R"("rule-sets/../killswitch.json" is not allowed: ".." component)"},
      {"the directory itself", localAt("rule-sets"),
       setField + R"("rule-sets" is not allowed: local rule sets lie below rule-sets/)"},
      {"cache among the certificates", cacheAt("certificates/x.db"),
       cacheField + R"("certificates/x.db" is not allowed: certificates/ holds trusted certificates)"},
      {"certificate below certificates", vlessTrusting("certificates/ca.pem"), ""},
      {"outbound certificate anywhere", vlessTrusting("/etc/ssl/private/key.pem"),
       R"(outbounds[0].tls.certificate_path "/etc/ssl/private/key.pem" is not allowed: absolute path)"},
      {"DNS server certificate beside the rule sets", dohTrusting("rule-sets/ca.pem"),
       R"(dns.servers[0].tls.certificate_path "rule-sets/ca.pem" is not allowed: trusted certificates lie below certificates/)"},
  };
  expectVerdicts(cases);
}

TEST(ValidateConfig, SizeLimitCountsBytesAsTheyArrived) {
  std::string base = doc(kTun, kDirect);
  std::string exact = base;
  // Pads with spaces before the closing brace, which keeps the JSON valid, until it reaches
  // exactly kMaxConfigBytes.
  exact.insert(exact.size() - 1, std::string(kMaxConfigBytes - base.size(), ' '));
  ASSERT_EQ(exact.size(), kMaxConfigBytes);
  EXPECT_TRUE(validateConfig(exact));
  exact.insert(exact.size() - 1, " ");
  Status tooLarge = validateConfig(exact);
  ASSERT_FALSE(tooLarge);
  // The limit is inclusive: one byte over, 262145, is refused, and the count is reported.
  EXPECT_EQ(tooLarge.error().text, "config too large (262145 bytes)");
}

TEST(ValidateConfig, DeepNestingIsNoCrash) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The engine's reader takes 128 levels, and the check reads with it.
  EXPECT_TRUE(validateConfig(doc(R"({"type":"tun","x":)" + nested(100) + "}", kDirect)));
  Status deep = validateConfig(doc(R"({"type":"tun","x":)" + nested(200) + "}", kDirect));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().text.starts_with("invalid JSON: ")) << deep.error().text;
  EXPECT_TRUE(deep.error().text.ends_with(": exceeded max depth")) << deep.error().text;
  // 120000 levels must end in a depth error rather than a crash.
  Status bad = validateConfig(doc(kTun, kDirect, R"(,"experimental":{"v2ray_api":)" + nested(120000) + "}"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.ends_with(": exceeded max depth")) << bad.error().text;
}
