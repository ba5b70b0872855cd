/*
 * Renders site descriptions into a workspace folder and checks the files that result, so the tests
 * cover the whole path from a SiteSpec to the written page. Most tests fill a spec in memory, pass
 * it through the fixture's render() and then look at two outputs: the HTML, searched for exact
 * fragments, and site.json, parsed back to show what normalisation did to the spec. Notes returned
 * by the renderer tell which pictures and sections were dropped. A few tests skip the helper and
 * call renderSite directly, because they expect an error, and the link and theme tests call those
 * functions on their own. Renders with the same project name share one folder, which the picture
 * tests rely on.
 */
#include "sites/site_render.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <regex>

#include "platform/store_io.h"
#include "sites/site_spec.h"
#include "tests/support/fifo.h"
#include "tests/support/workspace_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The PNG signature followed by plain text. It is no decodable image, but the picture tests only
// need a non-empty file whose bytes can be compared after the copy.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// The default text keeps an item from being blank apart from its title; callers that want a bare
// title, such as the footer links, pass "" instead.
SiteItem item(std::string title, std::string text = "Some words here") {
  SiteItem it;
  it.title = std::move(title);
  it.text = std::move(text);
  return it;
}

// Items are titled "Item 1", "Item 2" and so on. Passing 0 gives a section with a title and no
// content, which the renderer drops for types such as products and contact but keeps for about.
SiteSection section(std::string type, std::string title, int items = 3) {
  SiteSection s;
  s.type = std::move(type);
  s.title = std::move(title);
  for (int i = 0; i < items; i++) s.items.push_back(item("Item " + std::to_string(i + 1)));
  return s;
}

// Fixture for the render tests. Its helpers read results back from disk, since renderSite takes
// its spec by value and the caller's copy never shows the normalised fields.
class RenderSite : public WorkspaceTest {
 protected:
  SiteSpec spec(std::string brand = "Moon Bakery") {
    SiteSpec s;
    s.brand.name = std::move(brand);
    return s;
  }
  RenderedSite render(const SiteSpec& s) {
    auto r = renderSite(2031, s);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : RenderedSite{};
  }
  static std::string page(const RenderedSite& r) { return readText(r.index); }
  // Finds site.json beside the written index.html and decodes it with the same parser the program
  // offers, so each use also checks that the stored file can be read back.
  static SiteSpec stored(const RenderedSite& r) {
    auto s = parseSiteSpec(readText(fs::path(r.index).parent_path() / "site.json"));
    EXPECT_TRUE(s.has_value());
    return s ? *s : SiteSpec{};
  }
  // Returns (section id, label) pairs from the first "links" list only, with the "#" stripped from
  // the id. Cutting the list out first keeps other anchors on the page from being counted. If the
  // list is absent, substr throws and the test fails.
  static std::vector<std::pair<std::string, std::string>> nav(const std::string& html) {
    size_t from = html.find("<ul class=\"links\">");
    std::string list = html.substr(from, html.find("</ul>", from) - from);
    std::vector<std::pair<std::string, std::string>> out;
    std::regex link("<a href=\"#([^\"]*)\">([^<]*)</a>");
    // The iterator refers to both the string and the regex, so they are named locals that outlive
    // the loop.
    for (std::sregex_iterator m(list.begin(), list.end(), link), end; m != end; ++m) {
      out.emplace_back((*m)[1], (*m)[2]);
    }
    return out;
  }
  // Renders a page with `path` as its hero picture and returns the path the stored spec ends up
  // with, "" when the placeholder was used. The project is always "pics", so repeated calls in one
  // test see the pictures copied by earlier calls. `notes` is overwritten, not appended to.
  std::string picture(const std::string& path, std::vector<std::string>* notes = nullptr) {
    SiteSpec s = spec();
    s.project = "pics";
    s.hero.image = path;
    RenderedSite r = render(s);
    if (notes) *notes = r.notes;
    return stored(r).hero.image;
  }
  std::string site(const std::string& project) { return projectsRoot() + "/" + project; }
};

