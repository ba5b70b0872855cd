// The review moves on a launched brand: improve_site and business_review, read back from the
// site, the notebook and the replies.
#include <gtest/gtest.h>

#include <filesystem>

#include "launch/growth.h"
#include "tests/support/growth_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class ImproveSite : public GrowthTest {
 protected:
  // The subheadline is always two spaces, so a test that changes the headline also shows that a
  // blank subheadline leaves the old one in place. Passing an empty news title switches off the
  // call to action step.
  static Json copy(const std::string& headline, Json faq, const std::string& news = "Be first") {
    return {{"hero_headline", headline}, {"hero_subheadline", "  "},
            {"new_faq", std::move(faq)}, {"lookbook_title", "Night looks"},
            {"newsletter_title", news},  {"newsletter_text", "New drops weekly."}};
  }
};

// The site already asks "Sizes?". The first two questions match it once lowercased and are
// dropped; the third has a space before the question mark, so it counts as new. Three products are
// too few for a lookbook, and the empty newsletter title rules out the last step, which leaves the
// FAQ entry as the only change.
TEST_F(ImproveSite, SameHeadlineKeepsTheHeroAndKnownQuestionsAreSkipped) {
  makeBrand(tees(3));
  answer("Improve conversion", copy("Own the night",
                                    Json::array({
                                        Json{{"q", "sizes?"}, {"a", "x"}},
                                        Json{{"q", "SIZES?"}, {"a", "x"}},
                                        Json{{"q", "Sizes ?"}, {"a", "Any."}},
                                    }),
                                    ""));
  ToolOutcome out = run(runImproveSite, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "Improved the site: FAQ: Sizes ?.\n📎 " + dir() + "/index.html");
  const Json body = lastAsk();
  EXPECT_EQ(body.at("max_tokens"), 1200);
  SiteSpec s = site();
  EXPECT_EQ(s.hero.headline, "Own the night");
  // The headline from the model equals the current one, so the hero block is skipped as a whole.
  EXPECT_EQ(s.hero.subheadline, "Gear for late hours.");
  ASSERT_EQ(s.sections.at(1).items.size(), 2u);
  EXPECT_EQ(s.sections[1].items[1].text, "Any.");
  EXPECT_NE(readText(dir() + "/NOTEBOOK.md").find("Site: FAQ: Sizes ?"), std::string::npos);
}

// Five pictured products pass the minimum of four, so one run makes all four kinds of change,
// listed in the order the code applies them. The second run shows that repeating the command
// settles down.
TEST_F(ImproveSite, LookbookBeforeTheFaqThenNothingNew) {
  makeBrand(tees(5));
  answer("Improve conversion",
         copy("Fly by night", Json::array({Json{{"q", "Shipping?"}, {"a", "Fast."}}})));
  ToolOutcome out = run(runImproveSite, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text,
            "Improved the site: new hero copy, FAQ: Shipping?, lookbook gallery, drop-alert "
            "CTA.\n📎 " +
                dir() + "/index.html");
  SiteSpec s = site();
  EXPECT_EQ(s.hero.headline, "Fly by night");
  EXPECT_EQ(s.hero.subheadline, "Gear for late hours.");
  // The fixture's products, faq and cta sections plus the new gallery, which takes index 1 and
  // pushes the faq to 2 and the cta to 3.
  ASSERT_EQ(s.sections.size(), 4u);
  EXPECT_EQ(s.sections[1].type, "gallery");
  EXPECT_EQ(s.sections[1].id, "lookbook");
  EXPECT_EQ(s.sections[1].eyebrow, "Lookbook");
  EXPECT_EQ(s.sections[1].title, "Night looks");
  ASSERT_EQ(s.sections[1].items.size(), 5u);
  EXPECT_EQ(s.sections[1].items[4].image, "images/tee-5.png");
  EXPECT_EQ(s.sections[2].type, "faq");
  EXPECT_EQ(s.sections[3].title, "Be first");
  EXPECT_EQ(s.sections[3].subtitle, "New drops weekly. (drop alerts)");

  const std::string before = readText(dir() + "/site.json");
  // The write time is kept along with the contents, since rewriting the same text would pass a
  // comparison of contents alone.
  const auto stamp = fs::last_write_time(dir() + "/site.json");
  // No new answer is set in between: the headline now matches, the question is known, the gallery
  // holds as many items as there are looks, and the subtitle already mentions drop alerts. Each
  // step therefore finds nothing to do.
  out = run(runImproveSite, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "Site already up to date — no changes needed this time.");
  EXPECT_EQ(readText(dir() + "/site.json"), before);
  EXPECT_EQ(fs::last_write_time(dir() + "/site.json"), stamp);
}

