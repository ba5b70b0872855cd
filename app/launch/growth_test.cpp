// The growth moves on the store: grow_catalog, pricing_plan, content_pack and publish_site on a
// launched brand, read back from the files, the notebook and the replies.
#include "launch/growth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <tuple>

#include "agent/turn/turn.h"
#include "platform/run_captured.h"
#include "sites/project_zip.h"
#include "tests/support/growth_fixture.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The tests lean on helpers from GrowthTest: makeBrand() writes a launched project, answer()
// scripts what the model replies, lastAsk() gives back the request it was sent and draws_ counts
// the pictures drawn. A count of 0 lets a test exercise redrawing and rebuilding with no invented
// products in the way.
class GrowCatalog : public GrowthTest {};

// The number the move settled on is read from the request, where the schema's minItems and
// maxItems must both equal it. Only the asking is under test here, so the size of the scripted
// answer doesn't matter.
TEST_F(GrowCatalog, CountReadsAsAWholeNumberFromZeroToSix) {
  ::unsetenv("TAVRIN_SD_URL");
  makeBrand(tees(1));
  // The same product comes back in every round. It joins the catalogue in the first and is a
  // repeated name from then on, which the move drops while still reporting success.
  answer("Invent", {{"products", Json::array({productJSON("Extra")})}});
  struct Case {
    Json count;
    int n;
  };
  // Out of range falls back to 3 instead of being clamped: 10 gives 3, not 6, and -2 gives 3, not
  // 0. A fraction is cut, so 2.9 gives 2, and a numeric string is read as its number. Text, a
  // boolean and a number too large for an int all give the default, 3.
  const Case cases[] = {{10, 3},      {-2, 3},   {2.9, 2},   {"2", 2}, {"abc", 3},
                        {nullptr, 3}, {true, 3}, {1e300, 3}, {6, 6},   {Json(), 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(toJSON(c.count));
    Json args = {{"project", "owls"}};
    // A null row sends no count at all, so it tests the default for a missing argument.
    if (!c.count.is_null()) args["count"] = c.count;
    ToolOutcome out = run(runGrowCatalog, args);
    EXPECT_TRUE(out.ok) << out.text;
    const Json body = lastAsk();
    // The reference points into body, so the request has to sit in a local that outlives it.
    const Json& list = schemaOf(body).at("properties").at("products");
    EXPECT_EQ(list.at("minItems"), c.n);
    EXPECT_EQ(list.at("maxItems"), c.n);
    // The token budget stays the same whether 2 products or 6 are asked for.
    EXPECT_EQ(body.at("max_tokens"), 1500);
  }
}

// Four products are answered for a count of 2. The blank name is skipped, Hoodie and Cap fill the
// two places, and Extra is cut off because the count is reached, so the 3 tees become 5 products.
// A blank entry therefore doesn't use up a place.
TEST_F(GrowCatalog, NewProductsJoinTheStoreAndKeepTheirCheckoutLinks) {
  makeBrand(tees(3), "merch", [](SiteSpec& s) {
    s.sections[0].items[0].link = "#buy-1";
    // A bare "#" leads nowhere, so the rebuilt item must come back with an empty link, while
    // "#buy-1" on its neighbour is a real target and must survive the rebuild.
    s.sections[0].items[1].link = "#";
  });
  answer("Invent", {{"products", Json::array({productJSON(" "), productJSON("Hoodie", "$55"),
                                              productJSON("Cap", "$25"), productJSON("Extra")})}});
  ToolOutcome out = run(runGrowCatalog, {{"project", "owls"}, {"count", 2}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text,
            "Catalog now has 5 products (new: Hoodie $55, Cap $25). Rendered 2 new "
            "design(s).\n📎 " +
                dir() + "/index.html");
  const std::vector<SiteItem> items = site().sections.at(0).items;
  ASSERT_EQ(items.size(), 5u);
  // Indexes 0 to 2 are the old tees and 3 and 4 the new products, in the order they were answered.
  // Only the new ones carry the badge, and they start without a checkout link.
  const char* badges[] = {"", "", "", "New", "New"};
  const char* links[] = {"#buy-1", "", "#b", "", ""};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(items[i].badge, badges[i]) << i;
    EXPECT_EQ(items[i].link, links[i]) << i;
  }
  EXPECT_EQ(items[3].title, "Hoodie");
  // Only the start of the file name is pinned; whatever follows the product's name is left open.
  EXPECT_TRUE(items[3].image.starts_with("images/hoodie")) << items[3].image;
  auto brand = readBrand(dir());
  ASSERT_TRUE(brand);
  ASSERT_EQ(brand->products.size(), 5u);
  EXPECT_EQ(brand->products[4].design_v, 2);
  // The brand record and the site each store the picture's path, and the two must not drift apart.
  EXPECT_EQ(brand->products[4].image, items[4].image);
  EXPECT_TRUE(readText(dir() + "/NOTEBOOK.md")
                  .find("Catalog: added Hoodie $55, Cap $25; rendered 2 design(s).") !=
              std::string::npos);
}

// An invented product named like one the catalogue has (case and blanks aside), or like another
// of the same answer, is dropped: the site would list only one of them. Only the kept ones count.
TEST_F(GrowCatalog, RepeatedNamesAreDropped) {
  ::unsetenv("TAVRIN_SD_URL");
  // The catalogue starts as Tee 1 and Tee 2. Of the four answers the first two match those once
  // case and runs of blanks are levelled, and the last matches Glow Stripe Tee from the same
  // answer, so one is added and the total is 3 even though 4 were asked for.
  makeBrand(tees(2));
  answer("Invent", {{"products", Json::array({productJSON("  tee   1 "), productJSON("TEE 2"),
                                              productJSON("Glow Stripe Tee", "$35"),
                                              productJSON("glow  stripe tee")})}});
  ToolOutcome out = run(runGrowCatalog, {{"project", "owls"}, {"count", 4}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_TRUE(out.text.starts_with("Catalog now has 3 products (new: Glow Stripe Tee $35).")) << out.text;
  auto brand = readBrand(dir());
  ASSERT_TRUE(brand);
  std::vector<std::string> names;
  for (const BrandProduct& p : brand->products) names.push_back(p.name);
  // The names already in the record keep their own spelling and order; the variants from the
  // answer replace nothing.
  EXPECT_EQ(names, (std::vector<std::string>{"Tee 1", "Tee 2", "Glow Stripe Tee"}));
  EXPECT_EQ(site().sections.at(0).items.size(), 3u);
  // The search text ends at the semicolon, so how many designs were rendered is left out of this
  // check.
  EXPECT_NE(readText(dir() + "/NOTEBOOK.md").find("Catalog: added Glow Stripe Tee $35;"),
            std::string::npos);
}

// One picture can be shown in several places. The product's file is deleted and its path is
// planted in the hero, in an about section and in a gallery item, and all of them must follow the
// product to its new picture.
TEST_F(GrowCatalog, ADeletedPictureIsDrawnAgainEverywhereItWasShown) {
  std::vector<BrandProduct> products = tees(3);
  const std::string old = "images/tee-2.png";
  makeBrand(products, "merch", [&](SiteSpec& s) {
    s.hero.image = old;
    s.sections.push_back({.type = "about", .image = old});
    s.sections.push_back({.type = "gallery", .items = {{.title = "x", .image = old}}});
  });
  // The record still names the file, so the move has to look on disk to learn that the picture is
  // gone.
  fs::remove(dir() + "/" + old);
  ToolOutcome out = run(runGrowCatalog, {{"project", "owls"}, {"count", 0}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_TRUE(out.text.starts_with("Catalog now has 3 products. Rendered 1 new design(s).\n"))
      << out.text;
  auto brand = readBrand(dir());
  ASSERT_TRUE(brand);
  const std::string now = brand->products[1].image;
  // The redrawn picture gets a new name instead of reusing the old one, which is why any reference
  // left alone would point at a missing file.
  EXPECT_NE(now, old);
  EXPECT_TRUE(fs::exists(dir() + "/" + now));
  SiteSpec s = site();
  EXPECT_EQ(s.hero.image, now);
  EXPECT_EQ(s.sections.at(0).items.at(1).image, now);
  // makeBrand() writes three sections with products first, so the two pushed above land at 3 and
  // 4.
  EXPECT_EQ(s.sections.at(3).image, now);
  EXPECT_EQ(s.sections.at(4).items.at(0).image, now);
  // Redrawing a product's picture doesn't make the product new, so no badge may appear.
  for (const SiteItem& it : s.sections[0].items) EXPECT_EQ(it.badge, "");
  EXPECT_TRUE(readText(dir() + "/NOTEBOOK.md").find("Catalog: added ; rendered 1 design(s).") !=
              std::string::npos);
}

// A design_v below the current 2 marks a picture for redrawing even though its file exists. Work
// per run is capped at two drawings taken in catalogue order, so the four tees end at 2, 2, 0, 0
// and the last two wait for another run.
TEST_F(GrowCatalog, OldMerchDesignsAreRedrawnTwoARun) {
  std::vector<BrandProduct> products = tees(4);
  for (BrandProduct& p : products) p.design_v = 0;
  makeBrand(products);
  ToolOutcome out = run(runGrowCatalog, {{"project", "owls"}, {"count", 0}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(draws_, 2);
  auto brand = readBrand(dir());
  ASSERT_TRUE(brand);
  const int64_t want[] = {2, 2, 0, 0};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(brand->products[i].design_v, want[i]) << i;
}

TEST_F(GrowCatalog, ASiteWithoutProductsSectionGainsTheCollection) {
  // The products section is the first one makeBrand() writes, so erasing the first leaves a site
  // with nowhere to list the catalogue.
  makeBrand(tees(2), "merch", [](SiteSpec& s) { s.sections.erase(s.sections.begin()); });
  ToolOutcome out = run(runGrowCatalog, {{"project", "owls"}, {"count", 0}});
  ASSERT_TRUE(out.ok) << out.text;
  SiteSpec s = site();
  ASSERT_FALSE(s.sections.empty());
  EXPECT_EQ(s.sections.back().type, "products");
  // A section made from scratch needs its own id and title, as there is no earlier one to take
  // them over from. It goes to the end, so the sections already there keep their order.
  EXPECT_EQ(s.sections.back().id, "shop");
  EXPECT_EQ(s.sections.back().title, "The collection");
  EXPECT_EQ(s.sections.back().items.size(), 2u);
  EXPECT_EQ(s.hero.image, "images/tee-1.png");
}

// A second products section may hold things the catalogue knows nothing about. The catalogue's two
// tees go into section 0, and the item "Gone", which matches no product, must still stand in the
// last one.
TEST_F(GrowCatalog, OnlyTheFirstProductsSectionIsRebuilt) {
  makeBrand(tees(2), "merch", [](SiteSpec& s) {
    s.sections.push_back({.type = "products", .title = "Old", .items = {{.title = "Gone"}}});
  });
  ToolOutcome out = run(runGrowCatalog, {{"project", "owls"}, {"count", 0}});
  ASSERT_TRUE(out.ok) << out.text;
  SiteSpec s = site();
  EXPECT_EQ(s.sections.at(0).items.size(), 2u);
  ASSERT_EQ(s.sections.back().items.size(), 1u);
  EXPECT_EQ(s.sections.back().items[0].title, "Gone");
}

// Missing pictures are no failure: the reply stays ok, reports 0 designs and adds the engine's
// note, so the catalogue and page are still usable. The last check makes sure the move itself has
// set no install running.
TEST_F(GrowCatalog, WithoutTheImageEngineItNotesTheInstallAndStartsNone) {
  ::unsetenv("TAVRIN_SD_URL");
  makeBrand(tees(2, false));
  ToolOutcome out = run(runGrowCatalog, {{"project", "owls"}, {"count", 0}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text,
            "Catalog now has 2 products. Rendered 0 new design(s). Note: The image "
            "engine is downloading.\n📎 " +
                dir() + "/index.html");
  EXPECT_EQ(draws_, 0);
  EXPECT_FALSE(imageEngine().installing());
}

// Drawing takes time, and the owner may edit the brand meanwhile. If the move wrote back the copy
// it read at the start, the new tagline and price would be lost, so it must add its own changes to
// the record as it stands at the end.
TEST_F(GrowCatalog, OnlyItsOwnChangesGoOntoTheRecordAsItStands) {
  makeBrand(tees(1, false));
  answer("Invent", {{"products", Json::array({productJSON("Cap", "$25")})}});
  // The hook runs while the move is drawing, after it has read the brand and before it saves,
  // which is the moment when a stale copy would do harm.
  onDraw_ = [this] {
    (void)editBrand(dir(), [](BrandFile& b) {
      b.tagline = "Changed meanwhile";
      b.products[0].price = "$35";
      return true;
    });
  };
  ToolOutcome out = run(runGrowCatalog, {{"project", "owls"}, {"count", 1}});
  ASSERT_TRUE(out.ok) << out.text;
  auto brand = readBrand(dir());
  ASSERT_TRUE(brand);
  EXPECT_EQ(brand->tagline, "Changed meanwhile");
  ASSERT_EQ(brand->products.size(), 2u);
  // Both edits land on the same product: the price comes from the hook and design_v from the move,
  // so merging whole products instead of single fields would fail here.
  EXPECT_EQ(brand->products[0].price, "$35");
  EXPECT_EQ(brand->products[0].design_v, 2);
  EXPECT_EQ(brand->products[1].name, "Cap");
  EXPECT_EQ(brand->products[1].design_v, 2);
}

TEST_F(GrowCatalog, FailuresLeaveTheProjectAsItWas) {
  makeBrand(tees(1));
  // The record is compared as raw text, so even a rewrite that changed nothing but its layout
  // would be noticed.
  const std::string before = readText(dir() + "/brand.json");
  answer("Invent", "not an object");
  ToolOutcome out = run(runGrowCatalog, {{"project", "owls"}, {"count", 2}});
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.text.starts_with("Couldn't invent new products: ")) << out.text;
  EXPECT_EQ(readText(dir() + "/brand.json"), before);
  // The name ".." would lead out of the projects folder, so it must be refused before anything is
  // read or written.
  out = run(runGrowCatalog, {{"project", ".."}});
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.text.starts_with("error: ")) << out.text;
}

class PricingPlan : public GrowthTest {};

TEST_F(PricingPlan, GoldenPlanForOneTee) {
  makeBrand({{.name = "Night Tee", .description = "Soft cotton.", .price = "$32"}});
  ToolOutcome out = run(runPricingPlan, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text,
            "Average profit per sale ≈ $12.52 across 1 products (estimates — verify provider "
            "prices). ~40 sales/month for $500 profit.\n📎 " +
                dir() + "/PRICING.md");
  // The whole text is pinned, so any change of wording, spacing or rounding in the plan has to be
  // made here too.
  EXPECT_EQ(readText(dir() + "/PRICING.md"),
            "# Night Owls — pricing & profit plan\n\n"
            "Costs are typical print-on-demand estimates (base product + standard shipping) — "
            "check your provider's current prices and edit this file. Payment processing assumed "
            "at 2.9% + $0.30.\n\n"
            "| Product | Type | Price | Est. cost | Fees | Profit / sale | Margin |\n"
            "|---|---|---|---|---|---|---|\n"
            "| Night Tee | t-shirt | $32.00 | $18.25 | $1.23 | **$12.52** | 39% |\n"
            "\n**Average profit per sale:** $12.52\n\n## What it takes\n"
            "- $100 profit / month ≈ **8 sales** (0.3 per day)\n"
            "- $500 profit / month ≈ **40 sales** (1.3 per day)\n"
            "- $1000 profit / month ≈ **80 sales** (2.7 per day)\n"
            "- $5000 profit / month ≈ **400 sales** (13.3 per day)\n"
            "\n## Ad spend guardrail\nIf you run ads, keep cost per sale under **$12.52** to stay "
            "profitable (that's your average profit per sale). Start organic (TikTok/Instagram "
            "content) — it's free.\n"
            "\n## Pricing moves\n- Bundle: 2 tees for a small discount raises order value while "
            "keeping margin.\n- Free shipping threshold just above one item's price nudges a "
            "second item.\n- Keep at least ~35% margin after costs; raise prices on best sellers "
            "before discounting.\n");
  EXPECT_NE(readText(dir() + "/NOTEBOOK.md")
                .find("Pricing: avg profit/sale ≈ $12.52 (estimates in PRICING.md)."),
            std::string::npos);
}

// The rows show how a product gets its cost. A kind found in its words sets a typical cost, and a
// product with no known kind, such as Tote or Session, counts as a t-shirt. The owner's unit_cost
// is used for a digital brand, where unreadable text counts as 0, but for merch the $2 is ignored
// in favour of $18.25. Prices lose their thousands comma and currency sign, so "$1,299" is 1299
// and "€45" is shown as $45.00.
TEST_F(PricingPlan, KindsPricesAndUnitCosts) {
  struct Case {
    const char* type;
    BrandProduct product;
    const char* row;  // from the type column to the cost column; "" for no row
  };
  const Case cases[] = {
      {"merch", {.name = "Crewneck Sweatshirt", .price = "$40"}, "| hoodie | $40.00 | $37.00 |"},
      // Kinds are whole words: a screen-printed tee is no print, one that glows no hat.
      {"merch",
       {.name = "Logo Tee", .description = "Screen-printed.", .price = "$30"},
       "| t-shirt | $30.00 | $18.25 |"},
      {"merch",
       {.name = "Glow Stripe Tee", .description = "A tee that glows.", .price = "$30"},
       "| t-shirt | $30.00 | $18.25 |"},
      {"merch", {.name = "Dad Cap", .price = "$30"}, "| hat | $30.00 | $21.00 |"},
      {"digital",
       {.name = "Preset Pack", .price = "$19", .unit_cost = "$0.50"},
       "| digital | $19.00 | $0.50 |"},
      {"digital",
       {.name = "Preset Pack", .price = "$19", .unit_cost = "abc"},
       "| digital | $19.00 | $0.00 |"},
      {"service", {.name = "Session", .price = "$19"}, "| t-shirt | $19.00 | $18.25 |"},
      {"merch",
       {.name = "Tee", .price = "$30", .unit_cost = "$2"},
       "| t-shirt | $30.00 | $18.25 |"},
      {"merch", {.name = "Big Mug", .price = "$1,299"}, "| mug | $1299.00 | $15.00 |"},
      {"merch", {.name = "Tote", .price = "€45"}, "| t-shirt | $45.00 | $18.25 |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product.name + " " + c.product.price);
    // The second product has a price without a number. It must stay out of both the table and the
    // average, which is why the reply speaks of 1 product.
    makeBrand({c.product, {.name = "Free Zine", .price = "Free"}}, c.type);
    ToolOutcome out = run(runPricingPlan, {{"project", "owls"}});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_NE(out.text.find("across 1 products"), std::string::npos) << out.text;
    const std::string text = readText(dir() + "/PRICING.md");
    EXPECT_NE(text.find("| " + c.product.name + " " + c.row), std::string::npos) << text;
    EXPECT_EQ(text.find("Free Zine"), std::string::npos);
  }
}

// The ad and outreach moves reckon the same profit per sale as PRICING.md, product by product.
TEST_F(PricingPlan, TheAdMovesAverageAgreesWithThePlan) {
  // Several of these carry a word or part of a word that points to another kind: "hood" inside
  // Neighborhood, "print" in a tee's description, "cap" in cap sleeves. Two separate ways of
  // sorting products would disagree on such names first.
  const BrandProduct products[] = {
      {.name = "Neighborhood Tee", .description = "For the block.", .price = "$30"},
      {.name = "Bold Tee", .description = "a soft tee with a bold print", .price = "$28"},
      {.name = "Fitted Tee", .description = "a fitted tee with cap sleeves", .price = "$26"},
      {.name = "Cozy Hoody", .price = "$55"},
      {.name = "Crewneck", .price = "$44"},
      {.name = "Dad Cap", .price = "$24"},
      {.name = "Big Mug", .price = "$18"},
      {.name = "Owl Stickers", .price = "$6"},
      {.name = "City Poster", .price = "$25"},
  };
  for (const BrandProduct& p : products) {
    SCOPED_TRACE(p.name);
    // With one product per brand the average is that product's own profit, so an error on one
    // can't be hidden by another.
    makeBrand({p});
    ToolOutcome out = run(runPricingPlan, {{"project", "owls"}});
    ASSERT_TRUE(out.ok) << out.text;
    const std::string average =
        fmt::format("**Average profit per sale:** ${:.2f}\n", avgProfit({.products = {p}}));
    EXPECT_NE(readText(dir() + "/PRICING.md").find(average), std::string::npos) << average;
  }
  // Agreement alone would also hold if both sides were wrong in the same way, so one value is
  // fixed: 30 - 18.25 - (0.87 + 0.30) = 10.58. Taken for a hoodie at $37, the same tee would show
  // a loss of $8.17.
  makeBrand({products[0]});
  ASSERT_TRUE(run(runPricingPlan, {{"project", "owls"}}).ok);
  EXPECT_NE(readText(dir() + "/PRICING.md").find("**Average profit per sale:** $10.58\n"),
            std::string::npos);
}

// "Free", "$0" and no price at all are treated alike as not priced. With nothing left to average
// the move fails before it writes, so there is no empty plan in the project.
TEST_F(PricingPlan, NothingPricedWritesNoFile) {
  makeBrand({{.name = "A", .price = "Free"}, {.name = "B", .price = "$0"}, {.name = "C"}});
  ToolOutcome out = run(runPricingPlan, {{"project", "owls"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "No priced products found.");
  EXPECT_FALSE(fs::exists(dir() + "/PRICING.md"));
}

// At $2 the fees are 0.058 + 0.30 = 0.358, so the profit is 2 - 5 - 0.358 = -3.358 and the margin
// -168%. No number of sales reaches a target at a loss, and no ad budget would pay, so both of
// those sections give way to a warning while the general pricing advice stays.
TEST_F(PricingPlan, PricesBelowCostSaySoInsteadOfTargets) {
  makeBrand({{.name = "Sticker Sheet", .price = "$2"}});
  ToolOutcome out = run(runPricingPlan, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(
      out.text,
      "Average profit per sale ≈ $-3.36 across 1 products (estimates — verify provider "
      "prices). The prices don't cover the costs yet: raise prices or lower costs first.\n📎 " +
          dir() + "/PRICING.md");
  const std::string text = readText(dir() + "/PRICING.md");
  EXPECT_NE(text.find("| Sticker Sheet | stickers | $2.00 | $5.00 | $0.36 | **$-3.36** | -168% |"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("**Average profit per sale:** $-3.36"), std::string::npos);
  EXPECT_NE(text.find("## Prices don't cover costs yet"), std::string::npos);
  EXPECT_EQ(text.find("## What it takes"), std::string::npos);
  EXPECT_EQ(text.find("guardrail"), std::string::npos);
  EXPECT_NE(text.find("## Pricing moves"), std::string::npos);
}

class ContentPack : public GrowthTest {
 protected:
  // Builds a complete model answer with the given number of posts. The day labels count up from 1,
  // so a test can tell which answer reached the file by looking for its last day.
  static Json plan(int posts) {
    Json list = Json::array();
    for (int i = 1; i <= posts; ++i) {
      list.push_back({{"day", "Day " + std::to_string(i)},
                      {"platform", "TikTok"},
                      {"product", "Tee 1"},
                      {"hook", "Look"},
                      {"caption", "Cap"},
                      {"hashtags", "#owl"},
                      {"visual", "mockup"}});
    }
    return {{"posts", list},
            {"launch_email", {{"subject", "We're live"}, {"body", "Hello."}}},
            {"bio", "Late-night tees."}};
  }
};

// The "mini" model is asked for a fixed number, 5 as both minimum and maximum, within 3000 tokens.
// With model_id emptied again the request goes back to a range of 7 to 10.
TEST_F(ContentPack, LeanModeAsksForExactlyFivePosts) {
  makeBrand(tees(2));
  answer("social media strategist", plan(5));
  updateSettings([](Settings& s) { s.model_id = "mini"; });
  ToolOutcome out = run(runContentPack, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  Json body = lastAsk();
  EXPECT_EQ(body.at("max_tokens"), 3000);
  const Json& posts = schemaOf(body).at("properties").at("posts");
  EXPECT_EQ(posts.at("minItems"), 5);
  EXPECT_EQ(posts.at("maxItems"), 5);
  updateSettings([](Settings& s) { s.model_id = ""; });
  ASSERT_TRUE(run(runContentPack, {{"project", "owls"}}).ok);
  const Json again = lastAsk();
  const Json& full = schemaOf(again).at("properties").at("posts");
  EXPECT_EQ(full.at("minItems"), 7);
  EXPECT_EQ(full.at("maxItems"), 10);
}

TEST_F(ContentPack, OneFilePerLocalDay) {
  // At this moment the date in UTC is already a day ahead of New York's, so a name or heading
  // built from UTC would read Dec 4 and fail. The clock is fixed as well, which keeps the result
  // the same on whatever day the test runs.
  ScopedTZ tz("America/New_York");
  TestClock clock(1'796'353'200);  // 2026-12-04 03:00 UTC, Dec 3 22:00 in New York
  ScopedTestClock use(clock);
  makeBrand(tees(1));
  answer("social media strategist", plan(7));
  ToolOutcome out = run(runContentPack, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  const std::string path = dir() + "/MARKETING-2026-12-03.md";
  EXPECT_EQ(out.text, "Wrote a 7-post launch plan, launch email and bio.\n📎 " + path);
  const std::string text = readText(path);
  EXPECT_TRUE(
      text.starts_with("# Night Owls — content pack (Dec 3)\n\nAll drafts: review, then "
                       "post. Tavrin never posts without your approval.\n\n**Bio:** "
                       "Late-night tees.\n\n## 7-day plan\n\n### Day 1 · TikTok · Tee 1\n"
                       "**Hook:** Look\n\nCap\n\n#owl\n\n_Visual:_ mockup\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\n## Launch email\n**Subject:** We're live\n\nHello.\n"));
  EXPECT_NE(readText(dir() + "/NOTEBOOK.md")
                .find("Marketing: wrote MARKETING-2026-12-03.md (7 posts + launch email)."),
            std::string::npos);

  // A second run on the same local day writes to the same path, and finding Day 8 there shows that
  // the newer pack is in it.
  answer("social media strategist", plan(8));
  ASSERT_TRUE(run(runContentPack, {{"project", "owls"}}).ok);
  EXPECT_NE(readText(path).find("Day 8"), std::string::npos);
  // 24 hours on, it is 22:00 on Dec 4 in New York, so the third run starts a new file. Three runs
  // therefore leave two files.
  clock.advance(std::chrono::hours(24));
  ASSERT_TRUE(run(runContentPack, {{"project", "owls"}}).ok);
  EXPECT_TRUE(fs::exists(dir() + "/MARKETING-2026-12-04.md"));
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir())) {
    // starts_with() gives a bool, which adds 1 for a match and 0 otherwise.
    files += e.path().filename().string().starts_with("MARKETING-");
  }
  EXPECT_EQ(files, 2);
}

class PublishSite : public GrowthTest {
 protected:
  void SetUp() override {
    GrowthTest::SetUp();
    // The tests put a fake tunnel program at this path, where publishing looks for the real one,
    // so no tool is downloaded and no real tunnel is opened.
    tool_ = pathIn({"engine", "cloudflared"});
    setSharePaceForTest({.tunnelWait = std::chrono::seconds(20)});
    makeBrand(tees(1));
  }
  void TearDown() override {
    // Shares are stopped before the base fixture is torn down, so no server or tunnel process
    // outlives the project it serves. The pace is shared by later tests and has to go back to its
    // defaults.
    stopAllShares();
    setSharePaceForTest({});
    GrowthTest::TearDown();
  }
  std::string notebook() { return readText(dir() + "/NOTEBOOK.md"); }

  std::string tool_;
};

TEST_F(PublishSite, WithATokenNetlifyAndNoTunnel) {
  FakeNetlify netlify;
  // A working tunnel is on hand although it must not be used: only then does an empty list of its
  // processes prove that Netlify was chosen, and not merely that the tunnel couldn't start.
  writeFakeTunnel(tool_, TunnelMode::kAddress);
  updateSettings([](Settings& s) { s.netlify_token = "tok"; });
  ToolOutcome out = run(runPublishSite, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "Published permanently on Netlify: https://site-1.netlify.app");
  EXPECT_NE(notebook().find("Published (permanent): https://site-1.netlify.app"),
            std::string::npos);
  EXPECT_TRUE(fakeTunnelPids(tool_).empty());

  // Two failures are queued, so a second request within the same publish would fail as well.
  netlify.script(FakeReply::text(500, "boom"));
  netlify.script(FakeReply::text(500, "boom"));
  // The first publish already left its line in the notebook. With the file removed, its absence
  // afterwards shows that the failed publish noted nothing.
  fs::remove(dir() + "/NOTEBOOK.md");
  out = run(runPublishSite, {{"project", "owls"}});
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.text.starts_with("Netlify publish failed: ")) << out.text;
  // A failed permanent publish must not quietly turn into a temporary public link.
  EXPECT_TRUE(fakeTunnelPids(tool_).empty());
  EXPECT_FALSE(fs::exists(dir() + "/NOTEBOOK.md"));
}

// A gateway page with a success status publishes nothing: no notebook line for the review to
// count, and no site id, so the next try makes the site at last.
TEST_F(PublishSite, AnAnswerWithoutASitePublishesNothing) {
  FakeNetlify netlify;
  updateSettings([](Settings& s) { s.netlify_token = "tok"; });
  netlify.script(FakeReply::text(200, "<html>upstream gateway</html>", "text/html"));
  ToolOutcome out = run(runPublishSite, {{"project", "owls"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text,
            "Netlify publish failed: Netlify answered 200 without a site: <html>upstream "
            "gateway</html>");
  EXPECT_FALSE(fs::exists(dir() + "/NOTEBOOK.md"));
  out = run(runPublishSite, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  // Request 0 belongs to the first try, so 1 is the second try's. Its path is the one that creates
  // a site, not one that updates a site by id.
  EXPECT_EQ(netlify.requests().at(1).path, "/api/v1/sites");
  EXPECT_NE(notebook().find("Published (permanent): https://site-1.netlify.app"),
            std::string::npos);
}

// With no token set the publish goes through the tunnel. Both the reply and the notebook have to
// say that the link is temporary, because it stops working once the PC or the app is off.
TEST_F(PublishSite, WithoutATokenATemporaryLink) {
  writeFakeTunnel(tool_, TunnelMode::kAddress);
  ToolOutcome out = run(runPublishSite, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text,
            "Published! Temporary public link (works while this PC and Tavrin are on): "
            "https://quiet-lake-42.trycloudflare.com/\nFor a permanent address, add a free "
            "Netlify token in the project's Publish menu.");
  EXPECT_NE(notebook().find("Published (temporary link, works while this PC is on): "
                            "https://quiet-lake-42.trycloudflare.com/"),
            std::string::npos);
}

// A tunnel that fails publishes nothing; the reply asks whether the PC is online once, and not
// at all when the error already says it seems offline.
TEST_F(PublishSite, ASilentTunnelOrABadProjectPublishNothing) {
  // The silent tunnel never reports an address, so the whole wait is spent; 300 ms instead of the
  // fixture's 20 seconds keeps that case short.
  setSharePaceForTest({.tunnelWait = std::chrono::milliseconds(300)});
  struct Case {
    std::function<void()> arrange;
    std::string text;  // the whole reply, or its end after "Couldn't publish: " when it ends so
  } cases[] = {
      {[&] { writeFakeTunnel(tool_, TunnelMode::kSilent); },
       "Couldn't publish: the tunnel didn't come up (is the PC online?)"},
      {[&] {
         // Without the tool the publish has to download it, and the release listing is pointed at
         // a local port where the connection is refused at once, which stands for being offline
         // without touching the network.
         fs::remove(tool_);
         ::setenv("TAVRIN_GITHUB_API_BASE", "http://127.0.0.1:1", 1);
       },
       "Couldn't publish: couldn't download the tunnel tool: the PC seems offline (the release "
       "listing couldn't be fetched)"},
      // A tool that cannot be started: the error says nothing of the network, so it is asked.
      {[&] {
         writeFakeTunnel(tool_, TunnelMode::kAddress);
         // The file exists, so nothing is downloaded, but without the execute permission it can't
         // be started.
         fs::permissions(tool_, fs::perms::owner_read | fs::perms::owner_write);
       },
       " (is the PC online?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    c.arrange();
    ToolOutcome out = run(runPublishSite, {{"project", "owls"}});
    ::unsetenv("TAVRIN_GITHUB_API_BASE");
    // A share left over from one case could answer for the next, so each case starts with none
    // running.
    stopAllShares();
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.text.starts_with("Couldn't publish: ")) << out.text;
    if (c.text.starts_with("Couldn't publish: ")) {
      EXPECT_EQ(out.text, c.text);
    } else {
      EXPECT_TRUE(out.text.ends_with(c.text)) << out.text;
    }
    // Equal first and last positions mean the question occurs once or not at all, as both searches
    // give npos when it is absent.
    EXPECT_EQ(out.text.find("online?"), out.text.rfind("online?")) << out.text;
    EXPECT_FALSE(out.text.find("online?") != std::string::npos &&
                 out.text.find("offline") != std::string::npos)
        << out.text;
  }
  ToolOutcome out = run(runPublishSite, {{"project", ".."}});
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.text.starts_with("error: ")) << out.text;
  EXPECT_FALSE(fs::exists(dir() + "/NOTEBOOK.md"));
}

// A launched project holds the site and the owner's business records side by side: Netlify, the
// share and the public link carry the site only, the reply names the page's link that stayed
// home, and the owner's own zip keeps everything.
TEST_F(PublishSite, OnlyTheSiteGoesOnline) {
  const std::vector<std::string> business = {
      "NOTEBOOK.md", "PRICING.md", "CUSTOMERS.md", "BRAND.md", "MARKETING-2026-05-01.md",
      "brand.json",  "site.json"};
  for (const std::string& f : business) {
    // Files that makeBrand() has written, such as brand.json and site.json, keep their real
    // content, since publishing needs them; only the missing records are filled in.
    if (!fs::exists(dir() + "/" + f)) writeText(dir() + "/" + f, "unit cost $9, margin 70%");
  }
  // The page now links to a private file, which is what makes the reply add the warning checked
  // below in kept.
  writeText(dir() + "/index.html",
            readText(dir() + "/index.html") + "<a href=\"PRICING.md\">Our prices</a>\n");
  const std::string kept =
      "\nThe site links to files that stay private on this PC, so those links won't work online: "
      "PRICING.md";
  // Lists the entry names of a zip with unzip, one per line, so the check reads the archive with a
  // tool other than the code that packed it.
  auto names = [&](const std::string& zip) {
    writeText(home_.outside("got.zip"), zip);
    CapturedRun run =
        runCaptured({.argv = {"unzip", "-Z1", home_.outside("got.zip")}}, std::chrono::seconds(10));
    std::vector<std::string> out;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  };
  auto has = [](const std::vector<std::string>& list, const std::string& name) {
    return std::ranges::find(list, name) != list.end();
  };

  {
    FakeNetlify netlify;
    updateSettings([](Settings& s) { s.netlify_token = "tok"; });
    ToolOutcome out = run(runPublishSite, {{"project", "owls"}});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, "Published permanently on Netlify: https://site-1.netlify.app" + kept);
    ASSERT_EQ(netlify.requests().size(), 1u);
    // The request body is the zip itself, so this looks at what was really sent and not at what
    // the reply claims.
    std::vector<std::string> sent = names(netlify.requests()[0].body);
    EXPECT_TRUE(has(sent, "index.html"));
    EXPECT_TRUE(has(sent, "style.css"));
    EXPECT_TRUE(has(sent, "images/tee-1.png"));
    for (const std::string& f : business) EXPECT_FALSE(has(sent, f)) << f;
    // With the token gone, the next publish takes the tunnel instead of Netlify.
    updateSettings([](Settings& s) { s.netlify_token = ""; });
  }

  writeFakeTunnel(tool_, TunnelMode::kAddress);
  ToolOutcome out = run(runPublishSite, {{"project", "owls"}});
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_TRUE(out.text.ends_with(kept)) << out.text;
  // The public link forwards to the share's server, which serves the site only.
  auto share = ensureShareServer("owls");
  ASSERT_TRUE(share.has_value());
  // A plain connection per request keeps client-side path handling out of the way and lets the
  // test set a Host that isn't local, as a visitor's would be. If no reply comes within 10
  // seconds, a default RawResponse stands in for it.
  auto get = [&](const std::string& path) {
    RawConn conn(share->port);
    conn.send("GET " + path + " HTTP/1.1\r\nHost: 192.0.2.7\r\nConnection: close\r\n\r\n");
    return conn.readResponse(false, std::chrono::seconds(10)).value_or(RawResponse{}).status;
  };
  EXPECT_EQ(get("/"), 200);
  EXPECT_EQ(get("/style.css"), 200);
  EXPECT_EQ(get("/images/tee-1.png"), 200);
  // The answer is 404, as for a file that doesn't exist, so a visitor can't tell that the record
  // is there.
  for (const std::string& f : business) EXPECT_EQ(get("/" + f), 404) << f;

  // The owner's download is the counterpart: the same filter applied here would leave a backup
  // without the business records.
  auto own = zipProject(dir());
  ASSERT_TRUE(own.has_value());
  std::vector<std::string> all = names(*own);
  for (const std::string& f : business) EXPECT_TRUE(has(all, f)) << f;
  EXPECT_TRUE(has(all, "index.html"));
}

// Plays a whole chat turn over HTTP. The scripted model calls publish_site, the turn stops to ask,
// the test answers "deny", and the refusal goes back to the model as the tool's result. A token is
// set, so without the question the publish would reach the fake Netlify and be seen there.
TEST_F(PublishSite, InAChatTheOwnerIsAskedFirst) {
  FakeNetlify netlify;
  updateSettings([](Settings& s) {
    s.netlify_token = "tok";
    s.internet_tools = true;
  });
  resetUserFirstForTest();
  resetInboxForTest();
  setTurnBodyForTest(nullptr);
  // The tool list is shared by the whole process, so the test puts in the growth moves alone and
  // restores the usual set at its end.
  assembleTools(ToolRows{.growth = growthTools()});
  Json call = {{"index", 0},
               {"id", "call_1"},
               {"name", "publish_site"},
               {"arguments", R"({"project":"owls"})"}};
  // The script picks its reply by whether the request already holds a tool result: the first
  // request gets the call, and the one after the decision gets "Ok." and the end of the turn.
  // Without that distinction the model would call the tool again and again.
  auto parsed = parseEngineScript(Json{
      {"replies",
       Json::array({Json{{"match", {{"tool_result", false}}},
                         {"frames", Json::array({Json{{"tool_calls", Json::array({call})}},
                                                 Json{{"finish", "tool_calls"}}})}},
                    Json{{"match", {{"tool_result", true}}},
                         {"frames",
                          Json::array({Json{{"content", "Ok."}}, Json{{"finish", "stop"}}})}}})}});
  ASSERT_TRUE(parsed) << parsed.error().message();
  model_.setScript(*parsed);
  RouteServer server([](RouteGroup& g) { turnRoutes(g); });
  RawConn conn(server.port());
  const std::string body = R"({"text":"put my site online","mode":"fast"})";
  conn.send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auto head = conn.readHead();
  ASSERT_TRUE(head && head->status == 200);
  std::string turnID, result;
  bool asked = false;
  while (auto frame = conn.readChunkedUntil("\n\n", std::chrono::seconds(30))) {
    // Frames are server-sent events, so the first 6 characters, "data: ", are cut off before the
    // JSON is parsed. Frames that aren't JSON are skipped.
    auto j = parseJSON(std::string_view(*frame).substr(6));
    if (!j) continue;
    const std::string type = j->value("type", "");
    // The id has to be picked up here because the decision further down must name both the turn
    // and the call.
    if (type == "turn") turnID = j->value("turn_id", "");
    if (type == "approval") {
      asked = true;
      const std::string decide =
          R"({"TurnID":")" + turnID + R"(","CallID":"call_1","Decision":"deny"})";
      // The decision goes over a second connection while the chat's stream stays open. The turn
      // waits for it, so it must be sent from inside the loop; sent afterwards, the loop would
      // only run into its timeout.
      EXPECT_EQ(server.call("POST", "/api/approve", decide).status, 200);
    }
    if (type == "tool_result") result = j->value("output", "");
    if (type == "done") break;
  }
  EXPECT_TRUE(asked);
  EXPECT_TRUE(result.starts_with("The user declined")) << result;
  EXPECT_TRUE(netlify.requests().empty());
  EXPECT_FALSE(fs::exists(dir() + "/NOTEBOOK.md"));
  assembleTools();
}

// A pricing plan that cannot be saved (its name taken by a folder) is an error, not noted as made.
TEST_F(PricingPlan, AnUnsavedPlanIsAnError) {
  makeBrand({{.name = "Night Tee", .description = "Soft cotton.", .price = "$32"}});
  // A folder can't be replaced by a file, so the save fails in a way that doesn't depend on the
  // user's permissions.
  fs::create_directories(dir() + "/PRICING.md");
  ToolOutcome out = run(runPricingPlan, {{"project", "owls"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "error: replacing " + dir() + "/PRICING.md: is a directory");
  EXPECT_EQ(readText(dir() + "/NOTEBOOK.md").find("PRICING.md"), std::string::npos);
}

// A move on a project that was never launched is refused in two voices: the model is told what to
// do about it, a mission's post tells the owner what the matter is.
class GrowthRefusal : public GrowthTest {};

TEST_F(GrowthRefusal, AnUnlaunchedProjectIsRefusedInTheOwnersWordsToo) {
  // Three stages of not being launched: "bare" is an empty folder, "nosite" has a brand record but
  // no site, and "gone" has no folder at all. Only the first has wording of its own for the owner;
  // for the others ownerText stays empty.
  fs::create_directories(dir("bare"));
  fs::create_directories(dir("nosite"));
  ASSERT_TRUE(saveBrand(dir("nosite"), BrandFile{.brand_name = "N"}));
  struct Case {
    std::string project, text, owner;
  } cases[] = {
      {"bare", "error: this project has no brand.json (launch it with launch_business first)",
       "this project hasn't been launched as a business yet"},
      {"nosite", "error: site.json missing", ""},
      {"gone", "error: project \"gone\" not found in Projects", ""},
  };
  std::vector<ToolDef> moves = growthTools(tools_);
  for (ToolDef& row : moreGrowthTools(tools_)) moves.push_back(std::move(row));
  // Counting guards the loop itself: if the lists came back empty or short, the checks inside
  // would pass by never running. The number also has to be raised when a move is added.
  int tried = 0;
  for (const ToolDef& row : moves) {
    if (row.name == tool_name::kPublishSite) continue;  // it reads no brand record
    ++tried;
    for (const Case& c : cases) {
      // The move is run directly, with no model or approval in between, so the texts compared are
      // exactly what it returns.
      ToolOutcome out = row.run(Context::background(), Args(Json{{"project", c.project}}));
      EXPECT_FALSE(out.ok) << row.name << " " << c.project;
      EXPECT_EQ(out.text, c.text) << row.name << " " << c.project;
      EXPECT_EQ(out.ownerText, c.owner) << row.name << " " << c.project;
    }
  }
  EXPECT_EQ(tried, 8);
}

}  // namespace
}  // namespace tavrin