// The brand check has to come before the project folder is created: even with a valid project
// name, the projects root must still be empty afterwards.
TEST_F(RenderSite, BlankBrandLeavesNoFileBehind) {
  for (std::string name : {"", "  \t "}) {
    SiteSpec s = spec(name);
    s.project = "blank";
    auto r = renderSite(2031, s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "brand.name is required");
  }
  EXPECT_TRUE(fs::is_empty(projectsRoot()));
}

// Without a project, the folder name comes from the brand: "Moon Bakery" becomes
// "moon-bakery-site", and a brand with no usable characters becomes "mission-site". In a given
// project name the slashes are removed, so "../../etc" turns into the single folder name
// "....etc". The parent check confirms that the folder sits directly under the projects root.
TEST_F(RenderSite, ProjectFolderNames) {
  struct Case {
    std::string brand, project, folder;
  } cases[] = {
      {"Moon Bakery", "", "moon-bakery-site"},
      {"🍞🥐", "", "mission-site"},
      {"!!!", "", "mission-site"},
      {"Moon Bakery", "../../etc", "....etc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brand + " / " + c.project);
    SiteSpec s = spec(c.brand);
    s.project = c.project;
    RenderedSite r = render(s);
    EXPECT_EQ(r.index, site(c.folder) + "/index.html");
    EXPECT_EQ(fs::path(r.index).parent_path().parent_path(), fs::path(projectsRoot()));
  }
  // A given project name gets no fallback. "!!!" is acceptable as a brand but is an error here, as
  // are names made only of dots, which would point at the root itself or its parent.
  for (std::string bad : {"!!!", "..", ".", " / "}) {
    SiteSpec s = spec();
    s.project = bad;
    auto r = renderSite(2031, s);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "bad project name");
  }
}

// The spec sets just a name, a theme and a tagline, so the other values checked are filled in by
// the renderer: the unknown theme "dark" becomes aurora, the headline comes from the brand, the
// description from the tagline and the mark from the brand's first letter.
TEST_F(RenderSite, WritesFourFilesAndTheNormalisedSpec) {
  SiteSpec s = spec();
  s.theme = "dark";
  s.brand.tagline = "Bread at dawn";
  RenderedSite r = render(s);
  std::string dir = site("moon-bakery-site");
  for (const char* f : {"index.html", "style.css", "script.js", "site.json"}) {
    EXPECT_TRUE(fs::is_regular_file(dir + "/" + f)) << f;
  }
  EXPECT_TRUE(readText(dir + "/style.css").starts_with("/* Tavrin Site Engine"));
  EXPECT_TRUE(readText(dir + "/script.js").starts_with("/* Tavrin Site Engine"));
  SiteSpec back = stored(r);
  EXPECT_EQ(back.theme, "aurora");
  EXPECT_EQ(back.project, "moon-bakery-site");
  EXPECT_EQ(back.hero.headline, "Moon Bakery");
  EXPECT_EQ(back.description, "Bread at dawn");
  std::string html = page(r);
  EXPECT_NE(html.find("<title>Moon Bakery — Bread at dawn</title>"), std::string::npos);
  EXPECT_NE(html.find("© 2031 Moon Bakery. All rights reserved."), std::string::npos);
  EXPECT_NE(html.find("<span class=\"mark\">M</span>"), std::string::npos);
}

