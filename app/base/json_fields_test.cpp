/*
 * Checks the field tables end to end by reading JSON into records, writing them back and comparing
 * the texts. Sample and Part carry the tables under test; together their members cover the
 * supported member types and the three options. parsed supplies the input, and roundTrip chains
 * the lenient reader with the writer, so lenient results can be compared as text. The strict cases
 * compare error messages instead, because the member an error names is part of what the reader
 * promises.
 */
#include "base/json_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavrin {

enum class Shade { kRed, kGreen };

template <>
struct JsonWords<Shade> {
  static constexpr WordName<Shade> kList[] = {{Shade::kRed, "red"}, {Shade::kGreen, "green"}};
};

struct Part {
  std::string name;
  int64_t count = 0;
};

struct Sample {
  std::string id;
  std::string note;  // left out when empty
  Word<Shade> shade;
  bool on = false;
  int64_t size = 0;  // left out when 0
  int small = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;  // left out when empty
  std::map<std::string, bool> flags;
  Part part;
  std::vector<Part> parts;  // null when empty
  std::string exact;        // its key matched exactly
};

template <>
struct JsonFields<Part> {
  // count is left out at 0, so an empty Part is written as {"name":""}.
  static constexpr Field<Part> kList[] = {
      field<&Part::name>("name"),
      field<&Part::count>("count", kOmitEmpty),
  };
};

template <>
struct JsonFields<Sample> {
  // The order of these entries matters to the tests: it fixes the order of the written members and
  // decides which of several wrong members the strict reader reports.
  static constexpr Field<Sample> kList[] = {
      field<&Sample::id>("id"),
      field<&Sample::note>("note", kOmitEmpty),
      field<&Sample::shade>("shade"),
      field<&Sample::on>("on"),
      field<&Sample::size>("size", kOmitEmpty),
      field<&Sample::small>("small"),
      field<&Sample::ratio>("ratio"),
      field<&Sample::tags>("tags"),
      field<&Sample::labels>("labels", kOmitEmpty),
      field<&Sample::flags>("flags"),
      field<&Sample::part>("part"),
      field<&Sample::parts>("parts", kNullWhenEmpty),
      field<&Sample::exact>("exact", kExactKey),
  };
};

