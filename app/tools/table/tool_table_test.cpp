/*
 * Tests the assembled table and the core tools that run through it. The table tests rebuild the
 * process-wide table with real, contributed or fake rows and compare names, order and the effect
 * of the internet setting. CoreToolsTest runs tools by name and checks three things: the outcome,
 * the memory store and the events sent. As the table is shared, each test assembles the rows it
 * needs first.
 */
#include "tools/table/tool_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "chat/memory_store.h"
#include "http/event_hub.h"
#include "store/settings.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fixtures.h"
#include "tools/docs/knowledge.h"

namespace tavrin {
namespace {

std::vector<std::string> names(const std::vector<ToolDef>& rows) {
  std::vector<std::string> out;
  for (const auto& t : rows) out.push_back(t.name);
  return out;
}

// The fixed order with only the given names kept.
std::vector<std::string> orderOf(const std::set<std::string>& present) {
  std::vector<std::string> out;
  for (auto n : toolTableOrder()) {
    if (present.count(std::string(n))) out.emplace_back(n);
  }
  return out;
}

// The names found are compared with the fixed order filtered down to those same names. That fails
// on a wrong order, on a name the order lacks, and on a repeated name, because the set holds it
// once. It doesn't depend on which rows are built.
TEST(ToolTable, RowsPresentKeepTheFixedOrder) {
  ASSERT_EQ(toolTableOrder().size(), 37u);
  assembleTools();
  auto core = names(builtinTools());
  EXPECT_EQ(core, orderOf({core.begin(), core.end()}));
  for (auto n : {"roblox_docs", "calculate", "remember", "forget"}) {
    EXPECT_NE(toolByName(n), nullptr) << n;
  }

  assembleTools(allContributedRows());
  auto all = names(builtinTools());
  EXPECT_EQ(all, orderOf({all.begin(), all.end()}));
  EXPECT_EQ(all.back(), "update_plan");
  // The order has 37 names, 12 of them core, which leaves 25 for the contributed lists. The core
  // count is measured and not written out, so an absent core row doesn't break this check.
  EXPECT_EQ(all.size(), core.size() + 25);
}

TEST(ToolTable, SecondRowOfOneNameIsLeftOut) {
  ToolRows r;
  // The core rows are added before the business list, so this row comes second and the real
  // calculate, of risk "read", must be the one that stays.
  r.business.push_back(fakeToolRow("calculate"));
  assembleTools(std::move(r));
  EXPECT_EQ(std::count_if(builtinTools().begin(), builtinTools().end(),
                          [](const ToolDef& t) { return t.name == "calculate"; }),
            1);
  EXPECT_EQ(toolByName("calculate")->risk, "read");
  EXPECT_EQ(toolByName("no_such_tool"), nullptr);
}

class ToolTableSettings : public HomeTest {};

TEST_F(ToolTableSettings, NetRowsOnlyWithInternetTools) {
  initSettings();
  assembleTools(allContributedRows());
  size_t all = builtinTools().size();
  // Relies on internet_tools being on after initSettings in a fresh home; the update below then
  // turns it off.
  EXPECT_EQ(activeBuiltins().size(), all);
  for (auto n : {"web_search", "fetch_url", "publish_site", "calculate"}) {
    // Compares pointers: activeTool must give the table's own row, not a copy.
    EXPECT_EQ(activeTool(n), toolByName(n)) << n;
  }
  updateSettings([](Settings& s) { s.internet_tools = false; });
  auto active = names(activeBuiltins());
  // The three rows that go are web_search, fetch_url and publish_site.
  EXPECT_EQ(active.size(), all - 3);
  for (auto n : {"web_search", "fetch_url", "publish_site"}) {
    EXPECT_EQ(toolByName(n)->risk, "net");
    EXPECT_EQ(std::count(active.begin(), active.end(), n), 0) << n;
    EXPECT_EQ(activeTool(n), nullptr) << n;
  }
  EXPECT_EQ(activeTool("calculate"), toolByName("calculate"));
  EXPECT_EQ(activeTool("no_such_tool"), nullptr);
  EXPECT_EQ(active, orderOf({active.begin(), active.end()}));
  initSettings();
}

// The home comes first, then the settings and the table, and the subscription last, so the queue
// is in place before a test runs its first tool.
class CoreToolsTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    initSettings();
    assembleTools();
    events_ = eventHub().subscribe();
  }
  void TearDown() override {
    eventHub().unsubscribe(events_);
    HomeTest::TearDown();
  }
  ToolOutcome run(std::string_view tool, Json args) {
    // Looked up with toolByName, so the internet setting plays no part in these runs.
    const ToolDef* t = toolByName(tool);
    EXPECT_NE(t, nullptr);
    return t->run(Context::background(), Args(std::move(args)));
  }
  // The "memory" events sent so far, each its data.
  std::vector<Json> memoryEvents() {
    std::vector<Json> out;
    // Reading empties the queue, so a second call returns only what was sent since the first.
    // Events of other kinds are dropped on the way.
    while (auto e = events_->tryRecv()) {
      auto j = parseJSON((*e)->json());
      if (j && (*j)["kind"] == "memory") out.push_back((*j)["data"]);
    }
    return out;
  }
  std::shared_ptr<EventHub::Queue> events_;
};

