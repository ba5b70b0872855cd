#include "base/unicode_text.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(UnicodeText, FoldCaseMakesCaseVariantsEqual) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Likes Tea", "likes tea", true},
      {"ÉCOLE", "école", true},
      {"STRASSE", "straße", true},   // full folding: ß folds to ss
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},  // final sigma
      {"tea", "tee", false},
      {"caf\xFF", "CAF\xFF", true},  // invalid bytes kept as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(foldCase(c.a) == foldCase(c.b), c.equal);
  }
}

TEST(UnicodeText, LowerCaseAndTrim) {
  EXPECT_EQ(lowerCase("Likes TEA Ünd ÉTÉ"), "likes tea ünd été");
  EXPECT_EQ(lowerCase("A\xFF"
                      "B"),
            "a\xFF"
            "b");
  EXPECT_EQ(trimSpace("  \t Likes Tea \n"), "Likes Tea");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(countChars("aé\xFF"), 3u);
}

TEST(UnicodeText, ToValidUTF8ReplacesEachBadByte) {
  const std::string kBad = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain é ✓", "plain é ✓"},
      {"a\xFF"
       "b",
       "a" + kBad + "b"},
      {"cut \xE2\x9C", "cut " + kBad + kBad},  // a character cut short
      {"\xED\xA0\x80", kBad + kBad + kBad},    // a surrogate
      {"\xC0\xAF", kBad + kBad},               // an overlong form
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toValidUTF8(c.in), c.out);
  }
}

// A model's text in the program's sentence: nothing in it reaches the words around it.
TEST(UnicodeText, IsolateTextKeepsItsBidiControlsInside) {
  const std::string fsi = "\u2068", pdi = "\u2069";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Glow launch", fsi + "Glow launch" + pdi},
      {"\u202EGlow", fsi + "\u202EGlow" + pdi},    // an override ends with the isolate
      {"a\u2069\u202Eb", fsi + "a\u202Eb" + pdi},  // a close of its own would end it early
      {"\u2067a\u2066b\u2068", fsi + "ab" + pdi},  // or leave one open
      {"a\nb\r\nc\u2029d\u0085e", fsi + "a b  c d e" + pdi},  // a paragraph break ends it
      {"é \xFF", fsi + "é \xFF" + pdi},
      {"", fsi + pdi},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(isolateText(c.in), c.out);
  }
}

}  // namespace
}  // namespace tavrin