namespace {

// EXPECT_TRUE does not end the test, so a text that fails to parse is reported and the test goes
// on with a null value.
Json parsed(std::string_view text) {
  auto j = parseJSON(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

// The record read leniently and written back.
std::string roundTrip(std::string_view text) {
  Sample s;
  fieldsFromJSON(parsed(text), s);
  return toJSON(fieldsToJSON(s));
}

TEST(JsonFields, WritesMembersInTableOrder) {
  // note, size, labels and the count inside part are absent because of kOmitEmpty. tags and flags
  // carry no such option, so they appear as an empty list and an empty object.
  const std::string empty =
      R"({"id":"","shade":"","on":false,"small":0,"ratio":0.0,"tags":[],"flags":{},)"
      R"("part":{"name":""},"parts":null,"exact":""})";
  EXPECT_EQ(toJSON(fieldsToJSON(Sample{})), empty);

  Sample s;
  s.id = "a<b";
  s.note = "n";
  s.shade = Shade::kGreen;
  s.on = true;
  s.size = 7;
  s.small = -2;
  s.ratio = 0.5;
  s.tags = {"x", "y"};
  // Given with z first, yet written with b first, since std::map holds its keys sorted.
  s.labels = {{"z", "1"}, {"b", "2"}};
  s.flags = {{"k", true}};
  s.part = {"p", 3};
  s.parts = {{"q", 0}, {"r", 1}};
  s.exact = "e";
  const std::string full =
      R"({"id":"a\u003cb","note":"n","shade":"green","on":true,"size":7,"small":-2,"ratio":0.5,)"
      R"("tags":["x","y"],"labels":{"b":"2","z":"1"},"flags":{"k":true},)"
      R"("part":{"name":"p","count":3},"parts":[{"name":"q"},{"name":"r","count":1}],"exact":"e"})";
  EXPECT_EQ(toJSON(fieldsToJSON(s)), full);
  // Reading the written form gives the record back; writing a given-up record moves its texts.
  EXPECT_EQ(roundTrip(full), full);
  // A copy, because the write uses it up. valueMoved goes down into list elements, so the names
  // inside parts are given up as well as id.
  Sample moved = s;
  EXPECT_EQ(toJSON(fieldsToJSONMoved(moved)), full);
  EXPECT_TRUE(moved.id.empty());
  EXPECT_TRUE(moved.parts[1].name.empty());
}

TEST(JsonFields, LenientReadingKeepsDefaultsForWrongTypes) {
  // How much a misfit costs depends on the type: one wrong element refuses the whole tags list,
  // labels and flags lose just the wrong entry, and parts skips elements that are not objects.
  // 9999999999 is whole but too large for int, so small stays 0.
  struct Case {
    std::string in;
    std::string want;  // written back, only the members that differ from the empty record
  } cases[] = {
      {R"({"ID":"k","Note":"n","SHADE":"red"})", R"("id":"k","note":"n","shade":"red")"},
      {R"({"id":5,"note":null,"shade":3,"on":"yes","size":"7","small":1.5,"ratio":"x"})", ""},
      {R"({"size":4.0,"small":3,"ratio":2})", R"("size":4,"small":3,"ratio":2.0)"},
      {R"({"small":9999999999,"size":18446744073709551615})", ""},
      {R"({"tags":["a",1],"labels":{"a":"x","b":2},"flags":{"f":true,"g":"no"}})",
       R"("labels":{"a":"x"},"flags":{"f":true})"},
      {R"({"tags":"a","labels":[],"flags":null})", ""},
      {R"({"part":"p","parts":[{"name":"a"},3,null,{"count":2}]})",
       R"("parts":[{"name":"a"},{"name":"","count":2}])"},
      {R"({"part":{"NAME":"p","count":"2"},"parts":{}})", R"("part":{"name":"p"})"},
      {R"({"EXACT":"no"})", ""},
      {R"({"exact":"yes"})", R"("exact":"yes")"},
      {R"([1,2])", ""},
  };
  const std::string empty = toJSON(fieldsToJSON(Sample{}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Sample want;
    if (!c.want.empty()) {
      Json w = parsed("{" + c.want + "}");
      Json all = fieldsToJSON(Sample{});
      // Lays the expected members over the empty record's JSON. A member the empty form leaves
      // out, such as note, lands at the end, which does no harm: it is read by key and written
      // again in table order.
      for (auto& [k, v] : w.items()) all[k] = v;
      fieldsFromJSON(all, want);
    }
    std::string got = roundTrip(c.in);
    EXPECT_EQ(got, toJSON(fieldsToJSON(want)));
    if (c.want.empty()) {
      EXPECT_EQ(got, empty);
    }
  }
}

TEST(JsonFields, StrictReadingNamesTheFirstWrongMember) {
  // The path grows on the way down: for parts[1].count the list reader adds [1] through
  // elementPath, then the record reader adds .count through memberPath.
  struct Case {
    std::string in;
    std::string error;  // "" when it reads
  } cases[] = {
      {R"({"id":"a","note":null,"tags":["x",null],"labels":{"a":null},"parts":[null]})", ""},
      {R"({"size":3.0,"ratio":1,"shade":"blue"})", ""},
      {"null", ""},
      {R"({"id":1})", "id: expected a string, got a number"},
      // The first in table order, not in the body's.
      {R"({"on":"yes","id":1})", "id: expected a string, got a number"},
      {R"({"size":1.5})", "size: expected a whole number, got a number"},
      {R"({"ratio":"x"})", "ratio: expected a number, got a string"},
      {R"({"tags":"x"})", "tags: expected a list, got a string"},
      {R"({"tags":["x",{}]})", "tags[1]: expected a string, got an object"},
      {R"({"labels":{"a":true}})", "labels.a: expected a string, got a boolean"},
      {R"({"flags":{"a":"x"}})", "flags.a: expected a boolean, got a string"},
      {R"({"part":[]})", "part: expected an object, got a list"},
      {R"({"parts":[{},{"count":"2"}]})", "parts[1].count: expected a whole number, got a string"},
      {R"({"Shade":7})", "shade: expected a string, got a number"},
      {R"("x")", "value: expected an object, got a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Sample s;
    auto ok = fieldsFromJSONStrict(parsed(c.in), s, "");
    if (c.error.empty()) {
      EXPECT_TRUE(ok.has_value()) << ok.error().message();
    } else {
      // ASSERT rather than EXPECT, since the lines below ask for an error that exists only when
      // reading failed.
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(ok.error().code(), ErrorCode::kInvalidArgument);
      EXPECT_EQ(ok.error().message(), c.error);
    }
  }
  Sample s;
  // A starting path is carried into the message: memberPath joins body.part and count with a dot.
  auto nested = fieldsFromJSONStrict(parsed(R"({"count":true})"), s.part, "body.part");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message(), "body.part.count: expected a whole number, got a boolean");
}

TEST(JsonFields, UnknownWordsAreKeptAndWrittenBack) {
  // Words are compared exactly, unlike keys, so Red is not red and has no value. The empty word
  // matches no entry either and keeps "" as its text.
  struct Case {
    std::string word;
    std::optional<Shade> value;
  } cases[] = {
      {"red", Shade::kRed},     {"green", Shade::kGreen}, {"Red", std::nullopt},
      {"violet", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    for (bool strict : {false, true}) {
      Sample s;
      Json in = Json::object();
      in["shade"] = c.word;
      if (strict) {
        ASSERT_TRUE(fieldsFromJSONStrict(in, s, "").has_value());
      } else {
        fieldsFromJSON(in, s);
      }
      EXPECT_EQ(s.shade.value(), c.value);
      EXPECT_EQ(s.shade.text(), c.word);
      EXPECT_EQ(fieldsToJSON(s)["shade"], c.word);
    }
  }
  Word<Shade> w = Shade::kGreen;
  EXPECT_TRUE(w == Shade::kGreen);
  EXPECT_FALSE(w == Shade::kRed);
  // An unknown word still holds a zero enum value inside, which equals kRed here. The comparison
  // is false only because operator== checks known_ first.
  EXPECT_FALSE(Word<Shade>::parse("violet") == Shade::kRed);
  // Two Words compare by their text, so a parsed one equals one made from the enum.
  EXPECT_TRUE(Word<Shade>::parse("green") == w);
}

}  // namespace
}  // namespace tavrin
