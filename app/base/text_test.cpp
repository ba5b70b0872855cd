/*
 * Checks the text helpers mostly through tables of inputs and exact expected results, with weight
 * on the edges: empty input, broken UTF-8, limits equal to the length and bytes next to the letter
 * ranges. One cut text also goes through the JSON writer, to show what becomes of a split
 * character. The last test covers newID, from another header, by its format and by distinctness
 * over a run of calls.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <set>

#include "base/ids.h"
#include "base/json.h"

namespace tavrin {
namespace {

// Expected values are mostly raw literals, so \x00 in them is four visible characters. The input
// holding a NUL passes its length, since construction from a plain literal would stop at that
// byte.
TEST(QuoteQ, FollowsGoEscapingRules) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA8",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA8\""},
      {"\xC2\x85", R"("\u0085")"},              // a C1 control
      {"\xC2\xA0", R"("\u00a0")"},              // no-break space is not printable
      {"\xE2\x80\x8B", R"("\u200b")"},          // zero-width space
      {"\xEF\xBB\xBF", R"("\ufeff")"},          // byte order mark
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // a tag character
      {"\xFF", R"("\xff")"},                    // invalid byte
      {"ab\xE2\x82", R"("ab\xe2\x82")"},        // a cut multi-byte character
      {"\xC0\xAF", R"("\xc0\xaf")"},            // overlong form
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},    // a surrogate
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : cases) {
    // The trace prints the expected text, which stays readable where the input holds control or
    // invalid bytes.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quoteQ(c.in), c.want);
  }
}

TEST(SplitOn, KeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitOn("a/b", '/'), (V{"a", "b"}));
  // Three separators give four pieces: the count is always one more than the separators, even with
  // one at the end.
  EXPECT_EQ(splitOn("a//b/", '/'), (V{"a", "", "b", ""}));
  EXPECT_EQ(splitOn("/x", '/'), (V{"", "x"}));
  EXPECT_EQ(splitOn("", '/'), (V{""}));
}

TEST(CutText, KeepsFirstBytesAndCountsTheRest) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"short", 10, "short"},
      {"exact", 5, "exact"},
      {"abcdef", 4, "abcd\n…[truncated 2 chars]"},
      {"abc", 0, "\n…[truncated 3 chars]"},
      // A cut inside "é" keeps its first byte; the JSON writer shows it as U+FFFD.
      {"x\xC3\xA9y", 2, "x\xC3\n…[truncated 2 chars]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(cutText(c.in, c.n), c.want);
  }
  // The lone byte C3 becomes EF BF BD and the marker's newline becomes \n, while the marker's own
  // multi-byte "…" passes unchanged.
  EXPECT_EQ(toJSON(Json(cutText("x\xC3\xA9y", 2))), "\"x\xEF\xBF\xBD\\n…[truncated 2 chars]\"");
}

TEST(LowerASCII, LowersOnlyASCIILetters) {
  // "Ä" is two bytes, both outside A-Z, so it stays upper case.
  EXPECT_EQ(lowerASCII("Tavrin WORKSPACE/Ä1"), "tavrin workspace/Ä1");
  EXPECT_EQ(lowerASCII(""), "");
}

TEST(EqualFoldASCII, IgnoresOnlyTheCaseOfASCIILetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The last pair is "É" and "é" in UTF-8: equal in length and differing only in case, yet unequal
  // here because the second byte is no ASCII letter.
  for (const Case& c : std::initializer_list<Case>{{"Content-Length", "content-length", true},
                                                   {"", "", true},
                                                   {"chunked", "CHUNKED", true},
                                                   {"chunked", "chunked ", false},
                                                   {"@[`{", "@[`{", true},
                                                   {"@", "`", false},  // 0x40 and 0x60
                                                   {"[", "{", false},
                                                   {"\xc3\x89", "\xc3\xa9", false}}) {
    EXPECT_EQ(equalFoldASCII(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(NewID, SixteenLowercaseHexCharactersAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = newID();
    ASSERT_EQ(id.size(), 16u);
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so a single repeated ID would leave fewer than 1000 entries.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tavrin
