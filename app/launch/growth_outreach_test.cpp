// The outreach moves on a launched brand: find_customers, ad_campaign and investor_pitch, read back
// from their documents, the notebook, the replies and what the model and the search page were
// asked.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "launch/growth.h"
#include "tests/support/fake_search.h"
#include "tests/support/growth_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// These tests run each move against a temporary brand, with a scripted model answer and a fake
// search page, and compare the saved document, the notebook line, the reply and the request sent.
// Outreach holds the shared clock, search and settings switches, and one derived fixture per move
// supplies a sample answer with awkward entries in it. A test makes the brand and registers the
// answer before it runs the move; the answer's key is a phrase from that move's system prompt. The
// instant below falls on different dates in UTC and New York, so the headings show which zone was
// used.
constexpr std::time_t kLate = 1'796'353'200;  // 2026-12-04 03:00 UTC, Dec 3 in New York

// The moves' tests: the launch clock on Dec 3 (New York), a fake search page and the research on
// when a test asks for it.
class Outreach : public GrowthTest {
 protected:
  // Research is off unless a test calls this. Switching it on also assembles the tools, which must
  // happen before the move runs; switching it off changes the setting alone.
  void online(bool on) {
    updateSettings([on](Settings& s) { s.internet_tools = on; });
    if (on) assembleTools();
  }
  // Lean mode follows from the chosen model, not from a flag of its own: the id "mini" turns it on
  // and an empty id turns it off.
  void lean(bool on) {
    updateSettings([on](Settings& s) { s.model_id = on ? "mini" : ""; });
  }
  std::string notebook() { return readText(dir() + "/NOTEBOOK.md"); }
  // The user text of the last request to the model.
  std::string userText() {
    // The request is held in a local so that the loop does not walk a part of a temporary. The
    // first message with the role "user" is returned, and an empty string if there is none.
    const Json body = lastAsk();
    for (const Json& m : body.at("messages")) {
      if (m.value("role", "") == "user") return m.value("content", "");
    }
    return "";
  }

  // Members are built in this order and destroyed in reverse: the clock must exist before
  // useClock_ takes hold of it and must outlive it. The zone is set first, as the dates depend on
  // it.
  ScopedTZ tz_{"America/New_York"};
  TestClock clock_{kLate};
  ScopedTestClock useClock_{clock_};
  FakeSearch search_;
};

// Moves on by one character after a hit, so overlapping hits count: "aa" occurs twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Its sample plan mixes usable entries with ones the move must drop or reduce, so that a single
// document shows each rule for links, pipes and list members.
class FindCustomers : public Outreach {
 protected:
  // The URLs cover a researched one with spaces around it, one whose host differs in case, one
  // with a javascript scheme, an empty one and an invented one. Two approaches contain pipes, and
  // first_week holds the number 7 between two strings. There are two segments although the schema
  // asks for at least three.
  static Json plan() {
    return {{"segments", Json::array({Json{{"name", "Night shift"},
                                           {"who", "nurses"},
                                           {"why_they_buy", "comfort"},
                                           {"message_angle", "made for 3am"}},
                                      Json{{"name", "Gamers"},
                                           {"who", "streamers"},
                                           {"why_they_buy", "merch"},
                                           {"message_angle", "late raids"}}})},
            {"places", Json::array({Json{{"name", "r/nightowls"},
                                         {"url", " https://reddit.example/r/nightowls "},
                                         {"type", "subreddit"},
                                         {"how_to_approach", "Share art | ask first"}},
                                    Json{{"name", "Owl Discord"},
                                         {"url", "https://Discord.example/owls"},
                                         {"type", "discord"},
                                         {"how_to_approach", "Join"}},
                                    Json{{"name", "Trap"},
                                         {"url", "javascript:alert(1)"},
                                         {"type", "site"},
                                         {"how_to_approach", "No"}},
                                    Json{{"name", "Etsy"},
                                         {"url", ""},
                                         {"type", "marketplace"},
                                         {"how_to_approach", "List | price | ship"}}})},
            {"collabs", Json::array({Json{{"who", "@owlart"},
                                          {"url", "https://discord.example/owls"},
                                          {"pitch", "Swap posts"}},
                                     Json{{"who", "@nope"},
                                          {"url", "https://made-up.example/"},
                                          {"pitch", "Ask nicely"}}})},
            {"dm_template", "Hi {name}!"},
            {"email_template", "Subject: hello"},
            {"first_week", Json::array({"Join", 7, "Post"})}};
  }
};