// The second fact differs only in case and outer spaces. It must answer like the first and send
// its own event, yet the store keeps one item in the first spelling.
TEST_F(CoreToolsTest, RememberKeepsOneItemPerFactWhateverTheCase) {
  auto first = run("remember", {{"fact", "Likes Blue"}});
  EXPECT_EQ(first.text, "Saved to memory.");
  EXPECT_TRUE(first.ok);
  auto second = run("remember", {{"fact", "  likes blue "}});
  EXPECT_EQ(second.text, "Saved to memory.");
  EXPECT_TRUE(second.ok);
  auto items = loadMemory();
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].text, "Likes Blue");
  auto events = memoryEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], memoryListToJSON(*items));
}

TEST_F(CoreToolsTest, RememberRefusesABlankFact) {
  // A blank fact and a missing one end the same way, before the store or the broadcast is reached.
  for (Json args : {Json{{"fact", "  \n "}}, Json::object()}) {
    auto out = run("remember", args);
    EXPECT_EQ(out.text, "nothing to remember");
    EXPECT_FALSE(out.ok);
  }
  EXPECT_TRUE(memoryEvents().empty());
}

TEST_F(CoreToolsTest, ForgetCountsWhatWent) {
  run("remember", {{"fact", "Works on a Roblox obby"}});
  auto none = run("forget", {{"match", "abc"}});
  EXPECT_EQ(none.text, "Removed 0 memories.");
  EXPECT_TRUE(none.ok);
  // The match ignores case: "roblox" finds "Works on a Roblox obby".
  auto one = run("forget", {{"match", "roblox"}});
  EXPECT_EQ(one.text, "Removed 1 memories.");
  // One event from remember and two from forget, as the run that removed nothing sends one too.
  EXPECT_EQ(memoryEvents().size(), 3u);
  EXPECT_TRUE(loadMemory()->empty());
}

TEST_F(CoreToolsTest, CalculateAnswersOrExplains) {
  auto ok = run("calculate", {{"expression", "(40/0.8)"}});
  EXPECT_EQ(ok.text, "50");
  EXPECT_TRUE(ok.ok);
  auto bad = run("calculate", {{"expression", "sqrt 16"}});
  EXPECT_EQ(bad.text, "error: sqrt needs parentheses");
  EXPECT_FALSE(bad.ok);
}

TEST_F(CoreToolsTest, RobloxDocsTakesTheWholePartOfTheLimit) {
  // With no corpus compiled in, every query finds nothing, still with ok true.
  bool noCorpus = knowledge().size() == 0;
  // Counts results by the separators between them: a text with two separators holds three results.
  // A text without one counts as a single result, so the no-match answer can't be told apart here.
  auto hits = [](const std::string& text) {
    size_t n = 1;
    for (size_t p = text.find("\n\n---\n\n"); p != std::string::npos;
         p = text.find("\n\n---\n\n", p + 1)) {
      ++n;
    }
    return n;
  };
  struct Case {
    Json limit;
    size_t want;
  };
  // Null stands for a limit left out. 0, -3 and 9 give 5, so a limit out of range falls back to
  // the default and is not clamped, while 8 is still taken. -0.5 is cut to 0 and so gives 5 as
  // well, and the string "3" is read as a number.
  const Case cases[] = {{Json(), 5}, {0, 5},   {-3, 5},    {9, 5},    {"abc", 5}, {true, 5},
                        {2.9, 2},    {"3", 3}, {1e300, 5}, {-0.5, 5}, {8, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit.dump());
    Json args = {{"query", "TweenService"}};
    if (!c.limit.is_null()) args["limit"] = c.limit;
    auto out = run("roblox_docs", args);
    EXPECT_TRUE(out.ok);
    if (noCorpus) {
      EXPECT_EQ(out.text, kNoDocsMatch);
    } else {
      EXPECT_EQ(hits(out.text), c.want);
    }
  }
  // The query consists of stop-words only, so no search term is left even when there is a corpus.
  auto none = run("roblox_docs", {{"query", "the of a"}});
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.text, kNoDocsMatch);
}

}  // namespace
}  // namespace tavrin
