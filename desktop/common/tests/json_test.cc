/*
 * Tests the JSON helpers: strict single-value parsing, checkJson agreeing with parseJson,
 * case-insensitive reads where the last duplicate wins, integer range checks, verbatim raw
 * splitting, HTML-escaping output and refusal of deep nesting.
 */
#include "common/json.h"

#include <gtest/gtest.h>

using namespace corvane;

TEST(Json, StrictParsingRejectsTrailingData) {
  EXPECT_TRUE(parseJson(" {\"a\":1}\n"));
  EXPECT_FALSE(parseJson("{\"a\":1} x"));
  EXPECT_FALSE(parseJson("{\"a\":1}{}"));
  EXPECT_FALSE(parseJson(""));
  auto bad = parseJson("{");
  ASSERT_FALSE(bad);
  // The error text must not carry the library's exception prefix.
  EXPECT_EQ(bad.error().text.find("[json.exception"), std::string::npos) << bad.error().text;
}

TEST(Json, CheckingAgreesWithParsing) {
  const char* texts[] = {"",         "{",        "[1,]",        "{\"a\":1} x", "1e400",
                         "\"\\ud800\"", "nul",      "{\"a\" 1}",    "\"\xff\"",     " {\"a\":[1,{\"b\":null}]} ",
                         "-0",       "true",     "\"s\"",        "[]",          "null"};
  // For each text, both functions must agree on success and give identical error text. On success,
  // the type judged from the first byte must match the parsed type.
  for (const char* text : texts) {
    auto parsed = parseJson(text);
    auto checked = checkJson(text);
    ASSERT_EQ(parsed.ok(), checked.ok()) << text;
    if (!parsed) EXPECT_EQ(checked.error().text, parsed.error().text) << text;
    else EXPECT_EQ(rawTypeName(text), typeName(*parsed)) << text;
  }
}

TEST(Json, LenientReadsMatchCaseAndTakeLastDuplicate) {
  auto doc = parseJson(R"({"ID": 3, "Method": "ping", "method": "status", "extra": [1]})");
  ASSERT_TRUE(doc);
  int64_t id = 0;
  std::string method;
  // "ID" is found by the lowercase key.
  ASSERT_TRUE(readInt64(*doc, "id", id));
  ASSERT_TRUE(readString(*doc, "method", method));
  EXPECT_EQ(id, 3);
  // "method" comes after "Method", so it wins.
  EXPECT_EQ(method, "status");

  // A key given again after a case variant of it still wins over that variant.
  doc = parseJson(R"({"Type": "a", "type": "b", "Type": "c", "n": {"x": 1, "x": 2}})");
  ASSERT_TRUE(doc);
  std::string type;
  ASSERT_TRUE(readString(*doc, "type", type));
  EXPECT_EQ(type, "c");
  // Duplicates keep the last value at its own place: the first "Type" vanishes and the third
  // follows "type". The nested "x" keeps 2.
  EXPECT_EQ(writeJson(*doc), R"({"type":"b","Type":"c","n":{"x":2}})");
}

TEST(Json, LenientReadsRejectWrongTypesAndRanges) {
  struct Case {
    const char* doc;
    bool ok;
  } cases[] = {
      {R"({"id": 9223372036854775807})", true}, {R"({"id": 9223372036854775808})", false},
      {R"({"id": -9223372036854775808})", true}, {R"({"id": 1.5})", false},
      {R"({"id": "1"})", false},                  {R"({"id": null})", true},
  };
  // INT64_MAX passes and one more fails; INT64_MIN passes; a fraction or a string fails; null
  // succeeds and leaves id as it was.
  for (const auto& c : cases) {
    int64_t id = 0;
    EXPECT_EQ(readInt64(*parseJson(c.doc), "id", id).ok(), c.ok) << c.doc;
  }
  bool b = false;
  // The number 1 is not accepted as a bool.
  EXPECT_FALSE(readBool(*parseJson(R"({"b": 1})"), "b", b));
}

TEST(Json, SplitsMembersVerbatim) {
  std::string text = R"( { "config" : {"n": 1.50, "big": 123456789012345678901} , "id":1 } )";
  auto members = splitObject(text);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  // "1.50" and a 21-digit integer survive byte for byte. The key matches regardless of case.
  EXPECT_EQ(rawMember(*members, "CONFIG"), R"({"n": 1.50, "big": 123456789012345678901})");
  EXPECT_EQ(rawMember(*members, "id"), "1");
  EXPECT_TRUE(splitObject("null")->empty());
  EXPECT_FALSE(splitObject("[1]"));
  // Brackets inside strings, even after an escaped quote, must not end an element.
  auto items = splitArray(R"([ {"a":"]"} , 2,"x\"]"])");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0], R"({"a":"]"})");
  EXPECT_EQ((*items)[2], R"("x\"]")");
}

TEST(Json, CompactWritingEscapesHtml) {
  Json v = Json::object();
  v["error"] = "a<b>&c";
  v["n"] = 1;
  EXPECT_EQ(writeJson(v), R"({"error":"a\u003cb\u003e\u0026c","n":1})");
  EXPECT_EQ(compactJson("{ \"a\" : [1, 2.50] ,\"s\":\"x <y>\" }"),
            R"({"a":[1,2.50],"s":"x \u003cy\u003e"})");
}

TEST(Json, DeepNestingIsRefusedNotCrashed) {
  auto nested = [](int depth) {
    // The brackets inside the "b" string must not count as nesting.
    return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"b\":\"[[\"}";
  };
  EXPECT_TRUE(parseJson(nested(999)));
  // 200000 levels must give an error, not exhaust the stack.
  auto deep = parseJson(nested(200000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text, "exceeded max depth");
}