// Each file of the site that cannot be written makes the render fail with that write's error;
// a picture that cannot be copied in is a note and gets the placeholder.
TEST_F(RenderSite, FailedWritesAreAnswered) {
  const std::string dir = site("moon-bakery-site");
  for (const char* f : {"style.css", "script.js", "index.html", "site.json"}) {
    SCOPED_TRACE(f);
    const std::string path = dir + "/" + f;
    // The fault object lives for one pass of the loop. It must be gone before the next pass,
    // because the files are written in order and an earlier one still failing would hide the error
    // expected from the later one.
    WriteFaultForTest full(WriteStep::kWrite, path, ENOSPC);
    auto r = renderSite(2031, spec());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "writing " + path + ": no space left on device");
  }
  const std::string logo = at("art/logo.png");
  writeText(logo, kPng);
  // Here the fault sits on the copy's destination, not on a site file, so the render succeeds. The
  // note names the source path first and then gives the write error in brackets.
  WriteFaultForTest full(WriteStep::kWrite, site("pics/images/logo.png"), ENOSPC);
  std::vector<std::string> notes;
  EXPECT_EQ(picture(logo, &notes), "");
  EXPECT_EQ(notes, std::vector<std::string>{"image couldn't be copied (placeholder used): " + logo +
                                            " (writing " + site("pics/images/logo.png") +
                                            ": no space left on device)"});
}

// Theme lookup ignores case, but a recognised name is stored as the user typed it. The page must
// still carry the values of the lower-case table entry, including its fonts query with the "&"
// left unescaped.
TEST_F(RenderSite, ThemeKeepsItsCase) {
  SiteSpec s = spec();
  s.theme = "LUXE";
  RenderedSite r = render(s);
  EXPECT_EQ(stored(r).theme, "LUXE");
  std::string html = page(r);
  EXPECT_NE(html.find(findSiteTheme("luxe")->vars), std::string::npos);
  EXPECT_NE(html.find("data-fx=\"stars\""), std::string::npos);
  EXPECT_NE(html.find("https://fonts.googleapis.com/css2?" + findSiteTheme("luxe")->fonts +
                      "&display=swap"),
            std::string::npos);
}

// Pins the order as well as the content, because themeList() follows the table. The theme texts
// contain commas and dashes, so the list's entries are told apart by "; ", which also ends the
// last one.
TEST_F(RenderSite, ThemeTable) {
  const auto& themes = siteThemes();
  ASSERT_EQ(themes.size(), 7u);
  std::vector<std::string> names;
  for (const auto& [name, theme] : themes) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"aurora", "neon", "street", "luxe", "editorial", "pop",
                                             "ocean"}));
  EXPECT_EQ(findSiteTheme("neon")->effect, "network");
  EXPECT_EQ(findSiteTheme("street")->fonts, "family=Anton&family=Archivo:wght@400;500;700;800");
  EXPECT_NE(findSiteTheme("street")->vars.find("--grain:.09;--marquee-bg:#ffd400;--marquee-rot:-1.5deg"),
            std::string::npos);
  EXPECT_EQ(findSiteTheme("aurora")->vars.find("--ht2"), std::string::npos);
  std::string list = themeList();
  EXPECT_TRUE(list.starts_with("aurora (dark, glowing aurora gradients — tech, AI, gaming, creators); neon ("));
  EXPECT_TRUE(list.ends_with("ocean (calm, trustworthy, modern — SaaS, services, health, local business); "));
}

// A section without a title takes its id from its type, and a repeat gets a number: "faq", then
// "faq-2". A title gives a lower-case id, "Menu" to "menu". An id set in the spec is kept as it
// is, even when it repeats one already derived, so the last two sections share "menu".
TEST_F(RenderSite, SectionIds) {
  SiteSpec s = spec();
  s.sections = {section("faq", ""), section("faq", ""), section("features", "Menu"),
                section("steps", "")};
  s.sections.back().id = "menu";
  SiteSpec back = stored(render(s));
  ASSERT_EQ(back.sections.size(), 4u);
  EXPECT_EQ(back.sections[0].id, "faq");
  EXPECT_EQ(back.sections[1].id, "faq-2");
  EXPECT_EQ(back.sections[2].id, "menu");
  EXPECT_EQ(back.sections[3].id, "menu");
}

