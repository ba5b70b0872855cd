/*
 * Drives runBuildWebsite from outside with JSON specs and checks both the reply text and the files
 * left under the projects root. thinCall builds a spec that is refused the first time, richCall
 * one that is built at once; each test copies one of them and changes a single part. The refusal
 * memory is shared by the whole process, so a test that expects a first refusal needs a project
 * and brand pair that no other test has used. Replies are compared nearly word for word, so a
 * change of wording in the tool has to be made here too.
 */
#include "sites/build_website.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "sites/site_render.h"
#include "tests/support/workspace_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Makes n items numbered from 1. With prices on, item i costs i * 5 as a string, so items(3, true)
// gives "$5", "$10" and "$15"; a price that is a JSON number is refused, as the Errors test shows.
Json items(int n, bool prices = false) {
  Json list = Json::array();
  for (int i = 1; i <= n; i++) {
    Json it{{"title", "Thing " + std::to_string(i)}, {"text", "A fine thing number " + std::to_string(i) + "."}};
    if (prices) it["price"] = "$" + std::to_string(i * 5);
    list.push_back(it);
  }
  return list;
}

// A brand, a hero without a subheadline, a features section of two items and an about section.
Json thinCall(const std::string& brand) {
  return Json{{"theme", "pop"},
              {"brand", {{"name", brand}}},
              {"hero", {{"headline", "Bread worth waking for"}}},
              {"sections",
               Json::array({Json{{"type", "features"}, {"title", "Why us"}, {"items", items(2)}},
                            Json{{"type", "about"}, {"title", "Our oven"}, {"text", "Since 1990."}}})}};
}

// Passes every check that thinCall fails: four sections, a products section with three priced
// items, and a subheadline. Tests that are not about thin specs start from it, so taking a section
// or an item away would turn their builds into refusals.
Json richCall(const std::string& brand) {
  return Json{{"theme", "street"},
              {"brand", {{"name", brand}}},
              {"hero", {{"headline", "Loud shirts"}, {"subheadline", "Printed in town."}}},
              {"sections", Json::array({Json{{"type", "products"}, {"title", "Drops"}, {"items", items(3, true)}},
                                        Json{{"type", "about"}, {"title", "Us"}, {"text", "Two friends."}},
                                        Json{{"type", "faq"}, {"items", Json::array({Json{{"title", "Ship?"}, {"text", "Yes."}}})}},
                                        Json{{"type", "cta"}, {"title", "Go"}}})}};
}

ToolOutcome call(const Json& args) { return runBuildWebsite(Context::background(), Args(args)); }

class BuildWebsite : public WorkspaceTest {};

TEST_F(BuildWebsite, RefusesAThinSiteOnceThenAddsStarters) {
  // thinCall breaks three rules at once: it has 2 sections where 4 are needed, its only item list
  // is a features section of 2, and it has no subheadline. The refusal must list all three in this
  // order.
  ToolOutcome first = call(thinCall("Moon Bakery"));
  EXPECT_FALSE(first.ok);
  EXPECT_TRUE(first.text.starts_with(
      "Not built yet — this site would look empty: only 2 sections (need at least 4); no products, "
      "pricing or services section with 3+ items (each item: title, text, price); "
      "hero.subheadline is empty. Call build_website again with the full spec: "))
      << first.text;
  EXPECT_TRUE(first.text.ends_with("Use the real details the user gave (address, hours, services, prices)."));
  // The refusal must come before anything is written, so not even the folder exists yet.
  EXPECT_FALSE(fs::exists(projectsRoot() + "/moon-bakery-site"));

  // Other capitals give the same warned key, since both parts are lower-cased, and also the same
  // folder name. This call therefore counts as the second one and is built.
  ToolOutcome again = call(thinCall("MOON BAKERY"));
  ASSERT_TRUE(again.ok) << again.text;
  std::string index = projectsRoot() + "/moon-bakery-site/index.html";
  // Four sections are reported although the spec has two: the tool added two starters to reach the
  // minimum.
  EXPECT_EQ(again.text, "Website built with the pop theme (4 sections) — the live preview is open.\n📎 " +
                            index +
                            "\nTo change it, call build_website again with the edited spec (stored "
                            "in site.json), or edit index.html/style.css directly for custom touches.");
  std::string html = readText(index);
  EXPECT_NE(html.find("Questions, answered"), std::string::npos);
  // The apostrophe is looked for as &#39; because the page holds HTML-escaped text.
  EXPECT_NE(html.find("Let&#39;s make something great together."), std::string::npos);

  Json named = thinCall("Moon Bakery");
  // Only the project differs from the first call. The key joins project and brand, so a brand that
  // was already warned about is refused once more under a new project.
  named["project"] = "moon";
  EXPECT_FALSE(call(named).ok);  // a new key
}

