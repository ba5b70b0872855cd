#include "tools/args.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Args, ReadersFollowTheirTypeRules) {
  Args a(Json{{"three", 3},
              {"half", 2.5},
              {"million", 1000000},
              {"big", 1234567.0},
              {"tiny", 0.00001},
              {"pi", 3.14159265},
              {"yes", true},
              {"null", nullptr},
              {"text", "12abc"},
              {"blank_num", "  -4.5e1x"},
              {"abc", "abc"},
              {"True", "True"},
              {"true_text", "true"}});
  EXPECT_EQ(a.str("three"), "3");
  EXPECT_EQ(a.str("half"), "2.5");
  EXPECT_EQ(a.str("million"), "1e+06");
  EXPECT_EQ(a.str("big"), "1.234567e+06");
  EXPECT_EQ(a.str("tiny"), "1e-05");
  EXPECT_EQ(a.str("pi"), "3.14159265");
  EXPECT_EQ(a.str("yes"), "true");
  EXPECT_EQ(a.str("null"), "");
  EXPECT_EQ(a.str("missing"), "");
  EXPECT_EQ(a.num("text", 7), 12);
  EXPECT_EQ(a.num("blank_num", 7), -45);
  EXPECT_EQ(a.num("abc", 7), 7);
  EXPECT_EQ(a.num("yes", 7), 7);
  EXPECT_EQ(a.num("missing", 7), 7);
  EXPECT_EQ(a.num("half", 7), 2.5);
  EXPECT_FALSE(a.boolean("True"));
  EXPECT_TRUE(a.boolean("true_text"));
  EXPECT_TRUE(a.boolean("yes"));
  EXPECT_FALSE(a.boolean("missing"));
}

TEST(Args, NonObjectReadsAsEmpty) {
  Args a(Json::array({1, 2}));
  EXPECT_FALSE(a.has("0"));
  EXPECT_TRUE(a.json().is_object());
}

TEST(Args, SchemaKeysComeOutInByteOrder) {
  Json props = Json::object();
  props["path"] = prop("string", "File path");
  props["content"] = prop("string", "Full file content");
  EXPECT_EQ(toJSON(obj(props, {"path", "content"})),
            R"({"properties":{"content":{"description":"Full file content","type":"string"},)"
            R"("path":{"description":"File path","type":"string"}},)"
            R"("required":["path","content"],"type":"object"})");
  EXPECT_EQ(toJSON(obj(Json::object())), R"({"properties":{},"required":[],"type":"object"})");
}

}  // namespace
}  // namespace tavrin
