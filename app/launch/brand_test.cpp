/*
 * Checks the brand record on real files in a temporary workspace: its exact bytes, its load
 * errors, what a save does to a damaged or unreadable file, and edits from several threads. Tests
 * that touch the disk use the BrandRecord fixture and build their project folder first; the
 * parser, path and text form tests need no files. A few cases cover neighbouring helpers,
 * firstLine and the notebook's notes, with time zone and clock pinned where a time is printed.
 */
#include "launch/brand.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/first_line.h"
#include "missions/books/notebook.h"
#include "platform/fs.h"
#include "store/stored_file.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/strange_files.h"
#include "tests/support/temp_home.h"
#include "tests/support/workspace_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class BrandRecord : public WorkspaceTest {};

TEST_F(BrandRecord, ProjectPathCleansAndFinds) {
  fs::create_directories(at("Projects/My Shop"));
  struct Case {
    const char* name;
    const char* want;  // folder below Projects, or the error text
    bool ok;
  };
  // In the first row the exclamation marks are dropped and the outer blanks trimmed, while the
  // inner blank stays. "!!!" filters down to nothing and so gets the same error as an empty name.
  const Case cases[] = {
      {"  My Shop!! ", "My Shop", true},
      {"!!!", "project is required", false},
      {"", "project is required", false},
      {"..", "project \"..\" not found in Projects", false},
      {"Nope", "project \"Nope\" not found in Projects", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = projectPath(c.name);
    ASSERT_EQ(p.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*p, at(std::string("Projects/") + c.want));
    } else {
      EXPECT_EQ(p.error().message(), c.want);
    }
  }
}

// Only the line feed ends a line, so the carriage return of a Windows line break stays in the
// result.
TEST(FirstLine, KeepsCarriageReturn) {
  EXPECT_EQ(firstLine("a\r\nb"), "a\r");
  EXPECT_EQ(firstLine(""), "");
  EXPECT_EQ(firstLine("abc"), "abc");
}

TEST(NumberPattern, ReadsTheFirstNumber) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // "Free" and the empty text have no digit and must give no value, which is different from a
  // price of 0. "12,000+" and "$49/mo" show that text after the number is ignored.
  const Case cases[] = {
      {"$32", 32},        {"$49/mo", 49},     {"$1,299", 1299}, {"Free", std::nullopt},
      {"12,000+", 12000}, {"$0.50", 0.5},     {"1,2345", 1},    {"$150 per session", 150},
      {"", std::nullopt}, {"1234,567", 1234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(numberPattern(c.text), c.want);
  }
}

TEST(BrandFileForm, ByteExactWithoutProducts) {
  // The unset business_type must be missing from the text, whereas the empty product list must
  // appear as null. The last check shows that this null reads back as an empty list.
  BrandFile b{.brand_name = "Night Runner",
              .tagline = "Run at night",
              .audience = "runners",
              .idea = "running tees",
              .theme = "street"};
  EXPECT_EQ(brandText(b),
            "{\n  \"brand_name\": \"Night Runner\",\n  \"tagline\": \"Run at night\",\n"
            "  \"audience\": \"runners\",\n  \"idea\": \"running tees\",\n"
            "  \"theme\": \"street\",\n  \"products\": null\n}");
  auto j = parseJSON(brandText(b));
  ASSERT_TRUE(j);
  EXPECT_TRUE(decodeBrand(*j).products.empty());
}

TEST(BrandFileForm, ByteExactWithBareProduct) {
  // The first product leaves the three optional members unset and the second sets them all, so one
  // text pins both forms: a design_v of 0 vanishes and 2 is written as a number.
  BrandFile b{
      .brand_name = "N",
      .business_type = "merch",
      .tagline = "t",
      .audience = "a",
      .idea = "i",
      .theme = "neon",
      .products = {{.name = "Tee", .description = "d", .price = "$32", .design_prompt = "p"},
                   {.name = "Hoodie",
                    .description = "d2",
                    .price = "$60",
                    .design_prompt = "p2",
                    .unit_cost = "$30",
                    .image = "images/hoodie.png",
                    .design_v = 2}}};
  EXPECT_EQ(brandText(b),
            "{\n  \"brand_name\": \"N\",\n  \"business_type\": \"merch\",\n  \"tagline\": \"t\",\n"
            "  \"audience\": \"a\",\n  \"idea\": \"i\",\n  \"theme\": \"neon\",\n"
            "  \"products\": [\n    {\n      \"name\": \"Tee\",\n      \"description\": \"d\",\n"
            "      \"price\": \"$32\",\n      \"design_prompt\": \"p\"\n    },\n    {\n"
            "      \"name\": \"Hoodie\",\n      \"description\": \"d2\",\n"
            "      \"price\": \"$60\",\n      \"design_prompt\": \"p2\",\n"
            "      \"unit_cost\": \"$30\",\n      \"image\": \"images/hoodie.png\",\n"
            "      \"design_v\": 2\n    }\n  ]\n}");
  auto j = parseJSON(brandText(b));
  ASSERT_TRUE(j);
  BrandFile back = decodeBrand(*j);
  ASSERT_EQ(back.products.size(), 2u);
  EXPECT_EQ(back.products[1].design_v, 2);
  EXPECT_EQ(back.products[1].image, "images/hoodie.png");
}

