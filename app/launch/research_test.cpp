// The growth moves' web research: searches through the real web_search row against a fake results
// page, the links it keeps, and the rule that lets a model-written link through.
#include "launch/research.h"

#include <gtest/gtest.h>

#include "agent/upkeep/activity.h"
#include "tests/support/fake_search.h"
#include "tests/support/workspace_fixture.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

class WebLookup : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    updateSettings([](Settings& s) {
      s.cloud_boost = "off";
      s.internet_tools = true;
    });
    assembleTools();
  }
  static const ToolDef& searchRow() {
    const ToolDef* row = toolByName("web_search");
    EXPECT_NE(row, nullptr);
    return *row;
  }

  FakeSearch search_;
};

TEST_F(WebLookup, NothingWithoutTheInternetToolsOrTheSearchRow) {
  search_.set("owls", {{"Owls", "https://owls.example/", "Night birds"}});
  struct Case {
    const char* name;
    bool internet;
    bool row;
  };
  for (const Case& c : {Case{"internet tools off", false, true}, Case{"no row", true, false}}) {
    SCOPED_TRACE(c.name);
    updateSettings([&](Settings& s) { s.internet_tools = c.internet; });
    setActivity(Context(), "Drawing…");
    WebResearch got =
        webLookupForTest(Context(), {"owls", "more owls"}, c.row ? &searchRow() : nullptr);
    EXPECT_EQ(got.text, "");
    EXPECT_TRUE(got.links.empty());
    EXPECT_EQ(currentActivity(), "Drawing…");
  }
  EXPECT_TRUE(search_.asked().empty());
}

TEST_F(WebLookup, TrailingMarksAreNotPartOfALink) {
  struct Case {
    const char* snippet;  // as the page writes it
    const char* shown;    // as the result text shows it
    const char* link;
  };
  const Case cases[] = {
      {"see https://a.example/x.", "see https://a.example/x.", "https://a.example/x"},
      {"https://a.example/x, or", "https://a.example/x, or", "https://a.example/x"},
      {"at https://a.example/x.,.", "at https://a.example/x.,.", "https://a.example/x"},
      {"(https://a.example/x)", "(https://a.example/x)", "https://a.example/x"},
      {"[https://a.example/x]", "[https://a.example/x]", "https://a.example/x"},
      {"&lt;https://a.example/x&gt;", "<https://a.example/x>", "https://a.example/x"},
      {"&quot;http://a.example/x?q=1&quot;", "\"http://a.example/x?q=1\"",
       "http://a.example/x?q=1"},
      {"https://a.example/v1.2/x", "https://a.example/v1.2/x", "https://a.example/v1.2/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snippet);
    search_.set("q", {{"Result", "https://r.example/page", c.snippet}});
    WebResearch got = webLookup(Context(), {"q"});
    EXPECT_EQ(got.links, (std::set<std::string>{"https://r.example/page", c.link}));
    EXPECT_NE(got.text.find(std::string("\n   ") + c.shown + "\n"), std::string::npos) << got.text;
  }
}

TEST_F(WebLookup, LongResultsAreCutButTheirTailLinksCount) {
  // Result 1 is padded so that its "é" straddles byte 2500 and the whole result is 3000 bytes;
  // result 2, with its two links, lies in the part the cut leaves out.
  auto page = [](size_t before, size_t after) {
    return std::vector<SearchResult>{
        {"Long", "https://a.example/1",
         std::string(before, 'x') + "\xC3\xA9" + std::string(after, 'y')},
        {"Tail", "https://tail.example/2", "more at https://tail.example/more."}};
  };
  search_.set("long", page(10, 10));
  ToolOutcome probe = searchRow().run(Context(), Args(Json{{"query", "long"}}));
  ASSERT_TRUE(probe.ok) << probe.text;
  const size_t start = probe.text.find("xxxxxxxxxx");
  ASSERT_LT(start, 100u);
  const size_t before = 2499 - start;
  const size_t after = 10 + 3000 - (probe.text.size() + before - 10);
  search_.set("long", page(before, after));
  search_.clear();

  setActivity(Context(), "");
  WebResearch got = webLookup(Context(), {"gone", "long"});  // "gone" answers 404
  EXPECT_EQ(search_.asked(), (std::vector<std::string>{"gone", "long"}));
  EXPECT_EQ(currentActivity(), "Searching: long");
  const ToolOutcome raw = searchRow().run(Context(), Args(Json{{"query", "long"}}));
  ASSERT_EQ(raw.text.size(), 3000u);
  ASSERT_EQ(raw.text.substr(2499, 2), "\xC3\xA9");
  EXPECT_EQ(got.text, "## long\n" + raw.text.substr(0, 2500) + "\n…[truncated 500 chars]\n");
  EXPECT_EQ(got.links, (std::set<std::string>{"https://a.example/1", "https://tail.example/2",
                                              "https://tail.example/more"}));
}

TEST_F(WebLookup, ACancelAfterTheFirstQueryStopsTheRest) {
  for (const char* q : {"one", "two", "three"}) search_.set(q, {{q, "https://x.example/", q}});
  auto [ctx, cancel] = withCancel(Context());
  ToolDef row = searchRow();
  row.run = [real = row.run, cancel](const Context& c, const Args& a) {
    ToolOutcome out = real(c, a);
    cancel();
    return out;
  };
  WebResearch got = webLookupForTest(ctx, {"one", "two", "three"}, &row);
  EXPECT_EQ(search_.asked(), std::vector<std::string>{"one"});
  EXPECT_TRUE(got.text.starts_with("## one\n")) << got.text;
  EXPECT_EQ(got.text.find("## two"), std::string::npos);
}

TEST_F(WebLookup, RealLinkKeepsOnlyAResearchedLinkTrimmed) {
  const std::set<std::string> links = {"https://a.example/x", "http://b.example/"};
  struct Case {
    const char* link;
    const char* kept;
  };
  const Case cases[] = {
      {"https://a.example/x", "https://a.example/x"},
      {" https://a.example/x ", "https://a.example/x"},
      {"\thttp://b.example/\n", "http://b.example/"},
      {"https://A.example/x", ""},
      {"https://a.example/x/", ""},
      {"javascript:alert(1)", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(realLink(c.link, links), c.kept);
  }
  EXPECT_EQ(realLink("", {""}), "");
}

}  // namespace
}  // namespace tavrin