TEST_F(BuildWebsite, RichCallIsBuiltAsWritten) {
  Json args = richCall("Loud Co");
  // An unknown theme is no error: the reply repeats the name as given, while the page gets the
  // variables of aurora.
  args["theme"] = "Vaporwave";
  ToolOutcome out = call(args);
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_TRUE(out.text.starts_with("Website built with the Vaporwave theme (4 sections)")) << out.text;
  EXPECT_NE(readText(projectsRoot() + "/loud-co-site/index.html").find(findSiteTheme("aurora")->vars),
            std::string::npos);
}

TEST_F(BuildWebsite, EmptyContactIsCountedAndNoted) {
  Json args = richCall("Loud Co");
  // A contact section with only a title has nothing to show. It is left out of the page and named
  // in the notes, yet the count still rises from 4 to 5.
  args["sections"].push_back(Json{{"type", "contact"}, {"title", "Talk"}});
  ToolOutcome out = call(args);
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_NE(out.text.find("(5 sections)"), std::string::npos);
  EXPECT_NE(out.text.find("\nNotes: skipped empty contact section\nTo change it"), std::string::npos)
      << out.text;
}

// A folder of pages this engine did not make is never built over: the site goes to the next
// free name and the reply says so. Its own sites, empty folders and new names are built in place.
TEST_F(BuildWebsite, AHandMadeFolderIsNeverBuiltOver) {
  const std::string root = projectsRoot();
  writeText(root + "/handmade/index.html", "<p>mine</p>");
  writeText(root + "/notes", "a file");
  fs::create_directories(root + "/empty");
  struct Case {
    std::string project, builtIn;
  } cases[] = {
      {"handmade", "handmade-2"},
      // The engine's site is there now: rebuilt in place.
      {"handmade", "handmade-2"},
      {"notes", "notes-2"},
      {"empty", "empty"},
      {"fresh", "fresh"},
  };
  // The order of the cases matters, because they share one projects root. The first "handmade"
  // call creates handmade-2 and the second must find it there with its site.json and reuse it;
  // "notes" is a plain file, which also blocks its name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    Json args = richCall("Loud Co");
    args["project"] = c.project;
    ToolOutcome out = call(args);
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_NE(out.text.find("📎 " + root + "/" + c.builtIn + "/index.html\n"), std::string::npos)
        << out.text;
    const std::string note =
        "\nProjects/" + c.project +
        " holds files Tavrin didn't make, so this site was built in Projects/" + c.builtIn +
        " instead; they were left as they were.\n";
    // Compares two booleans, so the note must be present when the site was moved to another name
    // and absent when it was built in place.
    EXPECT_EQ(out.text.find(note) != std::string::npos, c.builtIn != c.project) << out.text;
    EXPECT_TRUE(fs::exists(root + "/" + c.builtIn + "/site.json"));
  }
  EXPECT_EQ(readText(root + "/handmade/index.html"), "<p>mine</p>");
  EXPECT_FALSE(fs::exists(root + "/handmade/site.json"));
  EXPECT_EQ(readText(root + "/notes"), "a file");
  // A third folder would mean that the second "handmade" call did not recognise handmade-2 as the
  // engine's own site.
  EXPECT_FALSE(fs::exists(root + "/handmade-3"));
}

