/*
 * Covers the readers of Args, the schema helpers, and the decoding and repair of argument text.
 * Most cases go through parseArgs, as a tool call would, and compare the compact JSON of the
 * result with the cut-off mark beside it. repairJSON is also tested directly, for text it must
 * give up on. The expected strings are exact because both the messages and the key order of
 * schemas are part of what is promised.
 */
#include "tools/args.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// The numbers lie on both sides of the limits for exponent notation: 3.14159265 is printed plainly
// with all its digits, while 1234567 has exponent 6 and becomes "1.234567e+06".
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
  // The default 7 differs from every number stored here, so a fallback cannot be mistaken for a
  // value that was read.
  EXPECT_EQ(a.num("text", 7), 12);
  EXPECT_EQ(a.num("blank_num", 7), -45);
  EXPECT_EQ(a.num("abc", 7), 7);
  // A JSON true is not a number, so num falls back although str and boolean can both read the key.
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
  // A list is replaced by an empty object, so its positions do not turn into keys.
  EXPECT_FALSE(a.has("0"));
  EXPECT_TRUE(a.json().is_object());
}

TEST(Args, SchemaKeysComeOutInByteOrder) {
  Json props = Json::object();
  // "path" is added before "content" on purpose: the properties must come out sorted, while the
  // required list keeps the order it is given in.
  props["path"] = prop("string", "File path");
  props["content"] = prop("string", "Full file content");
  EXPECT_EQ(toJSON(obj(props, {"path", "content"})),
            R"({"properties":{"content":{"description":"Full file content","type":"string"},)"
            R"("path":{"description":"File path","type":"string"}},)"
            R"("required":["path","content"],"type":"object"})");
  EXPECT_EQ(toJSON(obj(Json::object())), R"({"properties":{},"required":[],"type":"object"})");
}

TEST(ParseArgs, RepairsWhatModelsBreak) {
  struct Case {
    std::string raw;
    std::string want;  // compact JSON of the decoded arguments
    bool cut;          // the repair closed a string, list or object the text left open
  };
  // The last column depends on what had to be closed, not on whether a value was lost:
  // {"path":"notes.md" lacks only its brace and still counts as cut off. Fences, surrounding
  // words, raw control characters and a comma before a bracket that is there leave it false. The
  // case with "x, ]" checks that a comma inside a string survives.
  const Case cases[] = {
      {"", "{}", false},
      {"  \n ", "{}", false},
      {"null", "{}", false},
      {R"({"path":"a.txt"})", R"({"path":"a.txt"})", false},
      {"```json\n{\"a\":1}\n```", R"({"a":1})", false},
      {"```\n{\"a\":1}\n```", R"({"a":1})", false},
      {R"(Sure! {"a":"x"} hope that helps)", R"({"a":"x"})", false},
      {"{\"content\":\"line one\nline\ttwo\"}", R"({"content":"line one\nline\ttwo"})", false},
      {"{\"content\":\"cr\rhere\"}", R"({"content":"cr\rhere"})", false},
      {R"({"content":"cut off here)", R"({"content":"cut off here"})", true},
      {R"({"a":[{"b":"x)", R"({"a":[{"b":"x"}]})", true},
      {R"({"a":[1,2,],})", R"({"a":[1,2]})", false},
      {R"({"a":"x, ]",})", R"({"a":"x, ]"})", false},
      {R"({"a":1,)", R"({"a":1})", true},
      {R"({"a":"ends with \)", R"({"a":"ends with "})", true},
      {R"({"a":{"b":1}} {"c":2})", R"({"a":{"b":1}})", false},
      {R"({"path":"notes.md",)", R"({"path":"notes.md"})", true},
      {R"({"path":"notes.md")", R"({"path":"notes.md"})", true},
      {R"({"a":[1,2)", R"({"a":[1,2]})", true},
      {"```json\n{\"path\":\"a\",\"content\":\"x\",}\n```", R"({"path":"a","content":"x"})",
       false},
      {"{\"a\":[1,],\n}\n", R"({"a":[1]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = parseArgs(c.raw);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(toJSON(got->json()), c.want);
    EXPECT_EQ(got->isCutOff(), c.cut);
  }
}

TEST(IncompleteCall, CutOffFirstThenTheFirstMissingKey) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  // An empty new_text is a whole call, while a null old_text is as good as missing. In the cut-off
  // cases both keys are present, so only the mark can cause the refusal; a comma before an
  // existing brace does not set it.
  const Case cases[] = {
      {R"({"old_text":"a","new_text":""})", std::nullopt},
      {R"({"old_text":"a"})", "error: new_text is missing"},
      {R"({"new_text":"b"})", "error: old_text is missing"},
      {R"({"old_text":null,"new_text":"b"})", "error: old_text is missing"},
      {"{}", "error: old_text is missing"},
      {R"({"old_text":"a","new_text":"b)", "error: the arguments were cut off; send the whole call again"},
      {R"({"old_text":"a","new_text":"b",)",
       "error: the arguments were cut off; send the whole call again"},
      {R"({"old_text":"a","new_text":"b",})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto args = parseArgs(c.raw);
    ASSERT_TRUE(args.has_value()) << args.error().message();
    EXPECT_EQ(incompleteCall(*args, {"old_text", "new_text"}), c.want);
  }
  // With no required keys, the mark alone decides.
  EXPECT_EQ(incompleteCall(Args(Json{{"x", 1}}, true), {}),
            "error: the arguments were cut off; send the whole call again");
  EXPECT_EQ(incompleteCall(Args(Json{{"x", 1}}), {}), std::nullopt);
}

TEST(ParseArgs, UnreadableTextFailsWithTheFirstDecoderError) {
  // The first text still lacks a value after closing, and the others contain no "{" to start from.
  // The list, the text and the number are valid JSON, so their message names the type found
  // instead of a decoder error.
  for (std::string raw : {R"({"path":)", "[1,2,3]", "\"text\"", "42", "no object here"}) {
    SCOPED_TRACE(raw);
    auto got = parseArgs(raw);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with("arguments are not valid JSON: "))
        << got.error().message();
    // Something must follow the fixed prefix, so the caller learns the reason.
    EXPECT_GT(got.error().message().size(), std::string("arguments are not valid JSON: ").size());
  }
}

TEST(ParseArgs, ReadersWorkOnRepairedArguments) {
  // Combines an opening fence without its end, a trailing comma and a missing brace, then checks
  // that the readers treat the mended values like any others.
  auto got = parseArgs("```json\n{\"n\":\"12abc\",\"big\":1000000,\"flag\":true,\n");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->num("n", 0), 12);
  EXPECT_EQ(got->str("big"), "1e+06");
  EXPECT_TRUE(got->boolean("flag"));
}

TEST(RepairJSON, NoObjectOrStillBrokenGivesNothing) {
  EXPECT_FALSE(repairJSON("just words").has_value());
  // The brackets match but the value is missing, and the repair does not invent one.
  EXPECT_FALSE(repairJSON(R"({"a":})").has_value());
  // Drops the leading word and the comma, then closes the list before the object.
  EXPECT_EQ(repairJSON(R"(x {"a":[1,)"), R"({"a":[1]})");
}

}  // namespace
}  // namespace tavrin