// The type is matched without regard to case and noted in lower case, and both empty products
// sections produce a single note. Dropped sections are also missing from site.json, so only about
// remains there.
TEST_F(RenderSite, SkippedSections) {
  SiteSpec s = spec();
  s.sections = {section("Products", "Shop", 0), section("products", "Shop", 0),
                section("contact", "Say hi", 0), section("about", "Us", 0)};
  RenderedSite r = render(s);
  EXPECT_EQ(r.notes, (std::vector<std::string>{"skipped empty products section",
                                               "skipped empty contact section"}));
  SiteSpec back = stored(r);
  ASSERT_EQ(back.sections.size(), 1u);
  EXPECT_EQ(back.sections[0].type, "about");
}

// A title serves as its own label up to 18 characters, or a shorter limit when it is all capitals:
// "OUR PROMISE" (11) stays, while 14 capitals are too many. Longer titles give way to a fixed
// label for the section type. The Cyrillic cases show that letters are counted, not bytes, since
// 18 of these letters take 36 bytes in UTF-8.
TEST_F(RenderSite, NavigationLabels) {
  struct Case {
    std::string type, title, label;
  } cases[] = {
      {"features", "EVERYTHING YOU NEED", "Why us"},
      {"features", "OUR PROMISE TO YOU", "Why us"},
      {"features", "OUR PROMISE", "OUR PROMISE"},
      {"features", "Everything you need today", "Why us"},
      {"steps", "абвгдеёжзийклмнопр", "абвгдеёжзийклмнопр"},  // 18 letters
      {"steps", "абвгдеёжзийклмнопрс", "How it works"},       // 19
      {"steps", "АБВГДЕЁЖЗИЙКЛМ", "How it works"},             // 14 capitals
      {"team", "The people behind every loaf", "Team"},
      {"custom", "A very long custom section title", "Custom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    SiteSpec s = spec();
    s.project = "nav";
    s.sections = {section(c.type, c.title)};
    auto entries = nav(page(render(s)));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second, c.label);
  }
}

// The marquee and cta sections have titles but get no entry. Of the six remaining sections the
// first five are listed, so pricing is last and gallery is left out. The titles are short enough
// to serve as labels unchanged.
TEST_F(RenderSite, NavigationHoldsFiveTitledSections) {
  SiteSpec s = spec();
  SiteSection marquee;
  marquee.type = "marquee";
  marquee.title = "Words";
  marquee.words = {"Fresh", "Warm", "Local"};
  s.sections.push_back(marquee);
  SiteSection cta;
  cta.type = "cta";
  cta.title = "Order now";
  s.sections.push_back(cta);
  for (std::string t : {"features", "products", "steps", "faq", "pricing", "gallery"}) {
    s.sections.push_back(section(t, "About " + t));
  }
  auto entries = nav(page(render(s)));
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"about-features", "About features"}));
  EXPECT_EQ(entries[4].second, "About pricing");
}

TEST_F(RenderSite, CleanLink) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "#"},
      {"  ", "#"},
      {"https://shop.example/buy", "https://shop.example/buy"},
      {" http://x.example ", "http://x.example"},
      {"mailto:hi@moon.example", "mailto:hi@moon.example"},
      {"tel:+15551234", "tel:+15551234"},
      {"#contact", "#contact"},
      {"about.html", "about.html"},
      {"menu/lunch", "menu/lunch"},
      {"javascript:alert(1)", "#"},
      {"JaVaScRiPt:x", "#"},
      {" data:text/html,x", "#"},
      {"//evil.example", "#"},
      {"/menu", "/menu"},
      {"https:x", "#"},
      {"HTTPS://x.example", "#"},
      {"about us.html", "#"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanLink(c.in), c.out) << c.in;
}

