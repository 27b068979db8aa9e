#include "lib/strict_json.h"

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

TEST(StrictJsonTest, SyntaxFaultsNameWhatAndWhere) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{\"a\":1,\n\"b\":x}", "expected value at line 2 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":\"x", "EOF while parsing a string at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    auto doc = parseStrictJson(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().text, c.want) << c.text;
  }
  // 128 nested arrays parse while 129 fail, so 128 is the deepest nesting accepted.
  auto deep = parseStrictJson(std::string(128, '[') + std::string(128, ']'));
  EXPECT_TRUE(deep);
  auto escaped = parseStrictJson(R"(["\u00e9\ud83d\ude00\n"])");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->root.items[0].text, "\xc3\xa9\xf0\x9f\x98\x80\n");
}

// Found by fuzzing: a type complaint about a string holding bytes that are
// not UTF-8 threw from the JSON writer instead of reporting the fault.
TEST(StrictJsonTest, TypeComplaintAboutNonUtf8StringDoesNotThrow) {
  auto doc = parseStrictJson("\"l]\xe0\xc6\"");
  ASSERT_TRUE(doc);
  RecordReader r(*doc, doc->root, "DaemonResponse");
  // Each of the two invalid bytes is quoted as EF BF BD, the UTF-8 form of the replacement
  // character U+FFFD, so the message stays valid text.
  EXPECT_EQ(r.status().error().text,
            "invalid type: string \"l]\xef\xbf\xbd\xef\xbf\xbd\", expected struct DaemonResponse at line 1 column 6");
}

TEST(StrictJsonTest, Utf8Validation) {
  struct Case {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"plain", true},      {"\xc3\xa9", true},      {"\xf0\x9f\x98\x80", true}, {"\xc3", false},
      {"\xc0\xaf", false},  {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\xff", false},
  };
  // The failing cases are a truncated sequence, an overlong encoding, an encoded surrogate, a code
  // point above U+10FFFF and a byte that never occurs in UTF-8.
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
}  // namespace corvane::app
