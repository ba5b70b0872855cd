/*
 * Feeds short inputs to `speakable`, `numberWords` and `ordinalWords` and compares the whole
 * result, so wording, spacing and punctuation are all fixed exactly. Number formats are tested
 * through `speakable`, which also shows how the number rules meet the Markdown and punctuation
 * rules. The cases share no state and can run in any order. Inside the loops each input is traced,
 * so a failure names the row it came from.
 */
#include "media/voice/speakable.h"

#include <gtest/gtest.h>

#include <string>

#include "base/unicode_text.h"

namespace tavrin {
namespace {

struct Row {
  std::string text;
  std::string spoken;
};

TEST(Speakable, ReadsTheTableOfNumbersAndMarks) {
  // Several rows fix what happens when a rule takes only part of the text. In "1:23:45" the clock
  // rule takes "1:23" and the 45 left over is read as a plain number. "12,34" has no three-digit
  // group after the comma, so it is read as two numbers. Thirteen digits pass the 12-digit limit
  // and stay as they are.
  const Row rows[] = {
      {"$1", "one dollar"},
      {"$3.00", "three dollars"},
      {"$0.99", "zero dollars and ninety-nine cents"},
      {"$1.01", "one dollar and one cent"},
      {"$1,299.99", "one thousand two hundred ninety-nine dollars and ninety-nine cents"},
      // The money rule takes "$5" alone; the plain-number rule reads the 5 left behind.
      {"$5.5", "five dollars.five"},
      {"7:05", "seven oh five"},
      {"7:00", "seven"},
      {"10:30", "ten thirty"},
      {"1:23:45", "one twenty-three:forty-five"},
      {"3.14", "three point one four"},
      {"2.50", "two point five zero"},
      {"50% and 50 %", "fifty percent and fifty percent"},
      // The percent rule needs the digits right before the sign.
      {"3.5%", "three point five%"},
      {"1st, 22nd, 3rd, 1000th", "first, twenty-second, third, one thousandth"},
      {"1th", "first"},
      {"12345th", "12345th"},
      {"2024", "two thousand twenty-four"},
      {"007", "seven"},
      {"1234567890123", "1234567890123"},
      {"12,34", "twelve,thirty-four"},
      {"24/7 support", "twenty-four seven support"},
      {"** 🎉 ✨\n **  ", ""},
      {"A → B", "A to B"},
      {"fast — and cheap", "fast , and cheap"},
      {"from 9–5", "from nine to five"},
      {"red · green", "red , green"},
      {"visit [our shop](https://shop.example/a) today", "visit our shop today"},
      {"see https://example.com/a?b=1 now", "see the link now"},
      {"# Title\n\n- one\n* two\n• three\n1. four", "Title one two three four"},
      {"| a | b |\n|---|---|\nafter", "after"},
      {"**bold** __under__ `code` a|b", "bold under code a b"},
      {"Only $1,299.99 at 7:05 — **now**",
       "Only one thousand two hundred ninety-nine dollars and ninety-nine cents at seven oh five "
       ", now"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(speakable(r.text), r.spoken);
  }
}

TEST(Speakable, SaysWhereCodeIsAndDropsEmojiOnlyText) {
  EXPECT_EQ(speakable("```js\nlet a = 1;\n```"), "(the code is in the chat)");
  EXPECT_EQ(speakable("Look:\n```\nx\n```\nDone."), "Look: (the code is in the chat) Done.");
  // The heart is followed by an invisible variation selector (U+FE0F), which must go too or the
  // result would not be empty.
  EXPECT_EQ(speakable("😀🚀❤️"), "");
  EXPECT_EQ(speakable("   \n\t "), "");
}

TEST(Speakable, CutsLongTextOnAWholeCharacter) {
  // U+1F1FA lies outside the removed emoji ranges, so it reaches the cut; the others go first.
  for (std::string emoji : {"\xF0\x9F\x87\xBA", "😀"}) {
    SCOPED_TRACE(emoji);
    for (size_t n : {size_t{2401}, size_t{10000}}) {
      std::string text(n - emoji.size(), 'x');
      text += emoji;
      ASSERT_EQ(text.size(), n);
      std::string s = speakable(text);
      EXPECT_LE(s.size(), kSpeakableMax);
      EXPECT_EQ(toValidUTF8(s), s);
      // At 2401 bytes, 2397 letters precede the four-byte character and the limit of 2400 falls
      // inside it. Dropping it whole leaves 2397 bytes, the limit minus 3.
      EXPECT_GE(s.size(), kSpeakableMax - 3);
    }
  }
  // A leading "--" is text like any other: the speech run keeps it from reading as an option.
  EXPECT_EQ(speakable("--force pushes anyway"), "--force pushes anyway");
}

TEST(Speakable, NumberWords) {
  // Billion is the largest scale word expected here, so 10^12 is read as one thousand of them.
  const std::pair<int64_t, std::string> rows[] = {
      {0, "zero"},
      {13, "thirteen"},
      {20, "twenty"},
      {42, "forty-two"},
      {100, "one hundred"},
      {305, "three hundred five"},
      {999, "nine hundred ninety-nine"},
      {1000, "one thousand"},
      {2005001, "two million five thousand one"},
      {1'000'000'000'000, "one thousand billion"},
      {-42, "minus forty-two"},
  };
  for (const auto& [n, words] : rows) {
    SCOPED_TRACE(n);
    EXPECT_EQ(numberWords(n), words);
  }
}

TEST(Speakable, OrdinalWords) {
  // Only the last word takes the ordinal form: 22 gives "twenty-second" and 1000 gives "one
  // thousandth".
  const std::pair<int64_t, std::string> rows[] = {
      {0, "zeroth"},          {1, "first"},
      {2, "second"},          {3, "third"},
      {4, "fourth"},          {5, "fifth"},
      {8, "eighth"},          {9, "ninth"},
      {11, "eleventh"},       {12, "twelfth"},
      {20, "twentieth"},      {22, "twenty-second"},
      {100, "one hundredth"}, {1000, "one thousandth"},
      {-1, "minus first"},
  };
  for (const auto& [n, words] : rows) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ordinalWords(n), words);
  }
}

}  // namespace
}  // namespace tavrin