// A blank link means different things by place: a product keeps it empty and shows "Coming soon"
// where the others have a "Buy now" link, while a footer link becomes "#".
TEST_F(RenderSite, LinksInThePage) {
  SiteSpec s = spec();
  s.hero.cta_text = "Order";
  s.hero.cta_link = "javascript:alert(1)";
  SiteSection products = section("products", "Shop");
  products.items[0].link = "";
  products.items[1].link = "tel:+15551234";
  products.items[2].link = "mailto:a@b.example";
  s.sections.push_back(products);
  s.footer.links = {item("Home", ""), item("Mail", "")};
  s.footer.links[1].link = "mailto:hi@moon.example";
  RenderedSite r = render(s);
  SiteSpec back = stored(r);
  EXPECT_EQ(back.hero.cta_link, "#");
  EXPECT_EQ(back.sections[0].items[0].link, "");
  EXPECT_EQ(back.footer.links[0].link, "#");
  std::string html = page(r);
  EXPECT_NE(html.find("href=\"tel:+15551234\">Buy now</a>"), std::string::npos);
  EXPECT_NE(html.find("href=\"mailto:a@b.example\">Buy now</a>"), std::string::npos);
  EXPECT_NE(html.find("Coming soon"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"mailto:hi@moon.example\">Mail</a>"), std::string::npos);
}

// The steps build on each other, because every call to picture() renders into the same project
// folder and finds the copies left by the calls before it.
TEST_F(RenderSite, Pictures) {
  std::string outside = at("art/logo.png");
  fs::create_directories(fs::path(outside).parent_path());
  writeText(outside, kPng);
  fs::create_directories(site("pics/images"));
  writeText(site("pics/images/own.png"), kPng);

  std::vector<std::string> notes;
  EXPECT_EQ(picture(outside, &notes), "images/logo.png");
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(readText(site("pics/images/logo.png")), kPng);
  EXPECT_EQ(picture(outside), "images/logo.png");  // identical bytes: the same file
  EXPECT_FALSE(fs::exists(site("pics/images/logo-2.png")));
  // The source now has the same name but other bytes, so the copy is stored as logo-2.png.
  // Overwriting logo.png would change the picture behind any page that already refers to it.
  writeText(outside, kPng + "other");
  EXPECT_EQ(picture(outside), "images/logo-2.png");  // a different file keeps its name
  EXPECT_EQ(readText(site("pics/images/logo.png")), kPng);
  // A picture already in the project's images folder is used where it is, whether given by
  // relative or absolute path, and a web address is kept without any copy.
  EXPECT_EQ(picture("images/own.png"), "images/own.png");
  EXPECT_EQ(picture(site("pics/images/own.png")), "images/own.png");
  EXPECT_EQ(picture("https://cdn.example/a.png"), "https://cdn.example/a.png");
  // The blanks are trimmed and the path is resolved from the workspace. The file still has the
  // changed bytes, which match logo-2.png, so that copy is reused and no third one appears.
  EXPECT_EQ(picture(" art/logo.png "), "images/logo-2.png");  // workspace-relative
}

// Covers paths outside the workspace, things that are not regular files, an empty file, a missing
// one and an upper-case scheme that is not taken for a web address. All give the same note with
// the path as written. The pipe must be turned down before it is opened for reading, since opening
// a FIFO without a writer blocks and would hang the test.
TEST_F(RenderSite, PicturesThatAreNotCopied) {
  fs::create_directories(at("folder.png"));
  writeText(at("empty.png"), "");
  ASSERT_TRUE(makeFifo(at("pipe.png")));
  for (const std::string& bad : std::vector<std::string>{"/etc/hostname", "~/.ssh/id_ed25519", "../../../../etc/passwd",
                          at("folder.png"), at("pipe.png"), at("empty.png"), "HTTP://x/a.png",
                          "missing.png"}) {
    SCOPED_TRACE(bad);
    std::vector<std::string> notes;
    EXPECT_EQ(picture(bad, &notes), "");
    EXPECT_EQ(notes, std::vector<std::string>{"image not found (placeholder used): " + bad});
  }
  EXPECT_FALSE(fs::exists(site("pics/images/hostname")));
  EXPECT_FALSE(fs::exists(site("pics/images/passwd")));
}

