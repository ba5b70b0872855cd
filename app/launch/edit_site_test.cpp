// edit_site end to end on disk: the scripted model answers the edit plans (matched on the
// owner's request), the renderer writes the site, and site.json, brand.json and NOTEBOOK.md are
// read back. The outline and the brand update are checked on their own.
#include "launch/edit_site.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/loop/approvals_inbox.h"
#include "agent/request/user_first.h"
#include "agent/turn.h"
#include "agent/turn/turn_routes.h"
#include "agent/upkeep/activity.h"
#include "base/unicode_text.h"
#include "chat/store.h"
#include "launch/brand.h"
#include "launch/image_seam.h"
#include "launch/site_ops.h"
#include "missions/books/notebook.h"
#include "sites/site_render.h"
#include "store/stored_file.h"
#include "tests/support/chat_post.h"
#include "tests/support/draw_fixture.h"
#include "tests/support/fake_engine.h"
#include "tests/support/route_server.h"
#include "tests/support/strange_files.h"
#include "tests/support/turn_fixture.h"
#include "tests/support/workspace_fixture.h"
#include "tools/table/tool_table.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Reads raw bytes, so comparisons before and after an edit are exact. A file that cannot be opened
// reads as an empty string.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets only what the tests compare. With an empty price, siteOutline lists the title alone.
SiteItem product(std::string title, std::string price, std::string image = "") {
  SiteItem i;
  i.title = std::move(title);
  i.price = std::move(price);
  i.image = std::move(image);
  return i;
}

// The products section sits at index 1, which several tests rely on when they replace or erase
// sections[1]. Section ids are left empty for the renderer to fill in.
SiteSpec siteFor(const std::string& project) {
  SiteSpec s;
  s.project = project;
  s.theme = "street";
  s.brand = {.name = "Night Runner", .tagline = "Run the night", .mark = ""};
  s.hero.headline = "Own the dark";
  SiteSection features;
  features.type = "features";
  features.title = "Why us";
  features.items = {product("Fast", ""), product("Bright", ""), product("Warm", "")};
  SiteSection products;
  products.type = "products";
  products.title = "Bestsellers";
  products.items = {product("Tee", "$20"), product("Hoodie", "$45")};
  SiteSection contact;
  contact.type = "contact";
  contact.title = "Say hi";
  s.sections = {features, products, contact};
  return s;
}

// Tee and Hoodie match the products of siteFor by name, while Cap is on no page and so must drop
// out of the record after an edit. Each product has its own design prompt, so a test can tell
// which stored product a value was carried over from.
BrandFile brandFor() {
  BrandFile b;
  b.brand_name = "Night Runner";
  b.business_type = "merch";
  b.tagline = "Run the night";
  b.audience = "night runners";
  b.idea = "running tees";
  b.theme = "street";
  b.products = {
      {.name = "Tee",
       .description = "Soft.",
       .price = "$20",
       .design_prompt = "tee art",
       .unit_cost = "$8",
       .image = "images/tee.png",
       .design_v = 2},
      {.name = "Hoodie",
       .description = "Warm.",
       .price = "$45",
       .design_prompt = "hood art",
       .unit_cost = "$20",
       .image = "images/hoodie.png",
       .design_v = 2},
      {.name = "Cap", .description = "Shade.", .price = "$15", .design_prompt = "cap art"}};
  return b;
}

// The plan is serialised to a string because the model's answer arrives as message text, which
// llmJSON then parses. The match is by containment, so the beginning of a long instruction is
// enough to select the reply.
Json planReply(const std::string& instruction, Json ops) {
  Json plan = {{"ops", std::move(ops)}, {"summary", "done"}};
  return {{"match", {{"body_contains", "Owner's request: " + instruction}}},
          {"frames", Json::array({Json{{"content", toJSON(plan)}}})}};
}

