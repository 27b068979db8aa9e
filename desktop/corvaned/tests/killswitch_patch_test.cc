/*
 * Checks patchConfigForKillSwitch, which rewrites a JSON configuration so that every object
 * inbound whose type is the string "tun" gets interface_name "corvane0". When asked, it also sets
 * route.default_mark to 20835, and it writes the whole document back out with keys sorted
 * bytewise. Each expected output is also patched a second time to show that a second patch changes
 * nothing. The other tests show that string values keep their meaning after re-escaping, and that
 * input which is not exactly one JSON object is refused.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "corvaned/killswitch_patch.h"

using namespace corvane;

namespace {

TEST(KillSwitchPatch, SetsInterfaceAndMark) {
  // out is the exact expected text, so key order, number spelling and which inbounds were left
  // alone are all part of each check.
  struct Case {
    const char* name;
    const char* in;
    bool withMark;
    const char* out;
  } cases[] = {
      {"every tun inbound, replacing a name; others untouched",
       R"({"inbounds":[{"type":"tun","tag":"a"},{"type":"mixed","tag":"m"},
                       {"tag":"b","type":"tun","interface_name":"tun7"},7,{"type":["tun"]}],
           "outbounds":[{"type":"direct"}]})",
       false,
       R"({"inbounds":[{"interface_name":"corvane0","tag":"a","type":"tun"},{"tag":"m","type":"mixed"},)"
       R"({"interface_name":"corvane0","tag":"b","type":"tun"},7,{"type":["tun"]}],)"
       R"("outbounds":[{"type":"direct"}]})"},
      {"no route gains one with only the mark",
       R"({"outbounds":[]})", true, R"({"outbounds":[],"route":{"default_mark":20835}})"},
      {"an existing route keeps its other keys",
       R"({"route":{"final":"proxy","default_mark":1,"auto_detect_interface":true}})", true,
       R"({"route":{"auto_detect_interface":true,"default_mark":20835,"final":"proxy"}})"},
      {"a route that is not an object is replaced",
       R"({"route":"direct"})", true, R"({"route":{"default_mark":20835}})"},
      {"inbounds of another shape stay as they are",
       R"({"inbounds":{"type":"tun"}})", false, R"({"inbounds":{"type":"tun"}})"},
      {"numbers keep their text, keys sort bytewise at every level",
       R"({"z":1.50,"b":{"y":12345678901234567890,"B":1e3,"a":-0.0},"a":[{"k":2,"j":1}],"Z":null})",
       false,
       R"({"Z":null,"a":[{"j":1,"k":2}],"b":{"B":1e3,"a":-0.0,"y":12345678901234567890},"z":1.50})"},
      {"a duplicate key keeps its last value",
       R"({"a":1,"a":2})", false, R"({"a":2})"},
  };
  for (const auto& c : cases) {
    // The first pass must succeed and match out exactly; ASSERT stops the loop early so the second
    // pass never runs on a failed result.
    auto once = patchConfigForKillSwitch(c.in, c.withMark);
    ASSERT_TRUE(once) << c.name << ": " << once.error().text;
    EXPECT_EQ(*once, c.out) << c.name;
    // Patching the patched text again must give identical bytes, so the rewrite is a fixed point
    // for both settings of withMark.
    auto twice = patchConfigForKillSwitch(*once, c.withMark);
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, *once) << c.name;
  }
}

TEST(KillSwitchPatch, KeepsStringMeaning) {
  const char* in = R"({"s":"a<b>&c \"q\" \u00e9 é \\ \/","k\u0041":"x"})";
  auto out = patchConfigForKillSwitch(in, false);
  ASSERT_TRUE(out);
  auto before = parseJson(in), after = parseJson(*out);
  EXPECT_EQ((*after)["s"], (*before)["s"]);
  EXPECT_EQ((*after)["kA"], "x");
  // No raw '<' may appear in the output, so the writer must escape it rather than copy it through.
  EXPECT_EQ(out->find('<'), std::string::npos) << *out;
}

TEST(KillSwitchPatch, RejectsWhatIsNotAnObject) {
  // The inputs are empty text, an array, null, a string, a truncated object, and two objects in a
  // row; each must be refused.
  for (const char* in : {"", "[1]", "null", "\"tun\"", "{\"a\":", "{} {}"}) {
    auto out = patchConfigForKillSwitch(in, true);
    EXPECT_FALSE(out) << in;
  }
}

}  // namespace
