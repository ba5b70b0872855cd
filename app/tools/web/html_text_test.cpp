#include "tools/web/html_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/cost_growth.h"
#include "tools/web/html_entities_internal.h"

namespace tavrin {
namespace {

TEST(HtmlUnescape, FollowsTheStandardsReferenceRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a &amp; b", "a & b"},
      {"&amp", "&"},  // legacy name without ";"
      {"&AMP;&lt;&GT;", "&<>"},
      {"&notit;", "\u00ACit;"},  // longest name: "not"
      {"&notin;", "\u2209"},
      {"&nosuch;", "&nosuch;"},
      {"&nbsp", "\u00A0"},
      {"&NotEqualTilde;", "\u2242\u0338"},  // two code points
      {"&CounterClockwiseContourIntegral;", "\u2233"},
      {"&#x27;&#39;", "''"},
      {"&#65", "A"},
      {"&#0;", "\uFFFD"},
      {"&#xD800;", "\uFFFD"},
      {"&#1114112;", "\uFFFD"},
      {"&#99999999999999999999;", "\uFFFD"},
      {"&#128;", "\u20AC"},
      {"&#x9F;", "\u0178"},
      {"&#x81;", "\u0081"},  // no Windows-1252 character: kept
      {"&#x1F600;", "\U0001F600"},
      {"&#;&#x;&#xg;", "&#;&#x;&#xg;"},
      {"& &; &&amp;", "& &; &&"},
      {"tail &", "tail &"},
      {"\xE9&eacute;\xFF", "\xE9\u00E9\xFF"},  // bytes that are not UTF-8 pass through
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(htmlUnescape(c.in), c.out);
  }
}

TEST(HtmlUnescape, AttributesKeepLegacyNamesBeforeEqualsOrLetters) {
  EXPECT_EQ(htmlUnescape("/l/?a=1&copy=2&amp;b=3&lt", true), "/l/?a=1&copy=2&b=3<");
  EXPECT_EQ(htmlUnescape("&copyx", true), "&copyx");
  EXPECT_EQ(htmlUnescape("&copyx", false), "\u00A9x");
  EXPECT_EQ(htmlUnescape("&copy;x", true), "\u00A9x");
}

TEST(HtmlEntities, TableIsTheStandardsAndSorted) {
  EXPECT_EQ(kHtmlEntityCount, 2231u);
  for (size_t i = 1; i < kHtmlEntityCount; ++i) {
    ASSERT_LT(kHtmlEntities[i - 1].name, kHtmlEntities[i].name);
  }
  // Every name decodes to its own characters, also followed by more letters.
  for (size_t i = 0; i < kHtmlEntityCount; ++i) {
    const HtmlEntity& e = kHtmlEntities[i];
    std::string ref = "&" + std::string(e.name);
    ASSERT_EQ(htmlUnescape(ref), e.value) << ref;
    if (e.name.back() == ';') {
      ASSERT_EQ(htmlUnescape(ref + "zz"), std::string(e.value) + "zz");
    }
  }
}

TEST(HtmlToText, KeepsTheReadableText) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"hidden elements",
       "<html><head><title>T</title><style>p{color:red}</style></head><body><p>Shown</p>"
       "<script type=x>alert('no')</script><noscript>Enable JS</noscript>"
       "<svg><text>icon</text></svg><SCRIPT>x</SCRIPT>end</body></html>",
       "Shown\n end"},
      {"closing tag of another hidden kind", "a<script>x</style>b", "a b"},
      {"blocks on lines", "<div><h1>Title</h1><ul><li>one</li><li>two</li></ul><p>Para</p></div>",
       "Title\n\none\n\ntwo\n\nPara"},
      {"inline tags become blanks", "<p>a<b>bold</b>c<br/>next</p>", "a bold c\nnext"},
      {"runs of blanks", "<p>a \t\r\f\v  b</p>", "a b"},
      {"empty lines", "a<br><br> \n <br>\n\n\nb", "a\n\nb"},
      {"references after tags", "<p>&lt;b&gt; &amp; &#128;</p>", "<b> & \u20AC"},
      {"script never closed", "keep<script>var a = 1;", "keep var a = 1;"},
      {"longer names beginning like blocks", "a<link rel=x>b<path d=1>c", "a\nb\nc"},
      {"tag spanning lines", "a<span\nclass=x>b", "a b"},
      {"Windows-1252 bytes", "<p>caf\xE9</p>", "caf\xE9"},
      {"trimmed", "  \n<p> x </p>\n ", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(htmlToText(c.in), c.out);
  }
}

TEST(HtmlToText, UnclosedMarkupStaysLinear) {
  // Megabytes of openings that never close: one pass each, not one per opening.
  std::string lt(3 << 20, '<');
  EXPECT_EQ(htmlToText(lt), lt);
  std::string scripts;
  while (scripts.size() < (3u << 20)) scripts += "<script>x<style>";
  EXPECT_FALSE(htmlToText(scripts).empty());
  // The cost of such pages grows with their size, not with its square: a reader that looks for
  // the end of each opening from where it starts passes the checks above only slowly.
  for (std::string_view piece : {"<", "<script>x<style>", "<a href=\"x\">&amp", "&#x31;<p"}) {
    SCOPED_TRACE(piece);
    double growth = superlinearGrowth(
        [&](size_t n) -> std::function<void()> {
          std::string page;
          while (page.size() < n) page += piece;
          return [page] { (void)htmlToText(page); };
        },
        32 << 10);
    EXPECT_LT(growth, kLinearGrowthLimit);
  }
}

}  // namespace
}  // namespace tavrin
