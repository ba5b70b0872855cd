#include "chat/title.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TitleFrom, EdgeCases) {
  const std::string a30 = repeat("a", 30);
  const std::string a20 = repeat("a", 20);
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  } cases[] = {
      {"two words with spaces and line breaks", "  hello \n\n\t world  ", "hello world"},
      {"empty", "", "New chat"},
      {"blank", " \t\r\n ", "New chat"},
      {"unicode spaces only", "\xC2\xA0\xE3\x80\x80", "New chat"},
      {"unicode spaces separate words",
       "a\xC2\xA0\xC2\xA0"
       "b\xE2\x80\x83"
       "c",
       "a b c"},
      {"exactly 48 letters", repeat("x", 48), repeat("x", 48)},
      {"60 letters without space", repeat("x", 60), repeat("x", 48) + "…"},
      {"last space at byte 30", a30 + " " + repeat("b", 40), a30 + "…"},
      {"last space at byte 20", a20 + " " + repeat("b", 40), a20 + " " + repeat("b", 27) + "…"},
      {"last space at byte 24 is not a cut", repeat("a", 24) + " " + repeat("b", 40),
       repeat("a", 24) + " " + repeat("b", 23) + "…"},
      {"last space at byte 25 is a cut", repeat("a", 25) + " " + repeat("b", 40),
       repeat("a", 25) + "…"},
      {"space runs collapse before counting", repeat("a", 1) + repeat(" ", 100) + "b", "a b"},
      // 48 two-byte letters fit; a 49th makes a cut, counted in characters, not bytes.
      {"48 accented letters", repeat("é", 48), repeat("é", 48)},
      {"49 accented letters", repeat("é", 49), repeat("é", 48) + "…"},
      // The space lies at character 20 but byte 40: the byte position decides.
      {"space past byte 24 in a multi-byte text", repeat("é", 20) + " " + repeat("b", 40),
       repeat("é", 20) + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(titleFrom(c.in), c.want);
  }
}

// A title goes out before any tool seals a key the first message holds: store credentials never
// reach it whole, nor as a piece left by the cut.
TEST(TitleFrom, MasksStoreCredentials) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  } cases[] = {
      {"a Stripe key", "connect my stripe please, key rk_test_51AbCdEfGhIjKlMn",
       "connect my stripe please, key rk_test_…KlMn"},
      {"punctuation after the key", "key:rk_live_51Hq8sAbCdEfGh.", "key:rk_live_…EfGh."},
      {"a Shopify token", "shpat_0123456789abcdef0123456789abcdef", "shpat_01…cdef"},
      {"a key past the cut",
       "please connect my store for me, the key is sk_live_51Hq8sAbCdEfGhIjKlMnOpQr",
       "please connect my store for me, the key is…"},
      {"a long key in a short title", "rk_live_" + repeat("Z", 90) + "wxyz", "rk_live_…wxyz"},
      {"too short for a key", "rk_test_abc is my key", "rk_test_abc is my key"},
      {"inside a word", "xrk_test_51AbCdEfGhIjKlMn", "xrk_test_51AbCdEfGhIjKlMn"},
      {"an already masked key", "key rk_test_…KlMn", "key rk_test_…KlMn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(titleFrom(c.in), c.want);
  }
}

}  // namespace
}  // namespace tavrin
