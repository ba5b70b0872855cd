/*
 * Feeds parseSearchResults with pages from searchResultsPage and with anchors written out by hand,
 * and queryParam with bare URLs. The cases pin the result limit, the cleaning of titles, snippets
 * and links, and the fallback to the plain href when "uddg" gives nothing. One test measures how
 * the cost of a page without closing tags grows with its size.
 */
#include "tools/web/search_results.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/cost_growth.h"
#include "tests/support/search_page.h"

namespace tavrin {
namespace {

TEST(SearchResults, TakesTheFirstEightInOrder) {
  std::vector<SearchResult> twelve;
  for (int i = 1; i <= 12; ++i) {
    twelve.push_back({"Title " + std::to_string(i), "https://example.com/" + std::to_string(i),
                      "Snippet " + std::to_string(i)});
  }
  auto got = parseSearchResults(searchResultsPage(twelve));
  ASSERT_EQ(got.size(), 8u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].title, twelve[i].title);
    EXPECT_EQ(got[i].link, twelve[i].link);
    EXPECT_EQ(got[i].snippet, twelve[i].snippet);
  }
  // A limit above the number of matches is no error: 20 asked, 12 returned.
  EXPECT_EQ(parseSearchResults(searchResultsPage(twelve), 20).size(), 12u);
  EXPECT_TRUE(parseSearchResults("<html><body>No results.</body></html>").empty());
  // Markup that changed: the classes are gone.
  std::string changed = searchResultsPage(twelve);
  // Writing "R" over the first letter turns "result__" into "Result__", which the case-sensitive
  // find no longer sees, so the loop ends once no class name is left.
  for (size_t at; (at = changed.find("result__")) != std::string::npos;) changed[at] = 'R';
  EXPECT_TRUE(parseSearchResults(changed).empty());
}

TEST(SearchResults, CleansTitlesSnippetsAndLinks) {
  struct Case {
    const char* name;
    std::string href;  // as written in the page
    std::string titleHTML;
    std::string link;
    std::string title;
  } cases[] = {
      {"tags and references in the title", "https://a.example/x",
       " <b>Data</b>Store &amp; <i>Tom&#x27;s</i> guide&nbsp", "https://a.example/x",
       "DataStore & Tom's guide"},
      {"engine redirect",
       "//duckduckgo.com/l/?uddg=https%3A%2F%2Fcreate.roblox.com%2Fdocs&amp;rut=1", "t",
       "https://create.roblox.com/docs", "t"},
      {"uddg with + and %2F", "/l/?uddg=https://b.example/a+b%2Fc", "t", "https://b.example/a b/c",
       "t"},
      {"broken escape keeps the link", "/l/?uddg=https%zz&amp;x=1", "t", "/l/?uddg=https%zz&x=1",
       "t"},
      {"empty uddg keeps the link", "/l/?uddg=&amp;x=1", "t", "/l/?uddg=&x=1", "t"},
      {"no uddg", "https://c.example/?q=1", "t", "https://c.example/?q=1", "t"},
      {"uddg after the fragment does not count", "https://d.example/#?uddg=x", "t",
       "https://d.example/#?uddg=x", "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pattern needs class before href in the title anchor, with at least one character between
    // them, so the attribute order here matters. The snippet ends in a blank to show the trimming.
    std::string page = "<div><a rel=\"nofollow\" class=\"result__a\" href=\"" + c.href + "\">" +
                       c.titleHTML +
                       "</a></div><div><a class=\"result__snippet\" href=\"x\">A <b>bold</b> "
                       "snippet &amp; more </a></div>";
    auto got = parseSearchResults(page);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].link, c.link);
    EXPECT_EQ(got[0].title, c.title);
    EXPECT_EQ(got[0].snippet, "A bold snippet & more");
  }
}

TEST(SearchResults, AnchorsThatNeverCloseStayLinear) {
  // Each anchor satisfies the opening part of the pattern, but no closing tag ever follows, so no
  // match can complete.
  std::string page;
  while (page.size() < (2u << 20)) page += R"(<a class="result__a" x href="https://e.example/">t)";
  EXPECT_TRUE(parseSearchResults(page).empty());
  // The cost grows with the page, not with its square (a match tried from every anchor would).
  double growth = superlinearGrowth(
      [](size_t n) -> std::function<void()> {
        std::string p;
        while (p.size() < n) p += R"(<a class="result__a" x href="https://e.example/">t)";
        // The page is built before this function is returned, so a run of it costs only the parse.
        return [p] { (void)parseSearchResults(p); };
      },
      32 << 10);
  EXPECT_LT(growth, kLinearGrowthLimit);
}

TEST(QueryParam, ReadsFormValues) {
  // The first "uddg" wins over the later "uddg=2", and both "%20" and "+" become blanks.
  EXPECT_EQ(queryParam("/l/?a=1&uddg=x%20y+z&uddg=2", "uddg"), "x y z");
  EXPECT_EQ(queryParam("/l/?a=1;uddg=x&b", "uddg"), "");
  // Names are decoded before they are compared: "%64" is "d".
  EXPECT_EQ(queryParam("/l/?u%64dg=k", "uddg"), "k");
  EXPECT_EQ(queryParam("/l/?uddg", "uddg"), "");
  // Without a "?" there is no query, whatever the path looks like.
  EXPECT_EQ(queryParam("/l/uddg=x", "uddg"), "");
  EXPECT_EQ(queryParam("/l/?uddg=%4", "uddg"), "");
}

}  // namespace
}  // namespace tavrin