TEST(Notebook, NoteTimeUsesFixedMonths) {
  // The note time is printed in the local zone, so the zone is fixed to make the expected text
  // hold on any machine.
  ScopedTZ tz("UTC");
  // 2026-12-03 07:05 UTC.
  EXPECT_EQ("- " + noteTime(1796281500) + " — ", "- Dec 3 07:05 — ");
}

TEST_F(BrandRecord, NotesAreWrittenUnchanged) {
  ScopedTZ tz("UTC");
  TestClock clock(1796281500);  // 2026-12-03 07:05 UTC
  // Both notes below are stamped from this fixed clock, which is why the expected text shows the
  // same time twice.
  ScopedTestClock use(clock);
  const std::string dir = at("Projects/n");
  fs::create_directories(dir);
  // The inner line break goes into the file without indent or escape, and the byte 0xff in the
  // next note, which is not valid UTF-8, is not replaced.
  appendNote(dir, "first\nsecond");
  appendNote(dir, std::string("bad \xff byte"));
  EXPECT_EQ(readText(dir + "/NOTEBOOK.md"),
            "- Dec 3 07:05 — first\nsecond\n- Dec 3 07:05 — bad \xff byte\n");
  appendNote(at("Projects/missing/deeper"), "lost");  // no folder: nothing, no trace
  EXPECT_FALSE(fs::exists(at("Projects/missing")));
}

// Takes one folder through two stages: no record at all, then a record without a site. In the
// second stage the brand must be filled in although an error is set.
TEST_F(BrandRecord, LoadBrandErrors) {
  const std::string dir = at("Projects/b");
  fs::create_directories(dir);
  BrandLoad none = loadBrand(dir);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->message(),
            "this project has no brand.json (launch it with launch_business first)");
  ASSERT_TRUE(saveBrand(dir, BrandFile{.brand_name = "B"}));
  BrandLoad noSite = loadBrand(dir);
  ASSERT_TRUE(noSite.error);
  EXPECT_EQ(noSite.error->message(), "site.json missing");
  EXPECT_EQ(noSite.brand.brand_name, "B");
}

// A site.json that is there but cannot be read is refused with its read error, not as missing.
TEST_F(BrandRecord, LoadBrandRefusesAnUnreadableSiteWithItsReadError) {
  const std::string dir = at("Projects/b");
  fs::create_directories(dir);
  ASSERT_TRUE(saveBrand(dir, BrandFile{.brand_name = "B"}));
  const std::string path = dir + "/site.json";
  const std::string record = R"({"name":"B","theme":"ocean"})";
  const std::string outside = home_.outside("site.json");
  // Each kind is planted at the same site.json path beside a good brand.json, so the site is the
  // only possible cause of the error.
  for (StrangeFile kind : allStrangeFiles()) {
    SCOPED_TRACE(strangeName(kind));
    ASSERT_TRUE(plantStrangeFile(kind, path, outside, record, kSmallFileLimit));
    BrandLoad load = loadBrand(dir);
    ASSERT_TRUE(load.error);
    EXPECT_EQ(load.error->message(),
              "reading " + path + ": " + strangeReadError(kind, kSmallFileLimit));
    // The brand was read, so this refusal must not pass for that of a project never launched.
    EXPECT_FALSE(load.noBrand);
    EXPECT_TRUE(strangeFileUntouched(kind, path, outside, record, kSmallFileLimit));
  }
}