TEST_F(ImproveSite, ADropAlertInTheFooterBlocksTheCtaChange) {
  // The mixed case in the footer checks that the site's text is lowercased before the search. One
  // product and an already known question keep the other steps quiet, so the hero is the only
  // change.
  makeBrand(tees(1), "merch", [](SiteSpec& s) { s.footer.text = "Get our DROP Alert mails"; });
  answer("Improve conversion", copy("Fly by night", Json::array({Json{{"q", "Sizes?"}}})));
  ToolOutcome out = run(runImproveSite, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_TRUE(out.text.starts_with("Improved the site: new hero copy.\n")) << out.text;
  EXPECT_EQ(site().sections.at(2).title, "Join");
}

// Cutting the site down to its first section removes both the faq and the cta. The new question
// and the newsletter text then have no place to go and are dropped without an error, and two
// products do not make a lookbook.
TEST_F(ImproveSite, WithoutFaqOrCtaOnlyTheHeroChanges) {
  makeBrand(tees(2), "merch", [](SiteSpec& s) { s.sections.resize(1); });
  answer("Improve conversion", copy("Fly by night", Json::array({Json{{"q", "Care?"}}})));
  ToolOutcome out = run(runImproveSite, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_TRUE(out.text.starts_with("Improved the site: new hero copy.\n")) << out.text;
  EXPECT_EQ(site().sections.size(), 1u);
}

TEST_F(ImproveSite, NoAnswerChangesNothing) {
  makeBrand(tees(1));
  const std::string before = readText(dir() + "/site.json");
  // A reply that is not the requested JSON must fail the call before any merging starts, so
  // neither the site nor the notebook is written.
  answer("Improve conversion", "no");
  ToolOutcome out = run(runImproveSite, {{"project", "owls"}});
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.text.starts_with("Couldn't improve the site: ")) << out.text;
  EXPECT_EQ(readText(dir() + "/site.json"), before);
  EXPECT_FALSE(fs::exists(dir() + "/NOTEBOOK.md"));
}

class BusinessReview : public GrowthTest {
 protected:
  void SetUp() override {
    GrowthTest::SetUp();
    ensureDirs();
  }
  // The brand must be made first, because opening the stream does not create the project folder.
  // Binary mode keeps line ends as given on every platform.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir() + "/" + name, std::ios::binary) << text;
  }
};

