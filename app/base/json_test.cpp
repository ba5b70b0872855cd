/*
 * Tests the JSON writer, parser and member readers, first on fixed examples and then against the
 * nlohmann library as a reference. For writing, referenceDump turns the library's dump into the
 * expected text; for reading, expectSameAsLibrary runs both parsers on one text and compares
 * values, types and error messages. randomValue feeds both comparisons, and its generators have
 * fixed seeds, so a failing round can be repeated. The remaining tests pin down member order,
 * repeated names, the depth limit and what happens to a field when its value does not fit.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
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
  // The two bytes left of the three-byte sequence become one replacement character, not one for
  // each byte.
  std::string cut = "ab\xE2\x82";  // a euro sign cut in half
  EXPECT_EQ(toJSON(Json(cut)), "\"ab\xEF\xBF\xBD\"");
  EXPECT_EQ(toJSON(Json("\xFF")), "\"\xEF\xBF\xBD\"");
}

TEST(Json, KeepsDeclaredOrderAndSortsMaps) {
  Json rec = Json::object();
  // The record keeps zeta before alpha as inserted, while the inner object comes from a std::map
  // and is therefore sorted.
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
  // Builds `depth` arrays one inside the other, so nested(2) is [[]]. The limit is inclusive: 1000
  // levels are read and 1001 are refused.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseJSON(nested(1000)).has_value());
  auto deep = parseJSON(nested(1001));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "nesting deeper than 1000");
  // These brackets are never closed, so the text would be refused at its end anyway; the point is
  // that the parser gets to report it.
  EXPECT_FALSE(parseJSON(std::string(1000000, '[')).has_value());  // no stack overflow either
  EXPECT_FALSE(parseJSON(R"({"a":)" + nested(1001) + "}").has_value());
}

// The reader must build what nlohmann's own insertion-ordered DOM builds, repeated names included
// (first place, last value), for small objects and for those past the small-object search.
TEST(Json, ParseBuildsTheSameDocumentAsInsertingMembersOneByOne) {
  std::string wide = "{";
  // Names run from k0 to k24 and then start again, so k0 to k14 appear twice. k3 first gets 3,
  // then 28, then the object added below, and must stay in fourth place with that last value.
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
    // Comparing the written texts also checks the member order, which has to be the library's.
    EXPECT_EQ(toJSON(*got), toJSON(Json::parse(text)));
  }
}

TEST(Json, WideAndDeepObjectsParseWhole) {
  // Looking through all earlier names for each new one would take about five billion comparisons
  // at this size, so a reader that did so would show here as a very slow test.
  std::string keys = "{";
  for (int i = 0; i < 100000; ++i)
    keys += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  keys += "}";
  auto flat = parseJSON(keys);
  ASSERT_TRUE(flat.has_value()) << flat.error().message();
  ASSERT_EQ(flat->size(), 100000u);
  int i = 0;
  // Walks with an iterator, because finding a name in an insertion-ordered object scans from the
  // front and would make this loop quadratic.
  for (auto it = flat->begin(); it != flat->end(); ++it, ++i) {
    ASSERT_EQ(it.key(), std::to_string(i));
    ASSERT_EQ(it.value().get<int>(), i);
  }
  // 64 levels, each a wide object whose last member holds the next level.
  std::string deep;
  // Each member holds its level's number, so a member that ended up in the wrong level would show.
  // The object for the next level is opened straight after "next":, and the closing braces for all
  // 64 follow the innermost null.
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
    // 1000 numbered members and next.
    ASSERT_EQ(at->size(), 1001u);
    ASSERT_EQ((*at)["m999"].get<int>(), level);
    at = &(*at)["next"];
  }
  EXPECT_TRUE(at->is_null());
}

// A thread's reader drops its buffers after a large text and builds them again: texts of
// alternating sizes on one thread each read whole and right.
TEST(Json, TextsOfAlternatingSizesReadRightOnOneThread) {
  // A record takes about 62 bytes, so 4000 of them make roughly 247 kB. The letter of the text
  // changes with the record, which makes leftovers from another record visible.
  auto records = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
      s += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"text\":\"" +
           std::string(40, static_cast<char>('a' + i % 26)) + "\"}";
    }
    return s + "]";
  };
  const std::string small = records(3), large = records(4000), larger = records(12000);
  // Guards the premise of the test: if the records were made shorter, the large text could drop
  // below 128 KiB without anyone noticing.
  ASSERT_GT(large.size(), 128u << 10);
  // The order covers growing, shrinking and going straight from one large text to another.
  for (const std::string* text : {&small, &large, &small, &larger, &large, &small}) {
    SCOPED_TRACE(text->size());
    auto ours = parseJSON(*text);
    auto lib = parseJSONWithLibraryForTest(*text);
    ASSERT_TRUE(ours.has_value() && lib.has_value());
    EXPECT_EQ(*ours, *lib);
  }
}

TEST(Json, MemberMatchesExactFirstThenCaseInsensitive) {
  auto v = parseJSON(R"({"TEXT":"upper","text":"exact","Other":3})").value();
  EXPECT_EQ(member(v, "text")->get<std::string>(), "exact");
  EXPECT_EQ(member(v, "other")->get<int>(), 3);
  EXPECT_EQ(member(v, "missing"), nullptr);
  EXPECT_EQ(member(Json::array(), "x"), nullptr);
}

TEST(Json, ReadersLeaveWronglyTypedFieldsAlone) {
  // 2.0 is whole and fits an int; 2.5 has a fraction and 1e30 is out of range, so both are
  // refused. The 1 in the list refuses all of it, including the good "a".
  auto v = parseJSON(R"({"s":5,"b":"yes","i":2.0,"f":2.5,"big":1e30,"l":["a",1]})").value();
  // The starting values differ from what a careless reader would store, such as "", false or 2, so
  // an overwritten field shows up.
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

namespace tavrin {
namespace {

// nlohmann's own dump with the HTML-safe rewrite applied by plain replacement: the reference the
// writer must match byte for byte.
std::string referenceDump(const Json& v, int indent) {
  // An indent of -1 gives the compact form. The `false` leaves non-ASCII text unescaped, and the
  // replace handler puts U+FFFD for invalid UTF-8 where the default handler would throw.
  std::string d = v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  std::string out;
  for (size_t i = 0; i < d.size(); ++i) {
    std::string_view rest(d.data() + i, d.size() - i);
    if (d[i] == '<') {
      out += "\\u003c";
    } else if (d[i] == '>') {
      out += "\\u003e";
    } else if (d[i] == '&') {
      out += "\\u0026";
    } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
      out += rest[2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes over the three bytes of the separator.
      i += 2;
    } else {
      out += d[i];
    }
  }
  return out;
}

// Strings drawn from the byte classes that matter: plain ASCII, escapes, HTML bytes, valid
// multi-byte sequences, line separators and invalid or cut-off sequences.
std::string randomText(std::mt19937& rng) {
  // Neighbouring pieces can join into something new: "\xE2\x82" followed by "\x80" is the valid
  // character U+2080, while followed by "a" it stays a cut-off sequence.
  static const std::vector<std::string> kPieces = {"a",
                                                   "word ",
                                                   "\"",
                                                   "\\",
                                                   "<",
                                                   ">",
                                                   "&",
                                                   "\n",
                                                   "\t",
                                                   "\x01",
                                                   "\x1f",
                                                   "\x7f",
                                                   "\xC3\xA9",
                                                   "\xE2\x82\xAC",
                                                   "\xF0\x9F\x8E\xA8",
                                                   "\xE2\x80\xA8",
                                                   "\xE2\x80\xA9",
                                                   "\xE2\x82",
                                                   "\xFF",
                                                   "\xC0\xAF",
                                                   "\xED\xA0\x80",
                                                   "\xF4\x90\x80\x80",
                                                   "\x80"};
  std::string s;
  // Between 0 and 11 pieces, so empty strings and empty member names occur too.
  int n = rng() % 12;
  for (int i = 0; i < n; ++i) s += kPieces[rng() % kPieces.size()];
  return s;
}

Json randomValue(std::mt19937& rng, int depth) {
  // Below depth 3 only the six scalar cases remain, which ends the recursion: at most four
  // containers are nested, with scalars inside the innermost.
  switch (rng() % (depth > 3 ? 6 : 8)) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      // Shifts the 32-bit draw to the range -2147483648 to 2147483647, so negative integers are
      // covered.
      return static_cast<int64_t>(rng()) - (1LL << 31);
    case 3:
      return std::vector<double>{0.1, 18.5, 1e300, -2.0, 1e-7, 123456789.25}[rng() % 6];
    case 4:
      // Widened before the shift, so no bits are lost. Draws from 2^31 up give values of 2^63 or
      // more, which fit only an unsigned integer.
      return static_cast<uint64_t>(rng()) << 32;
    case 5:
      return randomText(rng);
    case 6: {
      Json a = Json::array();
      for (int i = rng() % 4; i > 0; --i) a.push_back(randomValue(rng, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      // A name drawn twice replaces the earlier value. Different invalid names can still be
      // written alike: "\xFF" and "\x80" both become U+FFFD, so the text may hold repeated names.
      for (int i = rng() % 4; i > 0; --i) o[randomText(rng)] = randomValue(rng, depth + 1);
      return o;
    }
  }
}

TEST(Json, WriterMatchesTheLibraryDumpByteForByte) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    Json v = randomValue(rng, 0);
    SCOPED_TRACE(round);
    ASSERT_EQ(toJSON(v), referenceDump(v, -1));
    ASSERT_EQ(toJSONIndent(v), referenceDump(v, 2));
  }
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// Equal values of equal types all the way down (nlohmann's == calls 1 and 1u equal).
// The one allowed difference: "-0" may read as unsigned rather than signed zero (both write "0").
bool sameTyped(const Json& a, const Json& b) {
  // is_number_integer is true for signed and unsigned alike, so this covers integer zeros of
  // either type. Floating zeros do not pass here and are compared by sign below.
  if (a.is_number_integer() && b.is_number_integer() && a == 0 && b == 0) return true;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Equal sizes have to be settled first: the loop below tests only `i` for the end, and `j`
    // would run past a shorter object. Walking both together also makes member order count.
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !sameTyped(i.value(), j.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameTyped(a[i], b[i])) return false;
    }
    return true;
  }
  // -0.0 == 0.0 is true, so the sign bit is compared separately.
  if (a.is_number_float())
    return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  return a == b;
}

void expectSameAsLibrary(std::string_view text) {
  auto fast = parseJSON(text);
  auto slow = parseJSONWithLibraryForTest(text);
  // Ends the helper when just one parser succeeds, because the branches below use the value or the
  // error of both.
  ASSERT_EQ(fast.has_value(), slow.has_value()) << text;
  if (fast) {
    EXPECT_TRUE(sameTyped(*fast, *slow)) << text << "\n" << fast->dump() << "\n" << slow->dump();
  } else {
    EXPECT_EQ(fast.error().message(), slow.error().message()) << text;
  }
}

TEST(Json, ReaderAgreesWithTheLibraryOnEdgeCases) {
  // The long integers sit on the edges of the 64-bit types: 18446744073709551615 is the largest
  // unsigned value and -9223372036854775808 the smallest signed one, each followed by its
  // neighbour just outside. The bracket rows do the same around the depth limit of 1000.
  const std::string cases[] = {"",
                               " ",
                               "1",
                               "-0",
                               "-0.0",
                               "0",
                               "18446744073709551615",
                               "18446744073709551616",
                               "-9223372036854775808",
                               "-9223372036854775809",
                               "1e400",
                               "1.5e-400",
                               "0.1",
                               "1E2",
                               "01",
                               "[1,]",
                               "{\"a\":1,}",
                               "{\"a\":1}trailing",
                               "{\"a\":1} {\"b\":2}",
                               "\xEF\xBB\xBF{}",
                               "{\"a\":1,\"b\":2,\"a\":3}",
                               "\"\\ud800\"",
                               "\"\\ud83c\\udfa8\"",
                               "\"\\udc00x\"",
                               "\"a\x01\"",
                               "\"\xFF\"",
                               "\"\xE2\x82\"",
                               "\"\\u0000\"",
                               "tru",
                               "nul",
                               "[",
                               "{\"a\"",
                               "  {\"k\" : [true,false,null, -12, 3.25e3, \"x\"] }  ",
                               "[[[[[]]]]]",
                               "{\"\":{}}",
                               std::string(999, '[') + std::string(999, ']'),
                               std::string(1000, '[') + std::string(1000, ']'),
                               std::string(1001, '[') + std::string(1001, ']'),
                               "// c\n1",
                               "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\""};
  // A failed ASSERT leaves only the helper, so the remaining cases still run.
  for (const auto& c : cases) expectSameAsLibrary(c);
}

TEST(Json, ReaderAgreesWithTheLibraryOnRandomDocuments) {
  std::mt19937 rng(11);
  for (int round = 0; round < 1000; ++round) {
    // The indented form puts line breaks and spaces between tokens, which the compact form would
    // not exercise.
    std::string text = toJSONIndent(randomValue(rng, 0));
    expectSameAsLibrary(text);
    // The + 1 lets the cut fall at the very end as well as at 0. A cut may split an escape, a name
    // or a multi-byte character, and need not cause an error: 123 cut to 12 is still a number.
    expectSameAsLibrary(text.substr(0, rng() % (text.size() + 1)));  // cut anywhere
  }
}

}  // namespace
}  // namespace tavrin
