/*
 * Checks the strict reader, both writers and the ready-made text value. The reader is tried on
 * both sides of its depth limit, and with the same key in one object, in separate objects and in a
 * nested one.
 */
#include "support/json.h"

#include <gtest/gtest.h>

namespace hk {
namespace {

TEST(Json, StrictReaderRefusesRepeatedKeysAtAnyDepth) {
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2}})"));
  EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":2})"));
  auto nested = parse_json_strict(R"([{"id":"x","n":{"k":1,"k":2}}])");
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().find("k"), std::string::npos);
  EXPECT_FALSE(parse_json_strict("[1,"));
  EXPECT_FALSE(parse_json_strict(""));
}

TEST(Json, StrictReaderRefusesDeepNesting) {
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth, '[', ']')));
  // One level too many, far too many, and 256 arrays around an object, which shows that both kinds
  // count towards one limit.
  for (std::string deep :
       {nested(kMaxJsonDepth + 1, '[', ']'), nested(100'000, '[', ']'),
        std::string(kMaxJsonDepth, '[') + "{}" + std::string(kMaxJsonDepth, ']')}) {
    auto parsed = parse_json_strict(deep);
    // Prints the length because the text itself can run to 200,000 characters.
    ASSERT_FALSE(parsed) << deep.size();
    EXPECT_EQ(parsed.error(), "arrays and objects nested deeper than 256 levels");
  }
}

TEST(Json, PrettyFormIsTwoSpacesWithoutTrailingNewline) {
  EXPECT_EQ(dump_pretty(Json::array()), "[]");
  Json value = Json::array({Json{{"b", 1}, {"a", nullptr}}});
  EXPECT_EQ(dump_pretty(value), "[\n  {\n    \"b\": 1,\n    \"a\": null\n  }\n]");
}

TEST(Json, TextMadeAlreadyIsGivenBackAsItIs) {
  std::string text = R"({"files":[{"a":"\u00e9"}],"n":1})";
  Json value = json_text(text);
  EXPECT_EQ(dump_compact(value), text);
  EXPECT_EQ(dump_compact(Json(value)), text) << "a copy is the same text";
  EXPECT_NE(dump_compact(Json::binary({1, 2})), "\x01\x02") << "other bytes stay bytes";
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  EXPECT_EQ(dump_compact(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace hk