// Runs runEditSite directly against a workspace on disk, with the fake engine answering in place
// of a model. No chat turn or tool table is involved.
class EditSite : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    updateSettings([](Settings& s) {
      s.cloud_boost = "off";
      s.internet_tools = false;
    });
    // The fake has to be running before its base address can be put into the environment variable.
    ASSERT_TRUE(model_.start());
    ::setenv("TAVRIN_ENGINE_URL", model_.baseURL().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_ENGINE_URL");
    ::unsetenv("TAVRIN_SD_URL");
  }

  // An ASSERT that fails in this helper leaves only the helper, not the test that called it,
  // though the failure is still recorded.
  void script(std::vector<Json> replies) {
    auto parsed = parseEngineScript(Json{{"replies", std::move(replies)}});
    ASSERT_TRUE(parsed) << parsed.error().message();
    model_.setScript(*parsed);
  }
  // A rendered site with its brand record; returns the folder.
  std::string makeSite(const std::string& name, bool brand = true) {
    // The site goes through the real renderer, so an edit starts from a site.json as the renderer
    // stores it, not from the bare spec.
    auto r = renderSite(currentYear(), siteFor(name));
    EXPECT_TRUE(r) << r.error().message();
    const std::string dir = projectsRoot() + "/" + name;
    if (brand) {
      EXPECT_TRUE(saveBrand(dir, brandFor()));
    }
    return dir;
  }
  // tools_ is read at each call, so a test that replaces its drawing function affects the edits
  // made afterwards.
  ToolOutcome edit(Json args) {
    return runEditSite(Context::background(), Args(std::move(args)), tools_);
  }
  static SiteSpec siteOf(const std::string& dir) {
    auto s = parseSiteSpec(fileText(dir + "/site.json"));
    EXPECT_TRUE(s);
    // After a failed parse the test goes on with an empty spec instead of dereferencing an error;
    // the EXPECT above has already recorded the failure.
    return s ? *s : SiteSpec{};
  }

  FakeEngine model_;
  LaunchImageTools tools_ = launchImageTools();  // tests replace the drawing
};

TEST_F(EditSite, MakeItBlue) {
  const std::string dir = makeSite("night-runner");
  script({planReply("make it blue", {{{"op", "set_colors"}, {"accent", "blue"}}})});
  // The padding around the instruction has to be trimmed before planning: neither the planner
  // request nor the notebook line expected below contains it.
  ToolOutcome out = edit({{"project", "night-runner"}, {"instruction", "  make it blue\n"}});
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.text, "Updated the site: colors: accent → blue.\n📎 " + dir + "/index.html");
  // The reply and the notebook keep the colour name that was asked for, while the record and the
  // page hold the hex value.
  EXPECT_EQ(siteOf(dir).colors.at("accent"), "#2f6bff");
  EXPECT_NE(fileText(dir + "/index.html").find("#2f6bff"), std::string::npos);
  // Only the end of the line is compared, because its beginning is written by the notebook and not
  // by the edit.
  EXPECT_TRUE(fileText(dir + "/NOTEBOOK.md")
                  .ends_with(" — Site edit (make it blue): colors: accent → blue\n"));
  auto brand = readBrand(dir);
  ASSERT_TRUE(brand);
  EXPECT_EQ(brand->products.size(), 2u);  // Cap is not on the site
}

TEST_F(EditSite, ThePlannerRequest) {
  const std::string dir = makeSite("night-runner");
  // Taken before the edit, since the planner is shown the site as it was and not as it became.
  SiteSpec before = siteOf(dir);
  script({planReply("make it blue", {{{"op", "set_colors"}, {"accent", "blue"}}})});
  ASSERT_TRUE(edit({{"instruction", "make it blue"}}).ok);
  // The last activity set stays visible after the call, so seeing this one shows that the run got
  // past planning and reached the render step.
  EXPECT_EQ(currentActivity(), "Rebuilding the site…");
  Json body;
  // Picks the planner request out of whatever the engine received by the label runEditSite puts
  // before the instruction.
  for (const FakeRequest& r : model_.requests()) {
    if (r.body.find("Owner's request:") != std::string::npos) body = *parseJSON(r.body);
  }
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body["max_tokens"], 1600);
  EXPECT_EQ(body["response_format"]["json_schema"]["schema"], editSchema());
  // Message 0 is the system prompt and message 1 the user text. The outline is rebuilt here with
  // siteOutline, so this checks how the parts are joined, and the golden test checks the outline
  // itself.
  EXPECT_EQ(body["messages"][1]["content"],
            "Site outline:\n" + siteOutline(before) + "\nOwner's request: make it blue");
  const std::string system = body["messages"][0]["content"];
  std::vector<std::string> lines;
  // Splits by hand so that the last line, which has no newline, is counted too. When no newline is
  // left, end is clamped to the size, the rest is pushed, and the next start lies past the end and
  // stops the loop.
  for (size_t at = 0, end; at <= system.size(); at = end + 1) {
    end = std::min(system.find('\n', at), system.size());
    lines.push_back(system.substr(at, end - at));
  }
  // The opening line, the Ops heading, ten operation bullets and the closing rule make 13.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0],
            "You edit a website by emitting precise operations. Use the site outline you're "
            "given.");
  EXPECT_EQ(lines[2],
            "- set_colors: accent (main brand color) and/or background — color names like "
            "\"blue\", \"navy\", \"hot pink\" or hex. \"Make it blue\" → accent \"blue\". \"Dark "
            "blue background\" → background \"navy\".");
  EXPECT_EQ(lines[12], "Only change what was asked. Keep copy specific and honest.");
}

