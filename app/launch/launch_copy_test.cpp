#include "launch/launch_copy.h"

#include <gtest/gtest.h>

#include <set>

#include "launch/seed_tasks.h"

namespace tavrin {
namespace {

TEST(TypeCopy, SixVariants) {
  struct Case {
    const char* type;
    const char* eyebrow;
    const char* featuresTitle;
    const char* heroButton;
    const char* firstStepText;
  };
  const Case cases[] = {
      {"merch", "The collection", "Made to be worn loud", "Shop the collection",
       "Every design is made for Night Runner — you won't find it anywhere else."},
      {"physical", "The collection", "Why Night Runner", "Shop now",
       "Quality materials, checked by hand."},
      {"digital", "The library", "Built to save you hours", "Get instant access",
       "Choose what fits your project."},
      {"service", "Services", "Why clients choose Night Runner", "Book a spot",
       "A quick message is all it takes."},
      {"software", "Plans", "Why people switch to Night Runner", "Get started", "Takes a minute."},
      {"creator", "Join", "What you get", "Join now", "Pick a tier."},
      {"Merch", "The collection", "Made to be worn loud", "Shop the collection", nullptr},
      {"retail", "The collection", "Made to be worn loud", "Shop the collection", nullptr},
      {"", "The collection", "Made to be worn loud", "Shop the collection", nullptr},
      {"local", "Services", "Why clients choose Night Runner", "Book a spot", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    SiteCopy copy = typeCopy(c.type, "Night Runner");
    EXPECT_EQ(copy.productsEyebrow, c.eyebrow);
    EXPECT_EQ(copy.featuresTitle, c.featuresTitle);
    EXPECT_EQ(copy.heroButton, c.heroButton);
    ASSERT_EQ(copy.steps.size(), 3u);
    if (c.firstStepText) {
      EXPECT_EQ(copy.steps[0].text, c.firstStepText);
    }
  }
  EXPECT_EQ(launchChecklist("local"), launchChecklist("service"));
  EXPECT_EQ(launchChecklist("Merch"), launchChecklist("merch"));
  EXPECT_EQ(launchChecklist("retail"), launchChecklist(""));
}

TEST(TypeCopy, SeparateStepLists) {
  SiteCopy a = typeCopy("merch", "X");
  SiteCopy b = typeCopy("merch", "X");
  a.steps[0].title = "changed";
  a.steps.pop_back();
  EXPECT_EQ(b.steps.size(), 3u);
  EXPECT_EQ(b.steps[0].title, "Original art");
}

TEST(LaunchChecklist, VerbatimTexts) {
  const std::string ending =
      "- Then tell Tavrin \"connect my Stripe\" or \"connect my Shopify\" — every real sale is "
      "tracked automatically and texted to you.\n- Zivudirad keeps going: content, customers, new "
      "offers, site improvements, reviews — and asks you before spending, publishing or "
      "contacting anyone.";
  EXPECT_EQ(launchChecklist("creator"),
            "1. Pick your platform (YouTube/TikTok/Twitch) and membership tool (Patreon, Ko-fi, "
            "Discord roles).\n2. Post on the content plan; link memberships from the site.\n3. "
            "Collab with similar creators (CUSTOMERS.md).\n" +
                ending);
  const std::string service = launchChecklist("service");
  EXPECT_TRUE(service.starts_with("1. ")) << service;
  EXPECT_NE(service.find("Calendly"), std::string::npos);
  EXPECT_NE(service.find("contact form"), std::string::npos);
  EXPECT_NE(service.find("\n2. Take payments: Stripe Payment Links or Square.\n3. Publish the site "
                         "and a Google Business Profile (local).\n4. First clients: personal "
                         "network + the outreach drafts in CUSTOMERS.md.\n" +
                         ending),
            std::string::npos);
  EXPECT_TRUE(launchChecklist("merch").starts_with(
      "1. Pick a print-on-demand partner (Printful, Printify, Gelato) — no inventory"));
}

TEST(SeedTasks, FiveLaunchMoves) {
  std::vector<MTask> tasks = seedTasks("p");
  ASSERT_EQ(tasks.size(), 5u);
  const char* tools[] = {"pricing_plan", "content_pack", "find_customers", "grow_catalog",
                         "publish_site"};
  const char* agents[] = {"operations", "marketer", "marketer", "designer", "developer"};
  std::set<std::string> ids;
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tasks[i].tool, tools[i]);
    EXPECT_EQ(tasks[i].agent, agents[i]);
    EXPECT_EQ(tasks[i].cycle, 1);
    EXPECT_EQ(tasks[i].status.text(), "todo");
    ids.insert(tasks[i].id);
    EXPECT_EQ(tasks[i].args, i == 3 ? R"({"count":3,"project":"p"})" : R"({"project":"p"})");
  }
  EXPECT_EQ(tasks[3].title, "Expand the collection");
  EXPECT_EQ(tasks[4].title, "Put the store online (asks you first)");
  EXPECT_EQ(
      tasks[3].instructions,
      R"(Call grow_catalog with {"count":3,"project":"p"} now, then report the result in 2 lines.)");
  std::vector<MTask> again = seedTasks("p");
  for (const MTask& t : again) ids.insert(t.id);
  EXPECT_EQ(ids.size(), 10u);
}

}  // namespace
}  // namespace tavrin