TEST_F(BuildWebsite, Errors) {
  struct Case {
    Json args;
    std::string starts;
  } cases[] = {
      {richCall(" "), "error: brand.name is required"},
      {[] { Json a = richCall("X"); a["sections"][0]["items"][0]["price"] = 25; return a; }(),
       "error: sections[0].items[0].price"},
      {[] { Json a = richCall("X"); a["sections"] = "features"; return a; }(), "error: sections"},
      {[] { Json a = richCall("X"); a["hero"]["centered"] = "yes"; return a; }(), "error: hero.centered"},
      {[] {
         // Wraps an empty array 300 times and uses the result as the item list. items[0] is then
         // itself an array instead of an object, and the error must name that outermost place
         // rather than fail somewhere in the depth.
         Json a = richCall("X");
         Json deep = Json::array();
         for (int i = 0; i < 300; i++) deep = Json::array({deep});
         a["sections"][0]["items"] = deep;
         return a;
       }(),
       "error: sections[0].items[0]"},
  };
  for (const Case& c : cases) {
    ToolOutcome out = call(c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.text.starts_with(c.starts)) << out.text;
  }
  // Arguments that are not an object at all must give a failed outcome too; the wording is left
  // open here.
  ToolOutcome notObject = runBuildWebsite(Context::background(), Args(Json::array({1, 2})));
  EXPECT_FALSE(notObject.ok);
}

// Both threads send the same key, and warnSiteOnce returns true to exactly one of them. That one
// is refused and the other builds, in either order, so the test compares the two results instead
// of expecting a certain one to fail. Each thread writes its own outcome, which is read only after
// both joins.
TEST_F(BuildWebsite, TwoThreadsGetOneRefusal) {
  ToolOutcome a, b;
  std::thread t1([&] { a = call(thinCall("Twin Shop")); });
  std::thread t2([&] { b = call(thinCall("Twin Shop")); });
  t1.join();
  t2.join();
  EXPECT_NE(a.ok, b.ok) << a.text << "\n" << b.text;
}

TEST_F(BuildWebsite, ToolRow) {
  std::vector<ToolDef> rows = siteTools();
  ASSERT_EQ(rows.size(), 1u);
  const ToolDef& row = rows[0];
  EXPECT_EQ(row.name, "build_website");
  EXPECT_EQ(row.risk, "memory");
  EXPECT_NE(row.desc.find("Themes: aurora (dark"), std::string::npos);
  // The two spaces after the semicolon are part of the expected description.
  EXPECT_NE(row.desc.find("local business);  Write specific, vivid copy"), std::string::npos);
  EXPECT_TRUE(row.desc.ends_with("cta → contact."));
  const Json& p = row.params;
  // Arrays compare by order as well as content, so reordering the required names in the schema
  // fails here.
  EXPECT_EQ(p["required"], Json::array({"theme", "brand", "hero", "sections"}));
  // Adding or removing a theme, or a section type below, means changing these counts.
  EXPECT_EQ(p["properties"]["theme"]["enum"].size(), 7u);
  EXPECT_EQ(p["properties"]["sections"]["items"]["properties"]["type"]["enum"].size(), 12u);
  EXPECT_EQ(p["properties"]["sections"]["items"]["required"], Json::array({"type"}));
  EXPECT_EQ(p["properties"]["hero"]["required"], Json::array({"headline"}));
  EXPECT_EQ(p["properties"]["brand"]["properties"]["mark"]["description"],
            "1-2 characters or an emoji for the logo mark");
  EXPECT_EQ(p["properties"]["sections"]["items"]["properties"]["items"]["items"]["properties"]
             ["author"]["description"],
            "Testimonial author (REAL people only)");
}

}  // namespace
}  // namespace tavrin
