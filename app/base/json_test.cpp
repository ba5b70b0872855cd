#include "base/json.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tavrin {
namespace {

TEST(Json, EscapesHtmlAndLineSeparators) {
  struct Case {
    Json in;
    std::string want;
  } cases[] = {
      {Json("Hi<"), "\"Hi\\u003c\""},
      {Json("a>b&c"), "\"a\\u003eb\\u0026c\""},
      {Json("x\xE2\x80\xA8y\xE2\x80\xA9z"), "\"x\\u2028y\\u2029z\""},
      {Json("caf\xC3\xA9 \xF0\x9F\x8E\xA8"), "\"caf\xC3\xA9 \xF0\x9F\x8E\xA8\""},
      {Json("tab\tnl\nq\"bs\\"), "\"tab\\tnl\\nq\\\"bs\\\\\""},
      {Json("\x01"), "\"\\u0001\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(toJSON(c.in), c.want);
  }
}

TEST(Json, InvalidUtf8BecomesReplacementCharacter) {
  std::string cut = "ab\xE2\x82";  // a euro sign cut in half
  EXPECT_EQ(toJSON(Json(cut)), "\"ab\xEF\xBF\xBD\"");
  EXPECT_EQ(toJSON(Json("\xFF")), "\"\xEF\xBF\xBD\"");
}

TEST(Json, KeepsDeclaredOrderAndSortsMaps) {
  Json rec = Json::object();
  rec["zeta"] = 1;
  rec["alpha"] = mapToJSON(std::map<std::string, int>{{"b", 2}, {"a", 1}});
  EXPECT_EQ(toJSON(rec), R"({"zeta":1,"alpha":{"a":1,"b":2}})");
  EXPECT_EQ(toJSONIndent(rec),
            "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"a\": 1,\n    \"b\": 2\n  }\n}");
  EXPECT_EQ(toJSONIndent(Json::object()), "{}");
  EXPECT_EQ(toJSONIndent(Json::array()), "[]");
}

TEST(Json, ParseReadsFirstValueAndIgnoresTrailingData) {
  auto v = parseJSON(R"({"a":1} trailing {"b":2})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(toJSON(*v), R"({"a":1})");
  EXPECT_FALSE(parseJSON("").has_value());
  EXPECT_FALSE(parseJSON("{\"a\":").has_value());
  EXPECT_EQ(parseJSON("{bad").error().code(), ErrorCode::kInvalidArgument);
}

TEST(Json, RefusesNestingDeeperThanAThousand) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseJSON(nested(1000)).has_value());
  auto deep = parseJSON(nested(1001));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "nesting deeper than 1000");
  EXPECT_FALSE(parseJSON(std::string(1000000, '[')).has_value());  // no stack overflow either
  EXPECT_FALSE(parseJSON(R"({"a":)" + nested(1001) + "}").has_value());
}

// The reader must build what nlohmann's own insertion-ordered DOM builds, repeated names included
// (first place, last value), for small objects and for those past the small-object search.
TEST(Json, ParseBuildsTheSameDocumentAsInsertingMembersOneByOne) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i)
    wide += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  wide += "\"k3\":{\"x\":1,\"x\":[2,{\"y\":3,\"y\":4}]}}";
  const std::string cases[] = {
      R"({})",
      R"([])",
      R"({"b":1,"a":2,"c":{"z":[1,2,{"q":null}],"y":"s"}})",
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"x":1},"b":[],"a":{"y":2}})",
      R"([{"a":1,"a":2},{"b":[{"c":1,"d":2,"c":3}]}])",
      R"({"TEXT":"upper","text":"exact"})",
      wide,
      R"("just a string")",
      R"(12.5e3)",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto got = parseJSON(text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(toJSON(*got), toJSON(Json::parse(text)));
  }
}

TEST(Json, WideAndDeepObjectsParseWhole) {
  std::string keys = "{";
  for (int i = 0; i < 100000; ++i)
    keys += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  keys += "}";
  auto flat = parseJSON(keys);
  ASSERT_TRUE(flat.has_value()) << flat.error().message();
  ASSERT_EQ(flat->size(), 100000u);
  int i = 0;
  for (auto it = flat->begin(); it != flat->end(); ++it, ++i) {
    ASSERT_EQ(it.key(), std::to_string(i));
    ASSERT_EQ(it.value().get<int>(), i);
  }
  // 64 levels, each a wide object whose last member holds the next level.
  std::string deep;
  for (int level = 0; level < 64; ++level) {
    deep += "{";
    for (int k = 0; k < 1000; ++k)
      deep += "\"m" + std::to_string(k) + "\":" + std::to_string(level) + ",";
    deep += "\"next\":";
  }
  deep += "null" + std::string(64, '}');
  auto nested = parseJSON(deep);
  ASSERT_TRUE(nested.has_value()) << nested.error().message();
  const Json* at = &*nested;
  for (int level = 0; level < 64; ++level) {
    ASSERT_EQ(at->size(), 1001u);
    ASSERT_EQ((*at)["m999"].get<int>(), level);
    at = &(*at)["next"];
  }
  EXPECT_TRUE(at->is_null());
}

TEST(Json, MemberMatchesExactFirstThenCaseInsensitive) {
  auto v = parseJSON(R"({"TEXT":"upper","text":"exact","Other":3})").value();
  EXPECT_EQ(member(v, "text")->get<std::string>(), "exact");
  EXPECT_EQ(member(v, "other")->get<int>(), 3);
  EXPECT_EQ(member(v, "missing"), nullptr);
  EXPECT_EQ(member(Json::array(), "x"), nullptr);
}

TEST(Json, ReadersLeaveWronglyTypedFieldsAlone) {
  auto v = parseJSON(R"({"s":5,"b":"yes","i":2.0,"f":2.5,"big":1e30,"l":["a",1]})").value();
  std::string s = "keep";
  bool b = true;
  int i = 0, f = 7, big = 9;
  std::vector<std::string> l{"x"};
  EXPECT_FALSE(readString(v, "s", s));
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(readBool(v, "b", b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(readInt(v, "i", i));
  EXPECT_EQ(i, 2);
  EXPECT_FALSE(readInt(v, "f", f));
  EXPECT_EQ(f, 7);
  EXPECT_FALSE(readInt(v, "big", big));
  EXPECT_FALSE(readStrings(v, "l", l));
  EXPECT_EQ(l, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace tavrin
