/*
 * Checks the hex and percent decoders against known inputs, and the calendar conversions in both
 * directions. One table drives all three decoders, so its rows show where strict, form and lenient
 * reading part. The date test pins known days first, then walks a long run of consecutive days to
 * catch slips between them.
 */
#include "base/decoding.h"

#include <gtest/gtest.h>

#include "base/civil_date.h"

namespace tavrin {
namespace {

TEST(Decoding, HexDigits) {
  std::string digits;
  // Bytes are tried in ascending order, which is why the expected digits list 'A' to 'F' before
  // 'a' to 'f'.
  for (int c = 0; c < 256; ++c) {
    int v = hexDigitValue(static_cast<char>(c));
    if (v < 0) continue;
    digits += static_cast<char>(c);
    EXPECT_EQ(v, std::stoi(std::string(1, static_cast<char>(c)), nullptr, 16));
  }
  EXPECT_EQ(digits, "0123456789ABCDEFabcdef");
}

TEST(Decoding, PercentEscapes) {
  const std::optional<std::string> bad;
  struct Case {
    std::string_view in;
    std::optional<std::string> kept, spaced;  // percentDecode, formDecode
    std::string lenient;
  } cases[] = {
      {"", "", "", ""},
      {"a%41b", "aAb", "aAb", "aAb"},
      {"%e2%82%AC", "\u20ac", "\u20ac", "\u20ac"},
      {"%00x", std::string("\0x", 2), std::string("\0x", 2), std::string("\0x", 2)},
      {"a+b%2B", "a+b+", "a b+", "a+b+"},
      {"%2", bad, bad, "%2"},
      {"%", bad, bad, "%"},
      {"x%4", bad, bad, "x%4"},
      {"%g1%41", bad, bad, "%g1A"},
      {"100%", bad, bad, "100%"},
      {"%%41", bad, bad, "%A"},
      {"%2541", "%41", "%41", "%41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentDecode(c.in), c.kept);
    EXPECT_EQ(formDecode(c.in), c.spaced);
    EXPECT_EQ(percentDecodeLenient(c.in), c.lenient);
  }
}

TEST(CivilDate, DaysBothWays) {
  // Years count through 0: from {-1, 12, 31} to {1, 1, 1} is 367 days, the 366 of leap year 0 and
  // one more.
  struct Case {
    CivilDate date;
    int64_t days;
  } cases[] = {
      {{1970, 1, 1}, 0},       {{1969, 12, 31}, -1},   {{2000, 2, 29}, 11016},
      {{2000, 3, 1}, 11017},   {{1900, 3, 1}, -25508}, {{2024, 12, 31}, 20088},
      {{2100, 2, 28}, 47540},  {{2100, 3, 1}, 47541},  {{1, 1, 1}, -719162},
      {{-1, 12, 31}, -719529},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(daysFromCivil(c.date.year, c.date.month, c.date.day), c.days);
    EXPECT_EQ(civilFromDays(c.days), c.date);
  }
  // Every day of four centuries reads back to itself, one after the other.
  CivilDate prev = civilFromDays(-146097 - 1);
  // 146097 days are 400 Gregorian years, a full leap-year cycle, so the loop covers one cycle on
  // each side of day 0.
  for (int64_t d = -146097; d < 146097; ++d) {
    CivilDate now = civilFromDays(d);
    ASSERT_EQ(daysFromCivil(now.year, now.month, now.day), d);
    // Only the next day number or the first of another month may follow prev.
    ASSERT_TRUE(now.day == prev.day + 1 || (now.day == 1 && (now.month != prev.month)));
    prev = now;
  }
  // A day past the month's end counts on.
  EXPECT_EQ(daysFromCivil(2023, 2, 30), daysFromCivil(2023, 3, 2));
}

}  // namespace
}  // namespace tavrin