// Meets every check once: 15 each for catalog size, designs and links, 10 each for pricing,
// content, customers and publishing, 5 each for ads, pitch and income, which makes 100. The whole
// report is compared, so wording and order are fixed here too.
TEST_F(BusinessReview, EverythingDoneScoresAHundred) {
  // The zone and the clock are both pinned because the report's title carries the local time;
  // otherwise "Dec 3 16:30" would depend on the machine and the day.
  ScopedTZ tz("UTC");
  TestClock clock(1'796'315'400);  // 2026-12-03 16:30 UTC
  ScopedTestClock use(clock);
  makeBrand(tees(6));
  for (const char* f :
       {"PRICING.md", "MARKETING-2026-12-01.md", "CUSTOMERS.md", "ADS.md", "PITCH.md"}) {
    // The contents don't matter, as the review looks only at which names exist.
    write(f, "x");
  }
  write("NOTEBOOK.md", "- Dec 1 10:00 — Published (permanent): https://owls.netlify.app\n");
  ASSERT_TRUE(addLedger({.amount = 120, .category = "sales"}));
  ToolOutcome out = run(runBusinessReview, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "Business health 100/100. Open: .\n📎 " + dir() + "/REVIEW.md");
  EXPECT_EQ(readText(dir() + "/REVIEW.md"),
            "# Night Owls — business review (Dec 3 16:30)\n\n**Health score: 100/100** · revenue "
            "$120.00 · costs $0.00 · profit $120.00\n\n## Working\n"
            "- ✅ catalog has 6 products\n- ✅ every product has a design\n"
            "- ✅ every product has a checkout link\n- ✅ pricing & margins worked out\n"
            "- ✅ content plan written\n- ✅ customer list & outreach drafted\n"
            "- ✅ ad tests planned\n- ✅ funding pack ready\n- ✅ site has been published\n"
            "- ✅ real revenue recorded: $120.00\n\n## Next fixes (priority order)\n");
  EXPECT_NE(readText(dir() + "/NOTEBOOK.md").find("Review: health 100/100; 0 open items."),
            std::string::npos);
  EXPECT_NE(companyHistory(100000).find("Night Owls review: health 100/100 · 6 products · revenue "
                                        "$120.00 · profit $120.00."),
            std::string::npos);
}

// Only the checkout links pass, giving the 15 points. Three products are under the six required,
// and none has a design.
TEST_F(BusinessReview, LittleDoneScoresFifteen) {
  makeBrand(tees(3, false));
  // The lower-case "published" is deliberate: it must not satisfy the case-sensitive search, so
  // the publish fix still shows up.
  write("NOTEBOOK.md", "- Dec 1 10:00 — published somewhere\n");
  ToolOutcome out = run(runBusinessReview, {{"project", "owls"}, {"autofix", false}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_TRUE(
      out.text.starts_with("Business health 15/100. Open: catalog is small (3) → "
                           "grow_catalog; 3 product(s) missing designs → grow_catalog "
                           "count 0; no pricing plan → pricing_plan; "))
      << out.text;
  EXPECT_NE(out.text.find("; site not published yet → publish_site (asks you); "),
            std::string::npos);
  EXPECT_EQ(draws_, 0);
  const std::string review = readText(dir() + "/REVIEW.md");
  EXPECT_NE(review.find("## Working\n- ✅ every product has a checkout link\n\n## Next fixes"),
            std::string::npos)
      << review;
}

// Each case rebuilds the brand with one edit to its site. Together they show that both "#" and an
// empty link count, that all products sections are added up, and that a site with no such section
// passes the check.
TEST_F(BusinessReview, CheckoutLinks) {
  struct Case {
    const char* label;
    std::function<void(SiteSpec&)> change;
    const char* fix;  // "" when the check passes
  };
  const Case cases[] = {
      {"# and empty",
       [](SiteSpec& s) {
         s.sections[0].items[0].link = "#";
         s.sections[0].items[1].link = "";
       },
       "2 product(s) have no checkout link → owner connects a store"},
      {"two products sections",
       [](SiteSpec& s) { s.sections.push_back({.type = "products", .items = {{.title = "x"}}}); },
       "1 product(s) have no checkout link"},
      {"no products section", [](SiteSpec& s) { s.sections.erase(s.sections.begin()); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    makeBrand(tees(2), "merch", c.change);
    ToolOutcome out = run(runBusinessReview, {{"project", "owls"}});
    ASSERT_TRUE(out.ok) << out.text;
    if (*c.fix) {
      EXPECT_NE(out.text.find(c.fix), std::string::npos) << out.text;
    } else {
      // The reply lists open fixes only, and the passing line goes to REVIEW.md, so the phrase
      // being absent here means the check passed.
      EXPECT_EQ(out.text.find("checkout link"), std::string::npos) << out.text;
    }
  }
}

// One product has an old design and another has lost its file, so a redraw makes 2 drawings.
TEST_F(BusinessReview, RedrawsMissingAndOldDesignsUnlessAutofixIsFalse) {
  struct Case {
    Json autofix;
    int draws;
  };
  // Both the boolean false and the text "false" stop the redraw, while "no" does not. The null
  // entry stands for leaving the argument out.
  const Case cases[] = {{false, 0}, {"false", 0}, {"no", 2}, {nullptr, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(toJSON(c.autofix));
    std::vector<BrandProduct> products = tees(3);
    // Anything below 2 counts as old for a merch brand; the image file itself stays in place, so
    // this product is not counted as missing.
    products[0].design_v = 0;
    makeBrand(products);
    // The brand still names this image, so the product is found missing by looking for the file
    // and not by an empty path.
    fs::remove(dir() + "/images/tee-3.png");
    // The counter carries over between the cases of the loop, so it starts again from zero for
    // each.
    draws_ = 0;
    Json args = {{"project", "owls"}};
    if (!c.autofix.is_null()) args["autofix"] = c.autofix;
    ToolOutcome out = run(runBusinessReview, args);
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(draws_, c.draws);
    // Both items are expected even in the cases that redraw, because the counts are taken before
    // the drawing starts.
    EXPECT_NE(out.text.find("1 product(s) missing designs → grow_catalog count 0; 1 product "
                            "design(s) from the old pipeline (garment drawn into the art) → "
                            "being redrawn; "),
              std::string::npos)
        << out.text;
    const std::string fixed = " Auto-fixed: Catalog now has 3 products. Rendered 2 new design(s).";
    EXPECT_EQ(out.text.find(fixed) != std::string::npos, c.draws > 0) << out.text;
    // The leading space belongs to the reply, where the sentence follows others; in the report it
    // starts its own line, hence substr(1).
    EXPECT_EQ(readText(dir() + "/REVIEW.md").find(fixed.substr(1)) != std::string::npos,
              c.draws > 0);
  }
}

// A review that cannot be saved (its name taken by a folder) is an error, not noted as made.
TEST_F(BusinessReview, AnUnsavedReviewIsAnError) {
  makeBrand(tees(6));
  // A folder under the report's name makes the final replace fail, which reaches the error return
  // ahead of the note.
  fs::create_directories(dir() + "/REVIEW.md");
  ToolOutcome out = run(runBusinessReview, {{"project", "owls"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "error: replacing " + dir() + "/REVIEW.md: is a directory");
  EXPECT_EQ(readText(dir() + "/NOTEBOOK.md").find("Review:"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