TEST_F(EditSite, AllRefusedWritesNothing) {
  const std::string dir = makeSite("night-runner");
  // Gives the notebook some content first, so that an added line would show up in the comparison.
  appendNote(dir, "Launched.");
  const std::string files[] = {"site.json", "brand.json", "NOTEBOOK.md", "index.html"};
  std::vector<std::string> before;
  for (const auto& f : files) before.push_back(fileText(dir + "/" + f));
  // Only the first operation is refused with a reason. The upper-case op name and the unknown
  // brand field bring neither a change nor a text, so the reply lists a single reason.
  script({planReply("drop the reviews",
                    {{{"op", "remove_section"}, {"section", "reviews"}},
                     {{"op", "SET_THEME"}, {"value", "neon"}},
                     {{"op", "set_brand"}, {"field", "slogan"}, {"value", "x"}}})});
  ToolOutcome out = edit({{"project", "night-runner"}, {"instruction", "drop the reviews"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text,
            "No change could be applied (section reviews not found). Try saying exactly what to "
            "change, e.g. 'make the accent color blue'.");
  // Compares the four files byte for byte, which also catches a rewrite that would parse to the
  // same record with different text.
  for (size_t i = 0; i < std::size(files); ++i) {
    EXPECT_EQ(fileText(dir + "/" + files[i]), before[i]) << files[i];
  }
}

TEST_F(EditSite, OneAppliedOneRefused) {
  const std::string dir = makeSite("night-runner");
  script({planReply("neon and blorple", {{{"op", "set_theme"}, {"value", "neon"}},
                                         {{"op", "set_colors"}, {"accent", "blorple"}}})});
  ToolOutcome out = edit({{"project", "night-runner"}, {"instruction", "neon and blorple"}});
  // One applied operation makes the whole edit a success; the refused one is reported after it in
  // the same reply.
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.text, "Updated the site: theme → neon. Couldn't: unknown color blorple.\n📎 " + dir +
                          "/index.html");
  EXPECT_EQ(readBrand(dir)->theme, "neon");
}

TEST_F(EditSite, LongInstructionsInTheNotebook) {
  const std::string dir = makeSite("night-runner");
  // 6 bytes of "paint " and 94 more make 100, so cutting at 80 leaves 20 out.
  const std::string ascii = "paint " + std::string(94, 'x');                     // 100 bytes
  // "paint " and 73 letters fill bytes 0 to 78, so the two-byte é straddles the limit of 80. The
  // cut moves back to 79, and of the 86 bytes 7 are left out: the é and five letters.
  const std::string accented = "paint " + std::string(73, 'y') + "é" + "zzzzz";  // é at 79..80
  for (const std::string& instruction : {ascii, accented}) {
    // The first 20 bytes are enough for the match and differ between the two instructions after
    // "paint ".
    script({planReply(instruction.substr(0, 20), {{{"op", "set_theme"}, {"value", "pop"}}})});
    ASSERT_TRUE(edit({{"instruction", instruction}}).ok);
  }
  const std::string note = fileText(dir + "/NOTEBOOK.md");
  EXPECT_NE(
      note.find("Site edit (" + ascii.substr(0, 80) + "\n…[truncated 20 chars]): theme → pop\n"),
      std::string::npos)
      << note;
  EXPECT_NE(note.find("Site edit (" + accented.substr(0, 79) + "\n…[truncated 7 chars]): "),
            std::string::npos)
      << note;
  // Cleaning the text changes nothing, which would not hold if the cut had left half an é behind.
  EXPECT_EQ(toValidUTF8(note), note);
}

TEST_F(EditSite, WhichProject) {
  EXPECT_EQ(latestSiteProject(), "");
  // With no site at all there is nothing to fall back on, so an unnamed project is an error.
  EXPECT_EQ(edit({{"instruction", "x"}}).text, "error: project is required");
  // No list of projects follows the message, because there are none yet.
  EXPECT_EQ(edit({{"project", "ghost"}, {"instruction", "x"}}).text,
            "error: project \"ghost\" not found in Projects");

  const std::string a = makeSite("alpha");
  const std::string b = makeSite("beta");
  const auto t = fs::last_write_time(a + "/site.json");
  // Sets both times equal by hand, since two renders in a row could otherwise differ by a moment
  // and hide the tie.
  fs::last_write_time(b + "/site.json", t);
  EXPECT_EQ(latestSiteProject(), "alpha");  // equal times: the first name
  fs::last_write_time(b + "/site.json", t + std::chrono::seconds(5));
  EXPECT_EQ(latestSiteProject(), "beta");

  script({planReply("go pop", {{{"op", "set_theme"}, {"value", "pop"}}})});
  ToolOutcome out = edit({{"instruction", "go pop"}});
  EXPECT_EQ(out.text, "Updated the site: theme → pop.\n📎 " + b + "/index.html");
  // The edit has just rewritten beta's site.json, so alpha's time is set from beta's current one
  // and not from the earlier value.
  fs::last_write_time(a + "/site.json",
                      fs::last_write_time(b + "/site.json") + std::chrono::seconds(5));
  script({planReply("go luxe", {{{"op", "set_theme"}, {"value", "luxe"}}})});
  // A project made only of spaces counts as unnamed and falls back to the latest site, here alpha.
  out = edit({{"project", "  "}, {"instruction", "go luxe"}});
  EXPECT_EQ(out.text, "Updated the site: theme → luxe.\n📎 " + a + "/index.html");

  // A name that matches no project (a typo) edits nothing, and the reply names the projects.
  const std::string before = fileText(b + "/site.json");
  // runEditSite itself quotes the name as typed, so "alpha.." for "alpha/.." can only come from
  // projectPath's own message. The case also shows that a name with a parent step does not resolve
  // to a folder.
  struct Case {
    std::string name, shown;  // shown: as the reply names it, cleaned when it cleans to a name
  } cases[] = {{"betaa", "betaa"}, {"!!!", "!!!"}, {"alpha/..", "alpha.."}, {"..", ".."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out = edit({{"project", c.name}, {"instruction", "go pop"}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "error: project \"" + c.shown +
                            "\" not found in Projects; the projects there: alpha, beta");
  }
  EXPECT_EQ(fileText(b + "/site.json"), before);
  // alpha is the latest site at this point, so it is the one a wrong fallback would have edited.
  EXPECT_EQ(siteOf(a).theme, "luxe");
}

TEST_F(EditSite, Failures) {
  const std::string engine =
      "This project wasn't made with the Site Engine (no site.json). Edit its files with "
      "read_file/edit_file instead.";
  fs::create_directories(projectsRoot() + "/plain");
  // The instruction is blank as well, yet the reply is about the missing record: the record is
  // checked before the instruction.
  EXPECT_EQ(edit({{"project", "plain"}, {"instruction", " "}}).text, engine);
  fs::create_directories(projectsRoot() + "/priced");
  // The price is a number where the site record holds a string, so the file is valid JSON but no
  // site record, and the reply is the same as for a missing file.
  std::ofstream(projectsRoot() + "/priced/site.json")
      << R"({"brand":{"name":"X"},"sections":[{"type":"products","items":[{"price":25}]}]})";
  EXPECT_EQ(edit({{"project", "priced"}, {"instruction", "x"}}).text, engine);

  const std::string dir = makeSite("night-runner");
  EXPECT_EQ(edit({{"project", "night-runner"}, {"instruction", " \n "}}).text,
            "error: instruction is required");

  // The first reply is prose and not JSON, so planning fails. The second is a well-formed plan
  // with no operations.
  script({Json{{"match", {{"body_contains", "Owner's request: ramble"}}},
               {"frames", Json::array({Json{{"content", "I would make it nicer."}}})}},
          planReply("empty plan", Json::array())});
  ToolOutcome out = edit({{"project", "night-runner"}, {"instruction", "ramble"}});
  EXPECT_FALSE(out.ok);
  // Only the prefix is compared, because the rest is llmJSON's wording.
  EXPECT_TRUE(out.text.starts_with("Couldn't plan the edit: ")) << out.text;
  // Nothing was applied and nothing was refused, so the list in the parentheses is empty.
  EXPECT_EQ(edit({{"project", "night-runner"}, {"instruction", "empty plan"}}).text,
            "No change could be applied (). Try saying exactly what to change, e.g. 'make the "
            "accent color blue'.");

  // An edit that empties the brand name fails in the renderer; nothing else is written.
  appendNote(dir, "Launched.");
  const std::string brand = fileText(dir + "/brand.json");
  const std::string note = fileText(dir + "/NOTEBOOK.md");
  // The operation itself is accepted, and only the renderer rejects the blank name. The reply
  // below is therefore the renderer's error and not the "No change could be applied" text.
  script({planReply("no name", {{{"op", "set_brand"}, {"field", "name"}, {"value", "  "}}})});
  out = edit({{"project", "night-runner"}, {"instruction", "no name"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "error: brand.name is required");
  // Both files are written after the render, so a render that fails must leave them byte for byte
  // the same.
  EXPECT_EQ(fileText(dir + "/brand.json"), brand);
  EXPECT_EQ(fileText(dir + "/NOTEBOOK.md"), note);

  // A brand record that does not decode is left alone; the edit still succeeds.
  std::ofstream(dir + "/brand.json", std::ios::trunc) << "{not json";
  script({planReply("go ocean", {{{"op", "set_theme"}, {"value", "ocean"}}})});
  EXPECT_TRUE(edit({{"project", "night-runner"}, {"instruction", "go ocean"}}).ok);
  // syncBrand ignores the failure to decode: the broken text stays while the new theme still
  // reaches site.json.
  EXPECT_EQ(fileText(dir + "/brand.json"), "{not json");
  EXPECT_EQ(siteOf(dir).theme, "ocean");
}

// A site.json that is there but cannot be read (another account's, or anything but our regular
// file) is refused with the read error, as the growth moves refuse such a brand.json, and not as
// a project without a site; it stays as it is and no plan is asked for.
TEST_F(EditSite, AnUnreadableSiteRecordIsRefusedWithItsReadError) {
  const std::string dir = makeSite("night-runner");
  const std::string path = dir + "/site.json";
  // The original bytes are kept so that each kind can be planted from them and checked against
  // them after the edit.
  const std::string record = fileText(path);
  const std::string outside = home_.outside("site.json");
  for (StrangeFile kind : allStrangeFiles()) {
    SCOPED_TRACE(strangeName(kind));
    ASSERT_TRUE(plantStrangeFile(kind, path, outside, record, kSmallFileLimit));
    ToolOutcome out = edit({{"project", "night-runner"}, {"instruction", "go pop"}});
    EXPECT_FALSE(out.ok);
    // The path and reason come from the read itself; runEditSite adds only the "error: " in front.
    // A not-found code here would have produced the Site Engine hint instead.
    EXPECT_EQ(out.text, "error: reading " + path + ": " + strangeReadError(kind, kSmallFileLimit));
    EXPECT_TRUE(strangeFileUntouched(kind, path, outside, record, kSmallFileLimit));
  }
  // The planner request would contain the instruction, so its absence shows that each run returned
  // before asking the model.
  for (const FakeRequest& r : model_.requests()) {
    EXPECT_EQ(r.body.find("go pop"), std::string::npos);
  }
}

TEST_F(EditSite, TwentyOpsStopAtTwelve) {
  const std::string dir = makeSite("night-runner");
  Json ops = Json::array();
  // 20 operations that could all be applied, so only the limit can stop them.
  for (int i = 1; i <= 20; ++i) {
    ops.push_back(
        {{"op", "add_item"}, {"section", "products"}, {"title", "P" + std::to_string(i)}});
  }
  script({planReply("twenty", ops)});
  ASSERT_TRUE(edit({{"project", "night-runner"}, {"instruction", "twenty"}}).ok);
  SiteSpec after = siteOf(dir);
  // The size is asserted first, since the lines below index section 1.
  ASSERT_GE(after.sections.size(), 2u);
  EXPECT_EQ(after.sections[1].type, "products");
  // The two products from siteFor plus the first 12 of the 20 planned.
  EXPECT_EQ(after.sections[1].items.size(), 2u + 12u);
}

TEST(SiteOutline, Golden) {
  SiteSpec s;
  s.theme = "luxe";
  // The quotes in the tagline come out as they are, because the brand line is not passed through
  // quoteQ. The hero texts and section titles below are, so their quotes, backslash and tabs
  // appear escaped.
  s.brand = {.name = "Nova", .tagline = "Bright \"things\"", .mark = ""};
  // Given with background first, but the outline prints accent first, in the order of the map's
  // keys.
  s.colors = {{"background", "#000000"}, {"accent", "#2f6bff"}};
  s.hero.headline = "Say \"hi\"";
  s.hero.subheadline = "a\\b";
  s.hero.cta_text = "Go\tnow";
  SiteSection products;
  products.type = "products";
  products.id = "products";
  products.title = "Tab\there";
  std::string joined;
  for (int i = 1; i <= 40; ++i) {
    // The leading zero keeps all the titles the same length, which makes the total easy to work
    // out: 40 entries of 11 characters plus 39 separators of 2 make 440 + 78 = 518. Cut at 300,
    // that leaves 218 for the marker.
    const std::string title = (i < 10 ? "Item 0" : "Item ") + std::to_string(i);
    products.items.push_back(product(title, "$10"));
    joined += (i > 1 ? "; " : "") + title + " $10";
  }
  ASSERT_EQ(joined.size(), 518u);
  SiteSection about;
  about.type = "about";
  about.id = "about";
  // Without a price the item is listed by its title alone, with no trailing space.
  about.items = {product("Solo", "")};
  s.sections = {products, about};
  EXPECT_EQ(siteOutline(s),
            "Brand: Nova — Bright \"things\" | theme: luxe | colors: map[accent:#2f6bff "
            "background:#000000]\nHero: \"Say \\\"hi\\\"\" / \"a\\\\b\" (button \"Go\\tnow\")\n"
            "Sections:\n1. [products] id=products \"Tab\\there\" items: " +
                joined.substr(0, 300) +
                "\n…[truncated 218 chars]\n2. [about] id=about \"\" items: Solo\n");
  // An empty spec still gives the full frame, with empty values and no section lines.
  EXPECT_EQ(siteOutline(SiteSpec{}),
            "Brand:  —  | theme:  | colors: map[]\nHero: \"\" / \"\" (button \"\")\nSections:\n");
}

// Adds nothing to the fixture; it only gives the brand tests a suite name of their own.
class SyncBrand : public EditSite {};

TEST_F(SyncBrand, ProductsFollowTheSite) {
  const std::string dir = projectsRoot() + "/night-runner";
  // The folder is made by hand and not rendered, so there is no brand.json for the first call.
  fs::create_directories(dir);
  SiteSpec site = siteFor("night-runner");
  site.brand = {.name = "Night Runner Co", .tagline = "Faster", .mark = ""};
  site.theme = "neon";

  // Missing record: nothing is written.
  syncBrand(dir, site);
  EXPECT_FALSE(fs::exists(dir + "/brand.json"));

  ASSERT_TRUE(saveBrand(dir, brandFor()));
  // Three cases in one list: a renamed product that keeps its picture, a product whose name
  // differs only in case, and one that is new.
  site.sections[1].items = {product("Zip Hoodie", "$45", "images/hoodie.png"),
                            product("TEE", "$22", "images/tee.png"), product("Sock", "$5")};
  syncBrand(dir, site);
  auto b = readBrand(dir);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->brand_name, "Night Runner Co");
  EXPECT_EQ(b->tagline, "Faster");
  EXPECT_EQ(b->theme, "neon");
  // The next three fields have no counterpart on the site, and syncBrand must hand them back as
  // they were.
  EXPECT_EQ(b->business_type, "merch");
  EXPECT_EQ(b->audience, "night runners");
  EXPECT_EQ(b->idea, "running tees");
  ASSERT_EQ(b->products.size(), 3u);
  // The picture is still the hoodie's, but stored products are found by name only. Under the new
  // name there is no match, so prompt, cost and marker all start empty.
  const BrandProduct& zip = b->products[0];
  EXPECT_EQ(zip.name, "Zip Hoodie");
  EXPECT_EQ(zip.design_prompt, "");
  EXPECT_EQ(zip.unit_cost, "");
  EXPECT_EQ(zip.design_v, 0);
  // Name and price come from the site, prompt and cost from the stored Tee. The marker stays at 2
  // because the picture is the same.
  const BrandProduct& tee = b->products[1];
  EXPECT_EQ(tee.name, "TEE");
  EXPECT_EQ(tee.price, "$22");
  EXPECT_EQ(tee.design_prompt, "tee art");
  EXPECT_EQ(tee.unit_cost, "$8");
  EXPECT_EQ(tee.design_v, 2);
  EXPECT_EQ(b->products[2].name, "Sock");

  // A new picture is no longer the design the marker describes; no picture keeps the old one.
  site.sections[1].items = {product("tee", "$22", "images/tee-new.png"), product("Tee", "$22")};
  syncBrand(dir, site);
  b = readBrand(dir);
  ASSERT_EQ(b->products.size(), 2u);
  EXPECT_EQ(b->products[0].design_v, 0);
  EXPECT_EQ(b->products[0].design_prompt, "tee art");
  EXPECT_EQ(b->products[1].image, "images/tee.png");  // the stored product's picture
  EXPECT_EQ(b->products[1].design_v, 2);

  // No products section: the list stays as read.
  site.sections.erase(site.sections.begin() + 1);
  site.theme = "pop";
  syncBrand(dir, site);
  b = readBrand(dir);
  EXPECT_EQ(b->theme, "pop");
  EXPECT_EQ(b->products.size(), 2u);
}

TEST_F(SyncBrand, ThroughEdits) {
  const std::string dir = makeSite("night-runner");
  // The site's products carry the brand's pictures, as the launch leaves them.
  SiteSpec site = siteFor("night-runner");
  // The paths are absolute here, while the brand record holds relative ones. The renderer stores
  // them relative, and runEditSite syncs the brand from the stored record. With the absolute
  // paths, no picture would equal its stored one and the design markers checked below would be
  // lost.
  site.sections[1].items = {product("Tee", "$20", dir + "/images/tee.png"),
                            product("Hoodie", "$45", dir + "/images/hoodie.png")};
  fs::create_directories(dir + "/images");
  for (const char* f : {"tee.png", "hoodie.png", "tee-new.png"}) {
    // Just the PNG signature, so the files exist and begin like pictures without holding one.
    std::ofstream(dir + "/images/" + f) << "\x89PNG\r\n\x1a\n";
  }
  ASSERT_TRUE(renderSite(currentYear(), site));
  ::setenv("TAVRIN_SD_URL", "http://127.0.0.1:1", 1);
  // Replaces the drawing: it returns the reply text of a finished image whose path is on the 📎
  // line, and that file was created above.
  tools_.generate = [&](const Context&, const Args&) {
    return ToolOutcome{.text = "Created 1 image(s):\n📎 " + dir + "/images/tee-new.png", .ok = true};
  };

  // Three plans, each chosen by its instruction. The last one names the item "tee" although its
  // title is "TEE" by then, so the item has to be found without regard to case.
  script({planReply("rename", {{{"op", "edit_item"},
                                {"item", "Hoodie"},
                                {"field", "title"},
                                {"value", "Zip Hoodie"}}}),
          planReply("case",
                    {{{"op", "edit_item"}, {"item", "Tee"}, {"field", "title"}, {"value", "TEE"}}}),
          planReply("redraw", {{{"op", "new_image"},
                                {"field", "item"},
                                {"item", "tee"},
                                {"image_prompt", "a new tee"}}})});
  ASSERT_TRUE(edit({{"instruction", "rename"}}).ok);
  ASSERT_TRUE(edit({{"instruction", "case"}}).ok);
  auto b = readBrand(dir);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->products.size(), 2u);
  EXPECT_EQ(b->products[0].name, "TEE");
  EXPECT_EQ(b->products[0].design_prompt, "tee art");
  // A change of case alone keeps both the match and the picture, so the marker survives two edits.
  EXPECT_EQ(b->products[0].design_v, 2);
  EXPECT_EQ(b->products[1].name, "Zip Hoodie");
  // The renamed hoodie no longer matches its stored product, so the cost is gone as well.
  EXPECT_EQ(b->products[1].unit_cost, "");
  EXPECT_EQ(b->products[1].design_v, 0);

  ToolOutcome out = edit({{"instruction", "redraw"}});
  EXPECT_TRUE(out.text.starts_with("Updated the site: new item image.")) << out.text;
  b = readBrand(dir);
  // The new picture's path is absolute in the drawing reply and relative in the brand record.
  EXPECT_EQ(b->products[0].image, "images/tee-new.png");
  // The marker described the old picture and goes with it, while the cost checked next depends
  // only on the name and stays.
  EXPECT_EQ(b->products[0].design_v, 0);
  EXPECT_EQ(b->products[0].unit_cost, "$8");
  EXPECT_EQ(b->audience, "night runners");
}

// Through the chat: the model calls edit_site, the picture comes from the fake image server.
class EditSiteChat : public DrawTest {
 protected:
  void SetUp() override {
    DrawTest::SetUp();
    resetTurnStateForTest();
    // Puts edit_site into the tool table with its default image tools, so this drawing takes the
    // real path and not a replaced function as in the tests above.
    assembleTools(ToolRows{.siteEdit = siteEditTools()});
    ASSERT_TRUE(model_.start());
    ::setenv("TAVRIN_ENGINE_URL", model_.baseURL().c_str(), 1);
  }
  void TearDown() override {
    // Rebuilds the tool table without the test's rows, so that later tests in the same process do
    // not inherit them.
    assembleTools();
    DrawTest::TearDown();
  }
  FakeEngine model_;
  RouteServer server_{[](RouteGroup& g) { turnRoutes(g); }};
};

TEST_F(EditSiteChat, HeroPictureOfALighthouse) {
  outside({.stepTime = std::chrono::milliseconds(0)});
  useTier("flash");
  auto rendered = renderSite(currentYear(), siteFor("night-runner"));
  ASSERT_TRUE(rendered);
  const std::string dir = projectsRoot() + "/night-runner";
  const std::string instruction = "add a hero picture of a lighthouse";
  // The arguments are a JSON object serialised into a string, the form in which a model sends a
  // tool call.
  Json call = {
      {"index", 0},
      {"id", "call_1"},
      {"name", "edit_site"},
      {"arguments", toJSON(Json{{"project", "night-runner"}, {"instruction", instruction}})}};
  Json plan = {{"ops", Json::array({Json{{"op", "new_image"},
                                         {"field", "hero"},
                                         {"image_prompt", "a lighthouse at dusk"}}})},
               {"summary", "hero picture"}};
  // The three replies are told apart by their matches. The planner request carries the labelled
  // instruction, the chat turn first comes without a tool result and gets the tool call, and then
  // comes with one and gets the closing answer.
  auto parsed = parseEngineScript(
      Json{{"replies",
            Json::array({Json{{"match", {{"body_contains", "Owner's request: " + instruction}}},
                              {"frames", Json::array({Json{{"content", toJSON(plan)}}})}},
                         Json{{"match", {{"tool_result", false}}},
                              {"frames", Json::array({Json{{"tool_calls", Json::array({call})}},
                                                      Json{{"finish", "tool_calls"}}})}},
                         Json{{"match", {{"tool_result", true}}},
                              {"frames", Json::array({Json{{"content", "Done."}},
                                                      Json{{"finish", "stop"}}})}}})}});
  ASSERT_TRUE(parsed) << parsed.error().message();
  model_.setScript(*parsed);

  const std::string chatID = postChatTurn(server_.port(), instruction);
  auto chat = loadChat(chatID);
  ASSERT_TRUE(chat);
  std::string tool;
  // Keeps the last tool message of the chat, which is the reply of edit_site as the model saw it.
  for (const Message& m : chat->messages) {
    if (m.role == "tool") tool = m.content;
  }
  EXPECT_TRUE(tool.starts_with("Updated the site: new hero image.\n📎 " + dir + "/index.html"))
      << tool;
  auto spec = parseSiteSpec(fileText(dir + "/site.json"));
  ASSERT_TRUE(spec);
  const std::string image = spec->hero.image;
  // The file name is made up while drawing, so only the folder and the ending are checked here,
  // and then that the file exists and the page refers to it by the same relative path.
  EXPECT_TRUE(image.starts_with("images/") && image.ends_with(".png")) << image;
  EXPECT_TRUE(fs::is_regular_file(dir + "/" + image));
  EXPECT_NE(fileText(dir + "/index.html").find(image), std::string::npos);
}

}  // namespace
}  // namespace tavrin
