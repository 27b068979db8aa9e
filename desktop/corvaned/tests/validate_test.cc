#include "corvaned/validate.h"

#include <gtest/gtest.h>

#include <string>

using namespace corvane;

namespace {

// A document the check admits, with ins and outs spliced into its lists.
std::string doc(const std::string& ins, const std::string& outs, const std::string& rest = "") {
  return R"({"inbounds":[)" + ins + R"(],"outbounds":[)" + outs + "]" + rest + "}";
}

const std::string kTun = R"({"type":"tun","address":["172.19.0.1/30"]})";
const std::string kDirect = R"({"type":"direct","tag":"direct"})";

std::string clash(const std::string& controller) {
  return doc(kTun, kDirect,
             R"(,"experimental":{"clash_api":{"external_controller":")" + controller + R"("}})");
}

}  // namespace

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
      {"inner keys are exact", doc(R"({"Type":"tun"})", kDirect),
       R"(inbound type "" is not allowed)"},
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
      EXPECT_EQ(got.error().text.substr(0, c.want.size()), c.want) << c.name;
      if (c.want.back() != ' ') {
        EXPECT_EQ(got.error().text, c.want) << c.name;
      }
    }
  }
}

TEST(ValidateConfig, SizeLimitCountsBytesAsTheyArrived) {
  std::string base = doc(kTun, kDirect);
  std::string exact = base;
  exact.insert(exact.size() - 1, std::string(kMaxConfigBytes - base.size(), ' '));
  ASSERT_EQ(exact.size(), kMaxConfigBytes);
  EXPECT_TRUE(validateConfig(exact));
  exact.insert(exact.size() - 1, " ");
  Status tooLarge = validateConfig(exact);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().text, "config too large (262145 bytes)");
}

TEST(ValidateConfig, DeepNestingIsNoCrash) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(validateConfig(doc(R"({"type":"tun","x":)" + nested(900) + "}", kDirect)));
  Status bad = validateConfig(doc(kTun, kDirect, R"(,"experimental":{"v2ray_api":)" + nested(120000) + "}"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "invalid JSON: exceeded max depth");
}
