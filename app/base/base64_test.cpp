/*
 * Runs one table through the decoder and sends the accepted rows back through the encoder, so both
 * directions must agree.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Base64, RoundTripsAndRefusesBadText) {
  // The row with a zero byte gives its length, since a plain literal would end there. Text after
  // complete padding is refused as well.
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"/+8A", true, std::string("\xFF\xEF\x00", 3)},
      {"Zg", false, ""},     // padding missing
      {"Zm9v!", false, ""},  // a character outside the alphabet
      {"Zg==Zg==", false, ""},
      {"Zm9", false, ""},   // cut off
      {"_-8A", false, ""},  // the URL alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64Decode(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(*r, c.bytes);
    EXPECT_EQ(base64Encode(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace tavrin