// The stats note comes before the one for about.png although about stands first in the spec: empty
// sections are dropped in a pass of their own before section pictures are handled.
TEST_F(RenderSite, NotesInPageOrder) {
  SiteSpec s = spec();
  s.hero.image = "hero.png";
  SiteSection about = section("about", "Us", 0);
  about.image = "about.png";
  SiteSection products = section("products", "Shop");
  products.items[1].image = "bun.png";
  s.sections = {about, section("Stats", "Numbers", 0), products};
  EXPECT_EQ(render(s).notes,
            (std::vector<std::string>{"image not found (placeholder used): hero.png",
                                      "skipped empty stats section",
                                      "image not found (placeholder used): about.png",
                                      "image not found (placeholder used): bun.png"}));
}

TEST_F(RenderSite, BrokenSpecIsKept) {
  fs::create_directories(site("moon-bakery-site"));
  writeText(site("moon-bakery-site/site.json"), "{not json");
  RenderedSite r = render(spec());
  bool kept = false;
  // The kept file's name ends in the time of the render, which the test cannot know, so it looks
  // for the prefix and compares the content. The new site.json must also be written normally
  // beside it.
  for (const auto& e : fs::directory_iterator(site("moon-bakery-site"))) {
    if (e.path().filename().string().starts_with("site.json.broken-")) {
      kept = readText(e.path()) == "{not json";
    }
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(stored(r).brand.name, "Moon Bakery");
}

// The hero has an eyebrow and a subheadline, the section has neither. Matching the complete head
// markup proves that the hero's values do not show up in a section that leaves these fields out.
TEST_F(RenderSite, SectionHeadsShowOnlyTheirOwnTexts) {
  SiteSpec s = spec();
  s.hero.eyebrow = "Hero eyebrow";
  s.hero.subheadline = "Hero subheadline";
  s.sections = {section("features", "Plain title")};
  std::string html = page(render(s));
  EXPECT_NE(html.find("<div class=\"shead rv\"><h2 class=\"display\">Plain title</h2></div>"),
            std::string::npos);
  EXPECT_NE(html.find("<p class=\"eyebrow rv\">Hero eyebrow</p>"), std::string::npos);
}

// With no subtitle set, the panel's paragraph falls back to the section text, which is escaped
// like other text: the apostrophe appears as "&#39;".
TEST_F(RenderSite, CtaPanelWithoutSubtitleShowsItsText) {
  SiteSpec s = spec();
  SiteSection cta;
  cta.type = "cta";
  cta.title = "Ready when you are";
  cta.text = "Let's make something great together.";
  s.sections = {cta};
  std::string html = page(render(s));
  EXPECT_NE(html.find("<p>Let&#39;s make something great together.</p>"), std::string::npos);
}

// Every text member set to markup, links with script schemes, a colour that tries to close the
// style element, and a custom section's script (kept: that is the feature).
TEST_F(RenderSite, HostileSpecIsEscaped) {
  // Holds the five characters that HTML escaping has to replace, arranged to close an attribute
  // and open a script element. `escaped` is the same string with each of them replaced, and is
  // what the page must contain instead.
  const std::string evil = "\"><script>alert(1)</script>&'";
  const std::string escaped = "&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;&#39;";
  SiteSpec s = spec(evil);
  s.project = "hostile";
  s.brand.tagline = evil;
  s.brand.mark = evil;
  s.hero.eyebrow = evil;
  s.hero.headline = evil;
  s.hero.subheadline = evil;
  s.hero.cta_text = evil;
  s.hero.cta_link = "javascript:alert(1)";
  s.hero.secondary_text = evil;
  s.hero.secondary_link = "JaVaScRiPt:x";
  s.description = evil;
  // The accent value would end both its declaration and the style element if it were copied into
  // the page, while the background is an ordinary colour.
  s.colors = {{"accent", "red;}</style><script>"}, {"background", "#102030"}};
  for (std::string type : {"features", "products", "gallery", "stats", "steps", "pricing", "faq",
                           "testimonials", "about", "contact"}) {
    SiteSection sec;
    sec.type = type;
    sec.eyebrow = evil + type;
    sec.title = evil + type;
    sec.subtitle = evil;
    sec.text = evil + " text";
    sec.cta_text = evil;
    sec.cta_link = " data:text/html,x";
    // One item for each kind of link that cleanLink refuses. The link is also added to the item's
    // visible texts, where it may appear as plain text.
    for (std::string link : {"javascript:alert(1)", "//evil.example", "https:x"}) {
      SiteItem it;
      it.title = evil + link;
      it.text = evil + link + " text";
      it.icon = evil;
      it.price = evil;
      it.badge = evil;
      it.value = evil;
      it.author = evil;
      it.role = evil;
      it.link = link;
      it.points = {evil};
      sec.items.push_back(it);
    }
    s.sections.push_back(sec);
  }
  SiteSection custom;
  custom.type = "custom";
  custom.text = "<script>window.custom=1</script>";
  s.sections.push_back(custom);
  s.footer.text = evil;
  s.footer.links = {item(evil, "")};
  s.footer.links[0].link = "javascript:alert(1)";
  s.hero.image = "/etc/hostname";
  RenderedSite r = render(s);
  std::string html = page(r);

  // Collects the opening script tags in page order. Just two may exist: the one from the custom
  // section and the page's own script.js; any unescaped field would add another.
  std::vector<std::string> scripts;
  for (size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
    scripts.push_back(html.substr(at, html.find('>', at) - at + 1));
  }
  EXPECT_EQ(scripts, (std::vector<std::string>{"<script>", "<script src=\"script.js\">"}));
  EXPECT_NE(html.find("<div class=\"custom rv\"><script>window.custom=1</script></div>"),
            std::string::npos);
  // The first closing tag after <style> must be the only one on the page, otherwise the accent
  // value ended the element early.
  size_t style = html.find("<style>");
  size_t styleEnd = html.find("</style", style);
  EXPECT_EQ(html.find("</style", styleEnd + 1), std::string::npos);
  EXPECT_EQ(html.find("red;}"), std::string::npos);
  std::string lower = html;
  // Lower-casing lets one search catch mixed spellings such as "JaVaScRiPt". The cast to unsigned
  // char is needed because the page holds UTF-8 bytes, and tolower is undefined for negative
  // values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Attributes only: the item titles hold the hostile links as text.
  std::regex attr("=\"[^\"]*\"");
  for (std::sregex_iterator m(lower.begin(), lower.end(), attr), end; m != end; ++m) {
    EXPECT_EQ(m->str().find("javascript:"), std::string::npos) << m->str();
    EXPECT_EQ(m->str().find("data:text"), std::string::npos) << m->str();
  }
  // The custom section's script does not contain alert(1), so this text can only come from a field
  // that was written unescaped.
  EXPECT_EQ(html.find("alert(1)</script>"), std::string::npos);
  EXPECT_NE(html.find("<title>" + escaped + " — " + escaped + "</title>"), std::string::npos);
  EXPECT_NE(html.find("content=\"" + escaped + "\""), std::string::npos);
  EXPECT_NE(html.find("<span class=\"mark\">" + escaped + "</span>"), std::string::npos);
  // The value of a stats item appears twice, in an attribute and as text, and has to be escaped in
  // both places.
  EXPECT_NE(html.find("<b data-to=\"" + escaped + "\">" + escaped + "</b>"), std::string::npos);
  // The closing quote limits the search to an attribute value ending in this host; the item titles
  // contain it as text.
  EXPECT_EQ(html.find("evil.example\""), std::string::npos);
  EXPECT_EQ(r.notes.front(), "image not found (placeholder used): /etc/hostname");
  EXPECT_FALSE(fs::exists(site("hostile/images/hostname")));
}

}  // namespace
}  // namespace tavrin