// Covers the online path from the queries to the note, with the document compared in full so that
// spacing and headings are fixed as well.
TEST_F(FindCustomers, WritesThePlanWithResearchedLinksOnly) {
  online(true);
  // Only this query has a result. One of its links is the result's own address and the other
  // stands in the snippet, followed by a full stop; both must be usable as links in the plan.
  search_.set("late tees discord server community", {{"Owls", "https://discord.example/owls",
                                                      "Also https://reddit.example/r/nightowls."}});
  makeBrand(tees(1));
  answer("growth marketer", plan());
  ToolOutcome out = run(runFindCustomers, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  const std::string path = dir() + "/CUSTOMERS.md";
  // The counts are those of the answer, here 2 segments although the schema's minimum is 3.
  EXPECT_EQ(out.text,
            "Customer plan: 2 segments, 4 places to find buyers, 2 collab targets, DM/email "
            "templates and a 7-day outreach schedule.\n📎 " +
                path);
  // Two of the six URLs survive. The one with spaces is printed trimmed, and "Discord.example"
  // with a capital is refused although "discord.example" is linked for the collab, so the
  // comparison respects case. The step after "Join" is numbered 2 because the 7 between them is
  // skipped.
  EXPECT_EQ(readText(path),
            "# Night Owls — customers & outreach (Dec 3)\n\n"
            "Drafts only — Tavrin asks before contacting anyone. Follow each community's "
            "self-promo rules.\n\n"
            "## Who buys\n"
            "- **Night shift** — nurses. Why: comfort. Angle: made for 3am\n"
            "- **Gamers** — streamers. Why: merch. Angle: late raids\n"
            "\n## Where to find them\n| Place | Type | How to approach |\n|---|---|---|\n"
            "| [r/nightowls](https://reddit.example/r/nightowls) | subreddit | Share art / ask "
            "first |\n"
            "| Owl Discord | discord | Join |\n"
            "| Trap | site | No |\n"
            "| Etsy | marketplace | List / price / ship |\n"
            "\n## Collab targets\n"
            "- [@owlart](https://discord.example/owls) — Swap posts\n"
            "- @nope — Ask nicely\n"
            "\n## DM template\nHi {name}!\n\n## Email template\nSubject: hello\n\n"
            "## 7-day outreach plan\n1. Join\n2. Post\n");
  EXPECT_NE(notebook().find(
                "Customers: 4 places, 2 collab targets, outreach templates (CUSTOMERS.md).\n"),
            std::string::npos);
  // Fixes the order of the queries as well as their words: the first is built from the audience
  // and the other three from the idea.
  EXPECT_EQ(search_.asked(),
            (std::vector<std::string>{"night people community subreddit",
                                      "late tees discord server community",
                                      "late tees instagram tiktok creators collab",
                                      "late tees online stores marketplaces sell"}));
  const std::string user = userText();
  // The research part opens with the second query, which shows that a query without results adds
  // no heading to the prompt.
  EXPECT_TRUE(
      user.starts_with("Brand: Night Owls — Up late\nAudience: night people\nIdea: late "
                       "tees\n\nWeb research (may be empty if offline — ONLY use URLs "
                       "that appear here, otherwise leave url empty):\n## late tees "
                       "discord server community\n1. Owls\n"))
      << user;
  EXPECT_EQ(lastAsk().at("max_tokens"), 3000);
}

// Uses the same answer as the online test, so the missing links come from the missing research and
// not from the model.
TEST_F(FindCustomers, OfflineThePlanHasNoLinksAndSaysSo) {
  makeBrand(tees(1));
  answer("growth marketer", plan());
  ToolOutcome out = run(runFindCustomers, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  const std::string md = readText(dir() + "/CUSTOMERS.md");
  EXPECT_EQ(count(md, "](http"), 0u);
  // The place is still listed, by its bare name, although its URL would have been linked online.
  EXPECT_NE(md.find("| r/nightowls | subreddit |"), std::string::npos);
  // The footnote must be the very end of the document, after the outreach steps.
  EXPECT_TRUE(
      md.ends_with("2. Post\n\n_(Offline: no live research this time — links will be "
                   "added when the PC is online.)_\n"))
      << md;
  // With research off the search page is not asked at all, rather than asked and ignored.
  EXPECT_TRUE(search_.asked().empty());
  // The empty research text leaves three line breaks in a row: one after the colon and two before
  // the next sentence.
  EXPECT_NE(userText().find("otherwise leave url empty):\n\n\nBuild a customer-finding plan"),
            std::string::npos);
}

// Checks the request rather than the document: only the upper bounds of places and collabs may
// change with the mode.
TEST_F(FindCustomers, SchemaBoundsFollowLeanMode) {
  makeBrand(tees(1));
  answer("growth marketer", plan());
  struct Case {
    bool lean;
    int placesMax, collabsMax;
  };
  // Both modes run in one test, the normal one first, so the second pass also shows that the
  // setting is read anew for each run.
  for (const Case& c : {Case{false, 15, 8}, Case{true, 8, 4}}) {
    SCOPED_TRACE(c.lean);
    lean(c.lean);
    ASSERT_TRUE(run(runFindCustomers, {{"project", "owls"}}).ok);
    // Kept as a named copy, since the references below point into it and must stay valid for all
    // the checks.
    const Json body = lastAsk();
    const Json& props = schemaOf(body).at("properties");
    EXPECT_EQ(props.at("segments").at("minItems"), 3);
    EXPECT_EQ(props.at("segments").at("maxItems"), 4);
    EXPECT_EQ(props.at("places").at("minItems"), 6);
    EXPECT_EQ(props.at("places").at("maxItems"), c.placesMax);
    EXPECT_EQ(props.at("collabs").at("minItems"), 3);
    EXPECT_EQ(props.at("collabs").at("maxItems"), c.collabsMax);
    EXPECT_EQ(props.at("first_week").at("minItems"), 5);
    EXPECT_EQ(props.at("first_week").at("maxItems"), 7);
    // The url is required even for places that have none; the prompt tells the model to leave it
    // empty instead.
    EXPECT_EQ(props.at("places").at("items").at("required"),
              Json::array({"name", "url", "type", "how_to_approach"}));
    EXPECT_EQ(schemaOf(body).at("required"),
              Json::array({"segments", "places", "collabs", "dm_template", "email_template",
                           "first_week"}));
  }
}

// Covers the two fallbacks. Two spaces as the idea must count as empty, and with a blank tagline
// as well the subject is the empty string.
TEST_F(FindCustomers, TheSubjectFallsBackToTheTaglineThenToNothing) {
  online(true);
  makeBrand(tees(1));
  answer("growth marketer", plan());
  struct Case {
    const char* idea;
    const char* tagline;
    const char* subject;
  };
  for (const Case& c : {Case{"  ", "Up late", "Up late"}, Case{"", " ", ""}}) {
    SCOPED_TRACE(c.subject);
    ASSERT_TRUE(editBrand(dir(), [&](BrandFile& b) {
      b.idea = c.idea;
      b.tagline = c.tagline;
      return true;
    }));
    // Forgets the queries of the previous case; without it the second comparison would see eight
    // of them instead of four.
    search_.clear();
    ASSERT_TRUE(run(runFindCustomers, {{"project", "owls"}}).ok);
    const std::string s = c.subject;
    // The audience query does not change, as it is not built from the subject. In the last case
    // the other three begin with a space.
    EXPECT_EQ(search_.asked(), (std::vector<std::string>{"night people community subreddit",
                                                         s + " discord server community",
                                                         s + " instagram tiktok creators collab",
                                                         s + " online stores marketplaces sell"}));
  }
}

// Covers two failures: an answer that is no object, which stops after the model call, and an
// unknown project, which stops before it.
TEST_F(FindCustomers, FailuresWriteNothing) {
  makeBrand(tees(1));
  answer("growth marketer", Json("sorry, no plan today"));
  ToolOutcome out = run(runFindCustomers, {{"project", "owls"}});
  EXPECT_FALSE(out.ok);
  // Only the move's own opening words are compared; what follows them is the parser's message.
  EXPECT_TRUE(out.text.starts_with("Couldn't build the customer plan: ")) << out.text;
  out = run(runFindCustomers, {{"project", "nowhere"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "error: project \"nowhere\" not found in Projects");
  // Checked once after both failures: neither the document nor a notebook may have been created by
  // either of them.
  EXPECT_FALSE(fs::exists(dir() + "/CUSTOMERS.md"));
  EXPECT_FALSE(fs::exists(dir() + "/NOTEBOOK.md"));
}

// The default description is neutral on purpose. The cost estimate reads the description as well
// as the name, so a word such as "poster" here would change the expected profit.
BrandProduct costedProduct(std::string name, std::string price, std::string cost,
                           std::string description = "Soft.") {
  return {.name = std::move(name),
          .description = std::move(description),
          .price = std::move(price),
          .unit_cost = std::move(cost)};
}

// Its sample plan takes the number of ads, so that a test can match it to the bounds or the counts
// it checks.
class AdCampaign : public Outreach {
 protected:
  // The concepts are numbered from 1 so that the order of the ads shows in the document; the other
  // texts are the same for each ad.
  static Json plan(int ads) {
    Json list = Json::array();
    for (int i = 1; i <= ads; ++i) {
      list.push_back({{"platform", "TikTok"},
                      {"concept", "Night walk " + std::to_string(i)},
                      {"hook", "3am?"},
                      {"primary_text", "Made for late."},
                      {"headline", "Own the night"},
                      {"visual", "street at night"},
                      {"product", "Night Owl Hoodie"}});
    }
    return {{"ads", list}, {"targeting", Json::array({"night shift", "gamers"})}};
  }
};

// Calls avgProfit directly on brands built in memory, with no project, model or document involved.
TEST_F(AdCampaign, AverageProfitEstimatesTheCostOfMerch) {
  struct Case {
    const char* name;
    const char* type;
    std::vector<BrandProduct> products;
    // The expected mean before any rounding, as the function returns it.
    double profit;
  };
  // The fee on each price is 2.9% plus 0.30, and the estimated costs behind the rows are 37 for
  // the hoodie, 18.25 for an item of no special kind, 5 for stickers and 16 for a poster. The
  // poster thus gives 30 - 16 - 1.17 = 12.83, and the guide with a real cost of 0.50 gives 15 -
  // 0.50 - 0.735 = 13.765. In the row for the mean, "ask us" is left out, so (10.58 + 13.192) / 2
  // = 11.886 is divided by two products and not three.
  const std::vector<Case> cases = {
      {"merch never uses unit_cost",
       "merch",
       {costedProduct("Night Owl Hoodie", "$52", "$20")},
       13.192},
      {"digital uses unit_cost", "digital", {costedProduct("Guide", "$15", "$0.50")}, 13.765},
      {"no cost number: the estimate",
       "digital",
       {costedProduct("Guide", "$15", "about free")},
       -3.985},
      {"empty type is merch", "", {costedProduct("Sticker pack", "$15", "$1")}, 15 - 5 - 0.735},
      {"the description counts",
       "merch",
       {costedProduct("Wall art", "$30", "", "A POSTER")},
       12.83},
      {"thousands", "digital", {costedProduct("Course", "$1,299", "$299")}, 1299 - 299 - 37.971},
      {"no priced product",
       "merch",
       {costedProduct("Tee", "Free", "$9"), costedProduct("Cap", "$0", "")},
       0},
      {"the mean of the priced ones",
       "merch",
       {costedProduct("Tee", "$30", ""), costedProduct("Tee 2", "ask us", ""),
        costedProduct("Hoodie", "$52/mo", "")},
       (30 - 18.25 - 1.17 + 13.192) / 2},
      {"no products", "merch", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the type and the products are set, since the profit depends on nothing else in the
    // brand.
    BrandFile b{.business_type = c.type, .products = c.products};
    // The tolerance allows for floating-point error only, so a result rounded to cents, 13.19 for
    // 13.192, would fail.
    EXPECT_NEAR(avgProfit(b), c.profit, 1e-9);
  }
}

// The hoodie earns 52 - 37 - 1.808 = 13.192, and the document's other figures follow from that.
TEST_F(AdCampaign, WritesTheMathFromTheAverageProfit) {
  // The unit cost of $20 would give 30.192 if it were used; the expected $13.19 shows that the
  // merch estimate replaced it.
  makeBrand({costedProduct("Night Owl Hoodie", "$52", "$20")});
  answer("performance marketer", plan(2));
  ToolOutcome out = run(runAdCampaign, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  const std::string path = dir() + "/ADS.md";
  EXPECT_EQ(out.text,
            "Ad test plan: 2 concepts with targeting; break-even cost per sale ≈ $13.19. Nothing "
            "spends money without approval.\n📎 " +
                path);
  // The kill limit is 1.5 times 13.192, or 19.788, rounded up to $20. The scaling limit is 0.8
  // times it, 10.5536, shown as $10.55. The product stands in brackets after the concept although
  // the answer lists it last.
  EXPECT_EQ(readText(path),
            "# Night Owls — ad test plan (Dec 3)\n\nNothing runs without your approval — ads cost "
            "money.\n\n## The math (computed)\n"
            "- Average profit per sale ≈ **$13.19** → break-even cost per purchase (CPA) = "
            "**$13.19**\n"
            "- Test budget: **$5/day for 5 days per ad ($25)**. Kill an ad if it spends $20 with "
            "no sale. Scale an ad 20%/day while CPA < $10.55.\n"
            "\n## Targeting ideas\n- night shift\n- gamers\n"
            "\n## Ad concepts\n"
            "\n### 1. TikTok — Night walk 1 (Night Owl Hoodie)\n**Hook (first 2s):** 3am?\n\n"
            "**Text:** Made for late.\n\n**Headline:** Own the night\n\n_Visual:_ street at night\n"
            "\n### 2. TikTok — Night walk 2 (Night Owl Hoodie)\n**Hook (first 2s):** 3am?\n\n"
            "**Text:** Made for late.\n\n**Headline:** Own the night\n\n_Visual:_ street at night\n"
            "\n**Tip:** post the same concepts organically first (free); boost only the posts "
            "that already get saves/shares.\n");
  EXPECT_NE(notebook().find("Ads: 2 concepts, break-even CPA ≈ $13.19 (ADS.md).\n"),
            std::string::npos);
  // The prompt carries each product's name and price but none of the computed profit, so the
  // suffix compared starts at the product list.
  EXPECT_TRUE(
      userText().ends_with("Products: Night Owl Hoodie $52\nWrite paid ad concepts that "
                           "feel native (UGC-style hooks, clear offer), plus "
                           "interest/audience targeting ideas. Honest claims only."));
  EXPECT_EQ(lastAsk().at("max_tokens"), 2200);
}

// Neither price holds a number, so the mean is 0 and the budget lines are left out, while the
// reply and the note still give $0.00. The first product's unit cost of $9 makes no difference
// without a price.
TEST_F(AdCampaign, NoPricedProductLeavesTheMathHeadingAlone) {
  makeBrand({costedProduct("Tee", "Free", "$9"), costedProduct("Cap", "ask", "")});
  answer("performance marketer", plan(3));
  ToolOutcome out = run(runAdCampaign, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_NE(out.text.find("break-even cost per sale ≈ $0.00."), std::string::npos) << out.text;
  const std::string md = readText(dir() + "/ADS.md");
  // The next heading must follow directly, with one blank line and no leftover bullet.
  EXPECT_NE(md.find("## The math (computed)\n\n## Targeting ideas\n"), std::string::npos) << md;
  EXPECT_NE(notebook().find("Ads: 3 concepts, break-even CPA ≈ $0.00 (ADS.md)."),
            std::string::npos);
  // Products without a usable price are still named to the model, with the price text unchanged.
  EXPECT_TRUE(userText().find("Products: Tee Free, Cap ask\n") != std::string::npos);
}

// In lean mode both bounds are 3; otherwise they are 4 and 6. The targeting bounds stay at 3 and 6
// in both.
TEST_F(AdCampaign, LeanModeAsksForExactlyThreeAds) {
  makeBrand(tees(1));
  answer("performance marketer", plan(3));
  struct Case {
    bool lean;
    int lo, hi;
  };
  // The sample answer has three ads in both passes, fewer than the 4 asked for in the second, and
  // the move still succeeds: it works with the ads it gets.
  for (const Case& c : {Case{true, 3, 3}, Case{false, 4, 6}}) {
    SCOPED_TRACE(c.lean);
    lean(c.lean);
    ASSERT_TRUE(run(runAdCampaign, {{"project", "owls"}}).ok);
    const Json body = lastAsk();
    const Json& schema = schemaOf(body);
    const Json& ads = schema.at("properties").at("ads");
    EXPECT_EQ(ads.at("minItems"), c.lo);
    EXPECT_EQ(ads.at("maxItems"), c.hi);
    EXPECT_EQ(ads.at("items").at("properties").at("platform").at("enum"),
              Json::array({"TikTok", "Instagram", "Facebook", "Pinterest", "Reddit"}));
    // All seven fields of an ad are required, which matters because the document prints each of
    // them.
    EXPECT_EQ(ads.at("items").at("required").size(), 7u);
    EXPECT_EQ(schema.at("properties").at("targeting").at("minItems"), 3);
    EXPECT_EQ(schema.at("properties").at("targeting").at("maxItems"), 6);
  }
}

// The answer is a JSON string where an object is needed. The profit is already computed by then,
// but no part of the plan may be left on disk.
TEST_F(AdCampaign, AnAnswerThatIsNotAPlanWritesNothing) {
  makeBrand(tees(1));
  answer("performance marketer", Json("no"));
  ToolOutcome out = run(runAdCampaign, {{"project", "owls"}});
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.text.starts_with("Couldn't write the ad plan: ")) << out.text;
  EXPECT_FALSE(fs::exists(dir() + "/ADS.md"));
  EXPECT_FALSE(fs::exists(dir() + "/NOTEBOOK.md"));
}

// Its sample pack checks that figures and links come from the ledger and the research, not from
// the answer.
class InvestorPitch : public Outreach {
 protected:
  // Adds a revenue of 99999 that the schema does not ask for and that must not reach the document.
  // Of the three funding options one has a URL a test can put into the search results, one has an
  // unknown URL and one has none.
  static Json pack(int slides) {
    Json list = Json::array();
    // Numbered texts make a lost or reordered slide visible in the outline.
    for (int i = 1; i <= slides; ++i) list.push_back("Slide " + std::to_string(i));
    return {{"one_liner", "Tees for night people"},
            {"problem", "Nothing fits 3am"},
            {"solution", "Soft tees"},
            {"market", "Night shift workers"},
            {"model", "Direct sales"},
            {"traction_plan", "Communities first"},
            {"ask", "$10k"},
            {"use_of_funds", "Stock"},
            {"slides", list},
            {"funding_options",
             Json::array({Json{{"name", "Grant Hub"},
                               {"fit", "small grants"},
                               {"url", "https://grants.example/apply"}},
                          Json{{"name", "Angels"}, {"fit", "later"}, {"url", "https://x.example"}},
                          Json{{"name", "Pre-orders"}, {"fit", "now"}, {"url", ""}}})},
            {"revenue", 99999}};
  }
};

// Puts ledger entries, a search result and the sample pack together and compares the whole
// document, so a figure taken from the model would show.
TEST_F(InvestorPitch, WritesThePackWithTheLedgersNumbers) {
  online(true);
  search_.set("small business grants for late tees",
              {{"Grants", "https://grants.example/apply", "Apply by May."}});
  // The three entries give revenue 120 and costs 20 + 30.50 = 50.50: the refund is a cost and does
  // not reduce the revenue to 100.
  ASSERT_TRUE(addLedger({.amount = 120, .category = "sales"}));
  ASSERT_TRUE(addLedger({.amount = -20, .category = "refund"}));
  ASSERT_TRUE(addLedger({.amount = -30.5, .category = "ads"}));
  makeBrand(tees(1));
  answer("startup advisor", pack(9));
  ToolOutcome out = run(runInvestorPitch, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  const std::string path = dir() + "/PITCH.md";
  EXPECT_EQ(out.text,
            "Investor & funding pack ready: one-liner, deck outline (9 slides), ask and 3 funding "
            "options that fit.\n📎 " +
                path);
  std::string slides;
  // The outline is expected to number the slides from 1 in the order of the answer.
  for (int i = 1; i <= 9; ++i) slides += fmt::format("{}. Slide {}\n", i, i);
  EXPECT_EQ(readText(path),
            "# Night Owls — investor & funding pack\n\n> Tees for night people\n\n"
            "**Problem:** Nothing fits 3am\n\n**Solution:** Soft tees\n\n**Market:** Night shift "
            "workers\n\n**Business model:** Direct sales\n\n**Traction plan:** Communities "
            "first\n\n**Real numbers:** revenue $120.00 · costs $50.50\n\n**The ask:** $10k\n\n"
            "**Use of funds:** Stock\n\n## Deck outline\n" +
                slides +
                "\n## Funding options that fit\n"
                "- **[Grant Hub](https://grants.example/apply)** — small grants\n"
                "- **Angels** — later\n"
                "- **Pre-orders** — now\n"
                "\nTavrin prepares everything; reaching out to investors or applying anywhere "
                "needs your approval.\n");
  EXPECT_NE(
      notebook().find("Funding: pitch one-pager, deck outline and funding options (PITCH.md).\n"),
      std::string::npos);
  // Only the first query contains the idea; the other two are fixed texts.
  EXPECT_EQ(search_.asked(),
            (std::vector<std::string>{"small business grants for late tees",
                                      "crowdfunding apparel brand launch tips",
                                      "angel investors consumer apparel startups"}));
  // The model is given the same two amounts that the document prints, and the research heading
  // directly follows the instruction about URLs.
  EXPECT_NE(userText().find("Real numbers so far: revenue $120.00, costs $50.50 (don't invent "
                            "traction — if zero, pitch the plan honestly).\nResearch (only use "
                            "URLs that appear here):\n## small business grants for late tees\n"),
            std::string::npos)
      << userText();
  EXPECT_EQ(lastAsk().at("max_tokens"), 2500);
}

// Research is on here but no result is set, so the pack has to come out without links and with
// zero amounts.
TEST_F(InvestorPitch, AnEmptyLedgerAndAnEmptyIdea) {
  online(true);
  makeBrand(tees(1));
  ASSERT_TRUE(editBrand(dir(), [](BrandFile& b) {
    b.idea = "";
    return true;
  }));
  answer("startup advisor", pack(8));
  ToolOutcome out = run(runInvestorPitch, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  ASSERT_FALSE(search_.asked().empty());
  // With no idea the query ends in a space. Unlike the customer plan, the pitch does not turn to
  // the tagline.
  EXPECT_EQ(search_.asked()[0], "small business grants for ");
  const std::string md = readText(dir() + "/PITCH.md");
  EXPECT_NE(md.find("**Real numbers:** revenue $0.00 · costs $0.00\n"), std::string::npos);
  // The pitch has no footnote about missing research, not even when nothing was found.
  EXPECT_EQ(md.find("Offline"), std::string::npos);
  // None of the options may be linked, as no search returned their URLs.
  EXPECT_EQ(count(md, "](http"), 0u);
  EXPECT_NE(userText().find("revenue $0.00, costs $0.00"), std::string::npos);
}

// Runs both modes on a pack of five slides, below either minimum, and then a failing answer on the
// same project.
TEST_F(InvestorPitch, SlideBoundsFollowLeanModeAndFailuresWriteNothing) {
  makeBrand(tees(1));
  answer("startup advisor", pack(5));
  struct Case {
    bool lean;
    int lo, hi;
  };
  for (const Case& c : {Case{true, 6, 8}, Case{false, 8, 12}}) {
    SCOPED_TRACE(c.lean);
    lean(c.lean);
    ToolOutcome out = run(runInvestorPitch, {{"project", "owls"}});
    ASSERT_TRUE(out.ok) << out.text;
    // Five slides are accepted and reported as five; the bounds shape the request and are not
    // applied again to the answer.
    EXPECT_NE(out.text.find("deck outline (5 slides)"), std::string::npos);
    const Json body = lastAsk();
    const Json& schema = schemaOf(body);
    EXPECT_EQ(schema.at("properties").at("slides").at("minItems"), c.lo);
    EXPECT_EQ(schema.at("properties").at("slides").at("maxItems"), c.hi);
    EXPECT_EQ(schema.at("properties").at("funding_options").at("minItems"), 3);
    EXPECT_EQ(schema.at("properties").at("funding_options").at("maxItems"), 6);
    EXPECT_EQ(schema.at("required"),
              Json::array({"one_liner", "problem", "solution", "market", "model", "traction_plan",
                           "ask", "use_of_funds", "slides", "funding_options"}));
  }
  // The runs above have written this file, so it must go first; otherwise the last check would
  // find the old pitch and could not tell whether the failed run wrote one.
  fs::remove(dir() + "/PITCH.md");
  // Registered under the same phrase as the pack above, so it takes that answer's place for the
  // next run.
  answer("startup advisor", Json("no pitch"));
  ToolOutcome out = run(runInvestorPitch, {{"project", "owls"}});
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.text.starts_with("Couldn't write the pitch: ")) << out.text;
  EXPECT_FALSE(fs::exists(dir() + "/PITCH.md"));
}

// A document that cannot be saved (its name taken by a folder) makes the move fail with the
// write's error, and the notebook does not list it as made.
void expectUnsaved(const ToolOutcome& out, const std::string& path, const std::string& notebook) {
  EXPECT_FALSE(out.ok);
  // The whole text is compared: the move adds only "error: " in front of the writer's message,
  // which names the path.
  EXPECT_EQ(out.text, "error: replacing " + path + ": is a directory");
  // Notes name their document in brackets, as in "(ADS.md)", so that form is searched for and not
  // the bare name.
  const std::string name = fs::path(path).filename().string();
  EXPECT_EQ(notebook.find("(" + name + ")"), std::string::npos) << notebook;
}

TEST_F(FindCustomers, AnUnsavedPlanIsAnError) {
  makeBrand(tees(1));
  // A folder of that name lets the lookup, the model call and the layout succeed and makes only
  // the final replace fail.
  fs::create_directories(dir() + "/CUSTOMERS.md");
  answer("growth marketer", plan());
  expectUnsaved(run(runFindCustomers, {{"project", "owls"}}), dir() + "/CUSTOMERS.md", notebook());
}

TEST_F(AdCampaign, AnUnsavedPlanIsAnError) {
  // The product is priced so that the plan is complete, budget lines included, when the save
  // fails.
  makeBrand({costedProduct("Night Owl Hoodie", "$52", "$20")});
  fs::create_directories(dir() + "/ADS.md");
  answer("performance marketer", plan(2));
  expectUnsaved(run(runAdCampaign, {{"project", "owls"}}), dir() + "/ADS.md", notebook());
}

TEST_F(InvestorPitch, AnUnsavedPackIsAnError) {
  makeBrand(tees(1));
  // The folder must be created after the brand, since it lies inside the project that makeBrand
  // sets up.
  fs::create_directories(dir() + "/PITCH.md");
  answer("startup advisor", pack(9));
  expectUnsaved(run(runInvestorPitch, {{"project", "owls"}}), dir() + "/PITCH.md", notebook());
}

}  // namespace
}  // namespace tavrin
