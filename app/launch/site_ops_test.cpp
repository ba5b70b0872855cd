// The site edit operations on a site description in memory: finding sections and items, placing
// sections, and every operation's change and reported text. new_image draws through a stub tool.
#include "launch/site_ops.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "launch/image_seam.h"
#include "tests/support/workspace_fixture.h"

namespace tavrin {
namespace {

SiteSection section(std::string type, std::string id, std::string title,
                    std::vector<SiteItem> items = {}) {
  SiteSection s;
  s.type = std::move(type);
  s.id = std::move(id);
  s.title = std::move(title);
  s.items = std::move(items);
  return s;
}

SiteItem item(std::string title, std::string price = "") {
  SiteItem i;
  i.title = std::move(title);
  i.price = std::move(price);
  return i;
}

// features, products (Tee, Hoodie), about, cta, contact.
SiteSpec baseSpec() {
  SiteSpec s;
  s.project = "shop";
  s.theme = "street";
  s.brand.name = "Night Runner";
  s.hero.headline = "Own the dark";
  s.hero.centered = true;
  s.sections = {
      section("features", "features", "Why us"),
      section("products", "products", "Bestsellers", {item("Tee", "$20"), item("Hoodie", "$45")}),
      section("about", "about", "About us"), section("cta", "cta", "Join"),
      section("contact", "contact", "Say hi")};
  return s;
}

std::vector<std::string> types(const SiteSpec& s) {
  std::vector<std::string> out;
  for (const SiteSection& x : s.sections) out.push_back(x.type);
  return out;
}

class SiteOps : public WorkspaceTest {
 protected:
  void TearDown() override { ::unsetenv("TAVRIN_SD_URL"); }
  OpResult apply(SiteSpec& spec, const SiteOp& op) {
    return applyOp(Context::background(), spec, "shop", op, tools_);
  }
  // A stub drawing tool answering `text` with `ok`; records its arguments.
  void stubDraw(std::string text, bool ok) {
    ::setenv("TAVRIN_SD_URL", "http://127.0.0.1:1", 1);
    tools_.generate = [this, text, ok](const Context&, const Args& a) {
      drawArgs_ = a.json();
      return ToolOutcome{.text = text, .ok = ok};
    };
  }
  LaunchImageTools tools_ = launchImageTools();
  Json drawArgs_;
};

TEST_F(SiteOps, FindSection) {
  SiteSpec s;
  s.sections = {section("products", "bestsellers", "Bestsellers"),
                section("gallery", "gallery", "Our Collection"), section("about", "a", ""),
                section("features", "f", "ÜBER UNS")};
  struct Case {
    const char* key;
    int want;
  } cases[] = {{"shop", 0},      {"  SHOP ", 0},  {"store", 0}, {"collection", 1},
               {"Gallery", 1},   {"", -1},        {"   ", -1},  {"story", 2},
               {"anything", -1}, {"über uns", 3}, {"plans", -1}};
  for (const Case& c : cases) EXPECT_EQ(findSection(s, c.key), c.want) << c.key;

  SiteSpec titled;
  titled.sections = {section("x", "x1", "Products")};
  EXPECT_EQ(findSection(titled, "Product"), 0);
  titled.sections = {section("x", "x1", "products")};
  EXPECT_EQ(findSection(titled, "our products page"), 0);
}

TEST_F(SiteOps, FindItem) {
  SiteSection s = section("products", "p", "P", {item("Tee"), item(""), item("Hoodie")});
  EXPECT_EQ(findItem(s, "HOODIE"), 2);
  EXPECT_EQ(findItem(s, "zip hoodie"), 1);  // the empty title is contained in every key
  EXPECT_EQ(findItem(s, ""), 1);
  EXPECT_EQ(findItem(s, "tee shirt"), 0);
  SiteSection named = section("products", "p", "P", {item("Tee"), item("Hoodie")});
  EXPECT_EQ(findItem(named, ""), -1);
  EXPECT_EQ(findItem(named, "Cap"), -1);
}

TEST_F(SiteOps, PlacementAndWords) {
  auto order = [](std::vector<SiteSection> list, int64_t pos) {
    SiteSpec s;
    s.sections = insertAt(std::move(list), pos, section("new", "new", ""));
    return types(s);
  };
  std::vector<SiteSection> page = {section("features", "", ""), section("products", "", ""),
                                   section("cta", "", ""), section("contact", "", "")};
  using V = std::vector<std::string>;
  const V beforeEnd = {"features", "products", "new", "cta", "contact"};
  for (int64_t pos : {0, -3, 5, 99}) EXPECT_EQ(order(page, pos), beforeEnd) << pos;
  EXPECT_EQ(order(page, 1), (V{"new", "features", "products", "cta", "contact"}));
  EXPECT_EQ(order(page, 4), (V{"features", "products", "cta", "new", "contact"}));
  EXPECT_EQ(order({section("contact", "", "")}, 0), (V{"contact", "new"}));
  EXPECT_EQ(order({}, 0), (V{"new"}));

  EXPECT_EQ(splitWords("Fast • Bold | Free"), (V{"Fast", "Bold", "Free"}));
  EXPECT_EQ(splitWords("a; b · c,,"), (V{"a", "b", "c"}));
  EXPECT_EQ(splitWords(",,,"), (V{",,,"}));
}

TEST_F(SiteOps, Schema) {
  Json s = editSchema();
  EXPECT_EQ(s["required"], Json({"ops", "summary"}));
  const Json& ops = s["properties"]["ops"];
  EXPECT_EQ(ops["minItems"], 1);
  EXPECT_EQ(ops["maxItems"], 12);
  EXPECT_EQ(ops["items"]["required"], Json({"op"}));
  const Json& kinds = ops["items"]["properties"]["op"]["enum"];
  ASSERT_EQ(kinds.size(), 13u);
  EXPECT_EQ(kinds.front(), "set_colors");
  EXPECT_EQ(kinds.back(), "add_custom");
  EXPECT_EQ(ops["items"]["properties"]["position"]["type"], "integer");
  EXPECT_EQ(ops["items"]["properties"].size(), 15u);
}

TEST_F(SiteOps, Operations) {
  using Check = std::function<void(const SiteSpec&)>;
  struct Case {
    const char* name;
    SiteOp op;
    const char* text;
    bool applied;
    Check check;
  };
  const std::string products = "products";
  Case cases[] = {
      {"accent from value",
       {.op = "set_colors", .value = " teal "},
       "colors: accent → teal",
       true,
       [](const SiteSpec& s) { EXPECT_EQ(s.colors.at("accent"), "#14b8a6"); }},
      {"both colours",
       {.op = "set_colors", .accent = "blue", .background = "navy"},
       "colors: accent → blue, background → navy",
       true,
       [](const SiteSpec& s) { EXPECT_EQ(s.colors.at("background"), "#1e3a8a"); }},
      {"unknown colour",
       {.op = "set_colors", .accent = "blorple"},
       "unknown color blorple",
       false,
       nullptr},
      {"theme",
       {.op = "set_theme", .value = " Neon "},
       "theme → Neon",
       true,
       [](const SiteSpec& s) { EXPECT_EQ(s.theme, "neon"); }},
      {"unknown theme",
       {.op = "set_theme", .value = "matrix"},
       "unknown theme matrix",
       false,
       nullptr},
      {"upper-case kind", {.op = "SET_THEME", .value = "neon"}, "", false, nullptr},
      {"brand slogan", {.op = "set_brand", .field = "slogan", .value = "x"}, "", false, nullptr},
      {"brand name",
       {.op = "set_brand", .field = "name", .value = "  Nova "},
       "brand name updated",
       true,
       [](const SiteSpec& s) { EXPECT_EQ(s.brand.name, "Nova"); }},
      {"centered True",
       {.op = "set_hero", .field = "centered", .value = "True"},
       "hero centered updated",
       true,
       [](const SiteSpec& s) { EXPECT_FALSE(s.hero.centered); }},
      {"hero sub",
       {.op = "set_hero", .field = "sub", .value = "Fast gear"},
       "hero sub updated",
       true,
       [](const SiteSpec& s) { EXPECT_EQ(s.hero.subheadline, "Fast gear"); }},
      {"hero picture", {.op = "set_hero", .field = "image", .value = "x.png"}, "", false, nullptr},
      {"section title",
       {.op = "edit_section", .section = "story", .field = "title", .value = "Who we are"},
       "Who we are title updated",
       true,
       [](const SiteSpec& s) { EXPECT_EQ(s.sections[2].title, "Who we are"); }},
      {"section empty key",
       {.op = "edit_section", .section = "", .field = "title"},
       "section  not found",
       false,
       nullptr},
      {"section blank key",
       {.op = "edit_section", .section = "  ", .field = "title"},
       "section    not found",
       false,
       nullptr},
      {"section field",
       {.op = "edit_section", .section = "about", .field = "color"},
       "",
       false,
       nullptr},
      {"marquee",
       {.op = "add_section", .value = "Marquee", .text = "Fast • Bold | Free"},
       "added marquee section",
       true,
       [](const SiteSpec& s) {
         EXPECT_EQ(s.sections[3].words, (std::vector<std::string>{"Fast", "Bold", "Free"}));
       }},
      {"cta section",
       {.op = "add_section", .section = "cta", .title = "Go", .position = 1},
       "added cta section",
       true,
       [](const SiteSpec& s) {
         EXPECT_EQ(s.sections[0].cta_text, "Shop now");
         EXPECT_EQ(s.sections[0].cta_link, "#shop");
         EXPECT_EQ(s.sections[0].title, "Go");
       }},
      {"remove",
       {.op = "remove_section", .section = "shop"},
       "removed Bestsellers",
       true,
       [](const SiteSpec& s) { EXPECT_EQ(s.sections.size(), 4u); }},
      {"remove missing",
       {.op = "remove_section", .section = "reviews"},
       "section reviews not found",
       false,
       nullptr},
      {"move to 1",
       {.op = "move_section", .section = "about", .position = 1},
       "moved About us",
       true,
       [](const SiteSpec& s) {
         EXPECT_EQ(types(s),
                   (std::vector<std::string>{"about", "features", "products", "cta", "contact"}));
       }},
      {"add item",
       {.op = "add_item", .section = "shop", .title = "Cap", .price = "25"},
       "added Cap",
       true,
       [](const SiteSpec& s) { EXPECT_EQ(s.sections[1].items.back().price, "25"); }},
      {"price 25",
       {.op = "edit_item", .section = "shop", .field = "price", .value = "25", .item = "hoodie"},
       "hoodie price → $25",
       true,
       [](const SiteSpec& s) { EXPECT_EQ(s.sections[1].items[1].price, "$25"); }},
      {"price 25 USD",
       {.op = "edit_item", .field = "price", .value = "25 USD", .item = "Hoodie"},
       "Hoodie price → $25 USD",
       true,
       nullptr},
      {"price pounds",
       {.op = "edit_item", .field = "price", .value = "£30", .item = "Tee"},
       "Tee price → £30",
       true,
       nullptr},
      {"price free",
       {.op = "edit_item", .field = "price", .value = "free", .item = "Tee"},
       "Tee price → free",
       true,
       nullptr},
      {"item rename",
       {.op = "edit_item",
        .section = "nope",
        .field = "name",
        .value = "Zip Hoodie",
        .item = "Hoodie"},
       "Hoodie name → Zip Hoodie",
       true,
       [](const SiteSpec& s) { EXPECT_EQ(s.sections[1].items[1].title, "Zip Hoodie"); }},
      {"item in an empty section",
       {.op = "edit_item", .section = "features", .field = "title", .item = "Hoodie"},
       "item Hoodie not found",
       false,
       nullptr},
      {"item nowhere",
       {.op = "edit_item", .section = "nope", .field = "title", .item = "Ghost"},
       "section nope not found",
       false,
       nullptr},
      {"item field",
       {.op = "edit_item", .field = "colour", .value = "red", .item = "Tee"},
       "",
       false,
       nullptr},
      {"remove item",
       {.op = "remove_item", .item = "Tee"},
       "removed Tee",
       true,
       [](const SiteSpec& s) { EXPECT_EQ(s.sections[1].items.size(), 1u); }},
      {"remove item nowhere",
       {.op = "remove_item", .section = "nope", .item = "Ghost"},
       "section not found",
       false,
       nullptr},
      {"custom blank",
       {.op = "add_custom", .title = "X", .html = " \n "},
       "custom section had no content",
       false,
       nullptr},
      {"custom raw",
       {.op = "add_custom", .title = " Countdown ", .html = "</section><script>go()</script>"},
       "added custom section Countdown",
       true,
       [](const SiteSpec& s) {
         EXPECT_EQ(s.sections[3].type, "custom");
         EXPECT_EQ(s.sections[3].id, "countdown");
         EXPECT_EQ(s.sections[3].text, "</section><script>go()</script>");
       }},
      {"images not ready",
       {.op = "new_image", .field = "hero", .image_prompt = "a lighthouse"},
       "images aren't installed yet",
       false,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SiteSpec spec = baseSpec();
    OpResult r = apply(spec, c.op);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.applied, c.applied);
    if (c.check) c.check(spec);
    if (!c.applied) {
      EXPECT_EQ(siteSpecText(spec), siteSpecText(baseSpec()));
    }
  }
}

TEST_F(SiteOps, LaterOpsSeeEarlierOnes) {
  SiteSpec spec = baseSpec();
  EXPECT_TRUE(apply(spec, {.op = "add_item", .section = "products", .title = "Cap"}).applied);
  OpResult r = apply(spec, {.op = "edit_item", .field = "price", .value = "12.50", .item = "Cap"});
  EXPECT_EQ(r.text, "Cap price → $12.50");
  // Five sections, the third moved to the front: 3, 1, 2, 4, 5.
  SiteSpec five;
  for (const char* t : {"a", "b", "c", "d", "e"}) five.sections.push_back(section(t, t, ""));
  EXPECT_EQ(apply(five, {.op = "move_section", .section = "c", .position = 1}).text, "moved c");
  EXPECT_EQ(types(five), (std::vector<std::string>{"c", "a", "b", "d", "e"}));
}

TEST_F(SiteOps, NewImage) {
  stubDraw("Created 1 image(s) at 640x640 in 1s:\n📎  /p/shop/images/tee-1.png \n📎 /other.png",
           true);
  SiteSpec spec = baseSpec();
  OpResult r =
      apply(spec, {.op = "new_image", .field = "item", .item = "Tee", .image_prompt = "a tee"});
  EXPECT_EQ(r.text, "new item image");
  EXPECT_TRUE(r.applied);
  EXPECT_EQ(spec.sections[1].items[0].image, "/p/shop/images/tee-1.png");
  EXPECT_EQ(drawArgs_,
            (Json{{"prompt", "a tee"}, {"project", "shop"}, {"name", "tee"}, {"count", 1}}));

  r = apply(spec, {.op = "new_image", .field = "about", .image_prompt = "a team"});
  EXPECT_EQ(r.text, "new about image");
  EXPECT_EQ(spec.sections[2].image, "/p/shop/images/tee-1.png");
  EXPECT_EQ(drawArgs_["name"], "about");
  r = apply(spec, {.op = "new_image", .image_prompt = "a lighthouse"});
  EXPECT_EQ(r.text, "new hero image");
  EXPECT_EQ(drawArgs_["name"], "image");
  EXPECT_EQ(spec.hero.image, "/p/shop/images/tee-1.png");

  // An answer that names no file is a failure even when the tool says ok.
  stubDraw("Drew it\nsomewhere", true);
  SiteSpec before = baseSpec();
  SiteSpec after = before;
  r = apply(after, {.op = "new_image", .field = "hero", .image_prompt = "x"});
  EXPECT_EQ(r.text, "image failed: Drew it");
  EXPECT_FALSE(r.applied);
  EXPECT_EQ(siteSpecText(after), siteSpecText(before));
  stubDraw("Couldn't create the image: busy\n📎 /x.png", false);
  EXPECT_EQ(apply(after, {.op = "new_image", .image_prompt = "x"}).text,
            "image failed: Couldn't create the image: busy");
}

}  // namespace
}  // namespace tavrin