TEST_F(BrandRecord, BrokenFileKeptUnreadableNeverOverwritten) {
  const std::string dir = at("Projects/b");
  fs::create_directories(dir);
  writeText(dir + "/brand.json", "{not json");
  // The text on disk does not parse, so this save must first set it aside and then write the new
  // record.
  ASSERT_TRUE(saveBrand(dir, BrandFile{.brand_name = "New"}));
  bool kept = false;
  // The copy's name ends in the time of the save, so the folder is searched by prefix.
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("brand.json.broken-")) {
      kept = true;
      EXPECT_EQ(readText(e.path().string()), "{not json");
    }
  }
  EXPECT_TRUE(kept);
  // A brand.json that exists but cannot be read (mode 000 for an account that honours it; a
  // folder in its place for any account) is never written over.
  fs::permissions(dir + "/brand.json", fs::perms::none);
  // An account that ignores file modes, such as root, can still open the file. There would be no
  // read error to test, so the checks are skipped.
  if (!std::ifstream(dir + "/brand.json").good()) {
    EXPECT_FALSE(readBrand(dir));
    EXPECT_FALSE(saveBrand(dir, BrandFile{.brand_name = "Other"}));
  }
  // Access is restored first, because the next line reads the file to prove that it still holds
  // the "New" record.
  fs::permissions(dir + "/brand.json", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(readText(dir + "/brand.json").find("\"New\""), std::string::npos);
  const std::string odd = at("Projects/odd");
  fs::create_directories(odd + "/brand.json");
  auto r = readBrand(odd);
  ASSERT_FALSE(r);
  // If this were the no-brand error, a save would take the folder for an absent file and go on to
  // write.
  EXPECT_NE(r.error().message(),
            "this project has no brand.json (launch it with launch_business first)");
  EXPECT_FALSE(saveBrand(odd, BrandFile{.brand_name = "Other"}));
  EXPECT_TRUE(fs::is_directory(odd + "/brand.json"));
}

TEST_F(BrandRecord, EditBrandKeepsEveryWritersChange) {
  const std::string dir = at("Projects/b");
  fs::create_directories(dir);
  ASSERT_TRUE(saveBrand(dir, BrandFile{.brand_name = "B"}));
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop variable moves on while the threads run.
    // What is captured by reference lives until the joins below.
    writers.emplace_back([&, i] {
      auto r = editBrand(dir, [i](BrandFile& b) {
        b.products.push_back({.name = "P" + std::to_string(i)});
        return true;
      });
      EXPECT_TRUE(r);
    });
  }
  for (auto& t : writers) t.join();
  auto b = readBrand(dir);
  ASSERT_TRUE(b);
  // Eight writers add one product each. If the lock did not cover both load and save, two could
  // start from the same list, the later write would drop the other's product, and the count would
  // be below 8.
  EXPECT_EQ(b->products.size(), 8u);
  EXPECT_FALSE(editBrand(at("Projects/none"), [](BrandFile&) { return true; }));
}

TEST_F(BrandRecord, EditAsJSONKeepsTheForm) {
  const std::string dir = at("Projects/j");
  fs::create_directories(dir);
  ASSERT_TRUE(saveBrand(
      dir, BrandFile{.brand_name = "J",
                     .products = {{.name = "Tee", .image = "images/tee-mockup-black.png"}}}));
  ASSERT_TRUE(editBrandJSON(dir, [](Json& j) {
    j["products"][0]["image"] = "images/tee.png";
    return true;
  }));
  auto b = readBrand(dir);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->products[0].image, "images/tee.png");
  // Comparing with brandText shows that an edit made through JSON leaves the same bytes as a
  // direct save.
  EXPECT_EQ(readText(dir + "/brand.json"), brandText(*b));
  EXPECT_FALSE(editBrandJSON(at("Projects/none"), [](Json&) { return true; }));
}

// "/w/P/xy" begins with the text "/w/P/x" but is another folder, so a plain prefix test would fail
// the third case.
TEST(RelativeImagePath, InsideAndOutside) {
  EXPECT_EQ(relativeImagePath("/w/P/x", "/w/P/x/images/a.png"), "images/a.png");
  EXPECT_EQ(relativeImagePath("/w/P/x", "/elsewhere/a.png"), "/elsewhere/a.png");
  EXPECT_EQ(relativeImagePath("/w/P/x", "/w/P/xy/a.png"), "/w/P/xy/a.png");
}

}  // namespace
}  // namespace tavrin
