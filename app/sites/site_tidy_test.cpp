#include "sites/site_tidy.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

SiteItem tidyItem(std::string title, std::string text = "", std::string image = "") {
  return {.title = std::move(title), .text = std::move(text), .image = std::move(image)};
}

std::vector<std::string> titles(const SiteSection& s) {
  std::vector<std::string> out;
  for (const SiteItem& i : s.items) out.push_back(i.title);
  return out;
}

std::vector<std::string> types(const SiteSpec& spec) {
  std::vector<std::string> out;
  for (const SiteSection& s : spec.sections) out.push_back(s.type);
  return out;
}

TEST(SiteTidy, NormKeyAndMentionsOthers) {
  struct Key {
    std::string text, want;
  } keys[] = {
      {"  “Fast  Delivery!”  ", "fast delivery"},
      {"'Title.'", "title"},
      {"ÉCLAIR\t\ncafé", "éclair café"},
      {"...!!", ""},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(normKey(k.text), k.want);
  }
  const std::vector<std::string> others = {"Fast delivery", "Fair prices", "Friendly help"};
  struct Mention {
    std::string text;
    bool want;
  } mentions[] = {
      {"Fast delivery, Fair prices and Friendly help", true},
      {"Fair prices & more", true},
      {"fair prices", false},  // one part
      {"We bake bread and cakes every single morning for you", false},
      {"Fair prices, and a sentence.", false},
      {"Fair prices, and a part that has far too many words", false},
      {"Cheap, quick", false},
      {"Cheap, my own title", true},
      {"Fair prices android", false},  // "and" only as a word of its own
      {"Fair pricesANDmore", false},
  };
  for (const Mention& m : mentions) {
    SCOPED_TRACE(m.text);
    EXPECT_EQ(mentionsOthers(m.text, others, "My own title"), m.want);
  }
}

TEST(SiteTidy, CleansSectionsAndItems) {
  SiteSpec spec;
  spec.sections = {
      {.type = "features",
       .title = "Title",
       .subtitle = "lorem ipsum",
       .items = {tidyItem("Fast delivery", "Quick."), tidyItem("Title", "Real text"),
                 tidyItem("Fast Delivery!", "Again."), tidyItem("Todo", "Placeholder"),
                 tidyItem("Fair prices", "Fast delivery, Fair prices and Friendly help"),
                 tidyItem("Same", "same."), tidyItem("", "", "a.png")}},
      {.type = "marquee", .words = {"Fresh", "fresh", "lorem", "  ", " Warm "}},
      {.type = "marquee", .words = {"word", "TBD"}},
      {.type = "about", .words = {"We bake", "every morning"}},
      {.type = "pricing", .items = {tidyItem("Title", "Text"), tidyItem("", "lorem")}},
      {.type = "custom"},
      {.type = "cta"},
  };
  tidySpec(spec);
  ASSERT_EQ(types(spec),
            (std::vector<std::string>{"features", "marquee", "about", "custom", "cta"}));
  const SiteSection& f = spec.sections[0];
  EXPECT_EQ(f.title, "");
  EXPECT_EQ(f.subtitle, "");
  EXPECT_EQ(titles(f), (std::vector<std::string>{"Fast delivery", "", "Fair prices", "Same", ""}));
  EXPECT_EQ(f.items[1].text, "Real text");
  EXPECT_EQ(f.items[2].text, "");  // only listed the other cards
  EXPECT_EQ(f.items[3].text, "");  // repeated its title
  EXPECT_EQ(spec.sections[1].words, (std::vector<std::string>{"Fresh", "Warm"}));
  EXPECT_EQ(spec.sections[2].text, "We bake every morning");
  EXPECT_TRUE(spec.sections[2].words.empty());
  EXPECT_EQ(spec.sections[4].cta_text, "Get in touch");
  EXPECT_EQ(spec.hero.cta_text, "Explore");
}

TEST(SiteTidy, FaqItems) {
  const std::string q90 = std::string(89, 'q') + "?";
  const std::string q91 = std::string(90, 'q') + "?";
  ASSERT_EQ(q90.size(), 90u);
  SiteSpec spec;
  spec.sections = {{.type = "faq",
                    .items = {tidyItem("Opening hours", "When are you open?"), tidyItem(q90),
                              tidyItem(q91), tidyItem(std::string(91, 'x'), "placeholder")}}};
  tidySpec(spec);
  ASSERT_EQ(spec.sections.size(), 1u);
  const SiteSection& s = spec.sections[0];
  ASSERT_EQ(titles(s), (std::vector<std::string>{"When are you open?", q90}));
  EXPECT_EQ(s.items[0].text, "Opening hours");
}

TEST(SiteTidy, HeroButton) {
  struct Case {
    std::vector<std::string> types;
    std::string cta, want;
  } cases[] = {
      {{"about", "products", "pricing"}, "", "Shop now"},
      {{"about", "pricing", "products"}, "", "See prices"},
      {{"about"}, "", "Explore"},
      {{"about", "products"}, "Order", "Order"},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    SiteSpec spec;
    spec.hero.cta_text = c.cta;
    for (const std::string& t : c.types)
      spec.sections.push_back({.type = t, .items = {tidyItem("A")}});
    tidySpec(spec);
    EXPECT_EQ(spec.hero.cta_text, c.want);
  }
}

TEST(SiteTidy, ThinSiteReasons) {
  SiteSpec spec;
  EXPECT_EQ(thinSiteProblems(spec),
            "only 0 sections (need at least 4); no products, pricing or services section with 3+ "
            "items (each item: title, text, price); hero.subheadline is empty");
  spec.hero.subheadline = "Fresh bread daily.";
  EXPECT_EQ(thinSiteProblems(spec),
            "only 0 sections (need at least 4); no products, pricing or services section with 3+ "
            "items (each item: title, text, price)");
  spec.sections = {{.type = "features", .items = {tidyItem("a"), tidyItem("b"), tidyItem("c")}},
                   {.type = "about"},
                   {.type = "faq"},
                   {.type = "cta"}};
  EXPECT_EQ(thinSiteProblems(spec), "");
  spec.sections.pop_back();
  EXPECT_EQ(thinSiteProblems(spec), "only 3 sections (need at least 4)");
}

TEST(SiteTidy, StarterSections) {
  SiteSpec spec;
  spec.brand.name = "  ";
  spec.sections = {{.type = "faq", .items = {tidyItem("Q?", "A")}}};
  addStarterSections(spec);
  ASSERT_EQ(types(spec), (std::vector<std::string>{"faq", "features", "about", "cta"}));
  const SiteSection& why = spec.sections[1];
  EXPECT_EQ(why.id, "why");
  EXPECT_EQ(why.eyebrow, "Why Us");
  EXPECT_EQ(why.title, "Made with care");
  ASSERT_EQ(why.items.size(), 3u);
  EXPECT_EQ(why.items[1].icon, "\u26a1");
  EXPECT_EQ(why.items[1].text, "No hassle and no waiting around: clear steps and quick results.");
  const SiteSection& about = spec.sections[2];
  EXPECT_EQ(about.title, "About Us");
  EXPECT_EQ(about.text,
            "Us is built around one idea: do the work properly, and make it feel effortless for "
            "you.");
  const SiteSection& cta = spec.sections[3];
  EXPECT_EQ(cta.id, "start");
  EXPECT_EQ(cta.title, "Ready when you are");
  EXPECT_EQ(cta.text, "Let's make something great together.");
  EXPECT_EQ(cta.cta_text, "Get in touch");
  EXPECT_EQ(cta.cta_link, "");
  EXPECT_EQ(spec.hero.cta_text, "Get started");

  SiteSpec named;
  named.brand.name = " Crumb ";
  named.hero.subheadline = "  ";
  named.brand.tagline = "Bread, slowly.";
  named.hero.cta_text = "Order";
  addStarterSections(named);
  ASSERT_EQ(types(named), (std::vector<std::string>{"features", "about", "faq", "cta"}));
  EXPECT_EQ(named.sections[0].eyebrow, "Why Crumb");
  EXPECT_EQ(named.sections[1].text, "Bread, slowly.");
  EXPECT_EQ(named.sections[2].items[2].title, "Can I ask for something custom?");
  EXPECT_EQ(named.hero.cta_text, "Order");
}

}  // namespace
}  // namespace tavrin
