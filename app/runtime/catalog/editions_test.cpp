/*
 * Checks the edition table against the real embedded texts and the adapter functions against files
 * in a temporary home. The first tests fix row order, the JSON form and how each prompt is put
 * together from introduction, business and speed texts. The lookup test sets the forgiving
 * normalizeEdition beside the exact findEdition. The adapter tests write files, set names in the
 * settings, take the loaded list from allAdapters and read back the scales that loraFor gives each
 * entry.
 */
#include "runtime/catalog/editions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/settings.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Must equal the speed text in assets/editions/ character for character, without its final
// newline; the tests compare whole prompts and prompt endings with it.
const char* kSpeedBlock =
    "## Speed mode\nAnswer immediately and briefly: lead with the answer, 1-5 sentences or a tight "
    "list, code only when asked. No preamble, no recap. Use tools only when the task truly needs "
    "them.";

// Splits at each newline and keeps empty pieces: "a\nb" gives two lines, "a\n" gives "a" and an
// empty one. An empty text gives one empty line, so the result is never empty.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(s.substr(start, nl - start));
  }
  out.push_back(s.substr(start));
  return out;
}

TEST(Editions, TableRowsInDisplayOrder) {
  struct Row {
    const char* id;
    const char* mode;
    const char* adapters;
    bool fast;
    int gen;
    bool legacy;
  } want[] = {
      {"tavrin", "auto", "", false, 2, false},
      {"business", "auto", "business", false, 2, false},
      {"speed", "fast", "", true, 2, false},
      {"business-speed", "fast", "business", true, 2, false},
      {"tavrin-1.1", "think", "", false, 1, true},
      {"business-1.1", "think", "business", false, 1, true},
      {"speed-1.1", "fast", "", true, 1, true},
      {"business-speed-1.1", "fast", "business", true, 1, true},
  };
  const auto& t = editionTable();
  // Has to stop the test on a mismatch, because the loop indexes `want` by table position and a
  // longer table would read past its end.
  ASSERT_EQ(t.size(), 8u);
  for (size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(t[i].id, want[i].id);
    EXPECT_EQ(t[i].mode, want[i].mode);
    EXPECT_EQ(t[i].adapters, want[i].adapters);
    EXPECT_EQ(t[i].fast, want[i].fast);
    EXPECT_EQ(t[i].gen, want[i].gen);
    EXPECT_EQ(t[i].legacy, want[i].legacy);
    // Exactly the first row is the flagship, which is also the row both lookups fall back to.
    EXPECT_EQ(t[i].flagship, i == 0);
    EXPECT_FALSE(t[i].name.empty());
    EXPECT_FALSE(t[i].tagline.empty());
    for (auto* text : {&t[i].prompt, &t[i].leanPrompt}) {
      // A "%s" left in a prompt would mean that a business text was joined in without going
      // through fillName.
      EXPECT_EQ(text->find("%s"), std::string::npos);
    }
  }
  EXPECT_EQ(t[3].name, "Tavrin 2.5 Business Speed");
  EXPECT_EQ(t[1].tagline,
            "Your AI CEO: launches and runs any business 24/7 on Zivudirad — you're the owner.");
}

TEST(Editions, JSONLeavesOutEmptyBadgeAndFalseFlagship) {
  EXPECT_EQ(
      toJSON(Json(editionTable()[0])),
      "{\"id\":\"tavrin\",\"name\":\"Tavrin 2.5\",\"tagline\":\"Our best model: thinks when it "
      "matters, plans, builds and checks its own work.\",\"mode\":\"auto\",\"fast\":false,"
      "\"gen\":2,\"legacy\":false,\"badge\":\"Best\",\"flagship\":true}");
  // Row 6 has neither badge nor flagship, so its text ends after "legacy". Both texts also fix the
  // key order.
  EXPECT_EQ(
      toJSON(Json(editionTable()[6])),
      "{\"id\":\"speed-1.1\",\"name\":\"Tavrin 1.1 Speed\",\"tagline\":\"Previous generation, "
      "instant replies.\",\"mode\":\"fast\",\"fast\":true,\"gen\":1,\"legacy\":true}");
}

TEST(Editions, IntroductionsAndBlocks) {
  const auto& tavrin = findEdition("tavrin");
  auto full = lines(tavrin.prompt);
  // Stops here on a mismatch, since full[10] and begin() + 8 below need that many lines.
  ASSERT_EQ(full.size(), 11u);  // heading, lead-in, nine rules
  EXPECT_EQ(full[0], "## You are Tavrin 2.5 — the newest Tavrin");
  EXPECT_EQ(full[1], "Work like a world-class expert who is also a great friend to build with:");
  EXPECT_NE(tavrin.prompt.find("Big builds (4+ steps): call update_plan first with the steps, and "
                               "keep it updated as each one finishes."),
            std::string::npos);
  EXPECT_NE(full[10].find("Write code that runs the first time: complete files, correct imports, "
                          "no placeholders."),
            std::string::npos);
  auto shortIntro = lines(tavrin.leanPrompt);
  ASSERT_EQ(shortIntro.size(), 8u);
  // The short introduction repeats the first eight lines of the full one: heading, lead-in and six
  // of the nine rules. Editing one of these lines in one text means editing it in the other as
  // well.
  EXPECT_EQ(shortIntro, std::vector<std::string>(full.begin(), full.begin() + 8));
  EXPECT_NE(shortIntro.back().find("Remember durable preferences with remember."),
            std::string::npos);

  EXPECT_EQ(findEdition("speed").prompt, tavrin.leanPrompt + "\n\n" + kSpeedBlock);
  // Both prompts of this edition are the same, so asking for the lean or the full text makes no
  // difference.
  EXPECT_EQ(findEdition("speed").leanPrompt, findEdition("speed").prompt);
  // The legacy speed edition uses the speed block alone, in both prompts.
  EXPECT_EQ(editionPrompt(findEdition("speed-1.1"), false), kSpeedBlock);
  // This row sets no lean text, so the result comes from the fallback in editionPrompt.
  EXPECT_EQ(editionPrompt(findEdition("speed-1.1"), true), kSpeedBlock);
  // An edition without any text is valid and yields an empty string, not the text of the default
  // row.
  EXPECT_EQ(editionPrompt(findEdition("tavrin-1.1"), false), "");
  EXPECT_EQ(editionPrompt(findEdition("tavrin-1.1"), true), "");
}

// The 2.5 business edition puts the introduction before its business text, whereas the other three
// rows start with the business text itself, so their expected beginnings differ.
TEST(Editions, BusinessTextsCarryTheGenerationName) {
  struct Case {
    const char* id;
    const char* fullStart;  // how the full text begins
    const char* fullHas;
    const char* leanStart;
    bool speed;
  } cases[] = {
      {"business", "## You are Tavrin 2.5 — the newest Tavrin",
       "\n\n## You are Tavrin 2.5 Business\n", "## You are Tavrin 2.5 — the newest Tavrin", false},
      {"business-speed", "## You are Tavrin 2.5 Business\n", "",
       "## Tavrin 2.5 Business — you are the CEO, the user is the owner\n", true},
      {"business-1.1", "## You are Tavrin 1.1 Business\n", "",
       "## Tavrin 1.1 Business — you are the CEO, the user is the owner\n", false},
      {"business-speed-1.1", "## You are Tavrin 1.1 Business\n", "",
       "## Tavrin 1.1 Business — you are the CEO, the user is the owner\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto& e = findEdition(c.id);
    EXPECT_TRUE(e.prompt.starts_with(c.fullStart));
    EXPECT_NE(e.prompt.find(c.fullHas), std::string::npos);
    EXPECT_TRUE(e.leanPrompt.starts_with(c.leanStart));
    EXPECT_NE(e.prompt.find("You are the user's AI business operator and co-founder, running "
                            "locally on their PC."),
              std::string::npos);
    EXPECT_NE(e.leanPrompt.find("Original designs only — no brands, characters or celebrities."),
              std::string::npos);
    // Comparing with c.speed tests both directions: speed editions must end with the block, and
    // the others must not.
    EXPECT_EQ(e.prompt.ends_with(std::string("\n\n") + kSpeedBlock), c.speed);
    EXPECT_EQ(e.leanPrompt.ends_with(std::string("\n\n") + kSpeedBlock), c.speed);
    // The texts carry the name of the generation, such as "Tavrin 2.5 Business", even in the rows
    // whose display name adds "Speed".
    EXPECT_EQ(e.prompt.find("Business Speed"), std::string::npos);
  }
  // The flagship's business edition has the full introduction and the CEO text in the lean prompt.
  EXPECT_NE(
      findEdition("business")
          .leanPrompt.find("\n\n## Tavrin 2.5 Business — you are the CEO, the user is the owner\n"),
      std::string::npos);
}

// " Business " shows the difference: normalizeEdition trims and lower-cases it to "business",
// while findEdition finds no exact match and returns the first row. Ids from outside therefore
// need normalizing before they are looked up.
TEST(Editions, NormalizeAndFind) {
  struct Case {
    const char* in;
    const char* normalized;
    const char* found;  // exact lookup
  } cases[] = {
      {" Business ", "business", "tavrin"},
      {"business", "business", "business"},
      {"SPEED-1.1", "speed-1.1", "tavrin"},
      {"\tbusiness-speed\n", "business-speed", "tavrin"},
      {"", "tavrin", "tavrin"},
      {"   ", "tavrin", "tavrin"},
      {"gpt-5", "tavrin", "tavrin"},
      {"speed-1.1", "speed-1.1", "speed-1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeEdition(c.in), c.normalized);
    EXPECT_EQ(findEdition(c.in).id, c.found);
  }
}

class EditionAdapters : public HomeTest {
 protected:
  void SetUp() override {
    // An override replaces the base version, so HomeTest's own setup runs just because it is
    // called here, ahead of initSettings.
    HomeTest::SetUp();
    initSettings();
  }
  // nullopt stands for a setting that was never made, which differs from a list without names.
  void setUserAdapters(std::optional<std::vector<std::string>> names) {
    updateSettings([&](Settings& s) { s.adapters = names; });
  }
  // Gives the full path in the form editionAdapters returns; the expectations compare these
  // strings exactly.
  std::string adapter(const std::string& rel) { return home("adapters/" + rel); }
  // Reduces a "lora" list to its scales and checks on the way that each id equals its position.
  // Without a list the result is empty, because `list` is tested before its size is read.
  static std::vector<double> scales(const std::optional<Json>& list) {
    std::vector<double> out;
    for (size_t i = 0; list && i < list->size(); ++i) {
      EXPECT_EQ((*list)[i]["id"], i);
      out.push_back((*list)[i]["scale"].get<double>());
    }
    return out;
  }
};

TEST_F(EditionAdapters, UserAdapterAndEditionFolder) {
  writeText(adapter("mine.gguf"), "u");
  // b2 is written before b1 so that the expected order can come from sorting by name and not from
  // the order of creation.
  writeText(adapter("business/b2.gguf"), "2");
  writeText(adapter("business/b1.gguf"), "1");
  setUserAdapters(std::vector<std::string>{"mine.gguf"});

  auto all = allAdapters();
  ASSERT_EQ(all, (std::vector<std::string>{adapter("mine.gguf"), adapter("business/b1.gguf"),
                                           adapter("business/b2.gguf")}));
  // Ids follow the loaded list: 0 is mine.gguf, 1 is b1 and 2 is b2. The business edition switches
  // the user's file off and its own two on, and editions without a folder do the reverse.
  EXPECT_EQ(scales(loraFor(findEdition("business"), all)), (std::vector<double>{0.0, 1.0, 1.0}));
  EXPECT_EQ(scales(loraFor(findEdition("tavrin"), all)), (std::vector<double>{1.0, 0.0, 0.0}));
  EXPECT_EQ(scales(loraFor(findEdition("speed-1.1"), all)), (std::vector<double>{1.0, 0.0, 0.0}));
  // A chat whose stored edition names no row is served as the first row.
  EXPECT_EQ(scales(loraFor(findEdition("retired-edition"), all)),
            (std::vector<double>{1.0, 0.0, 0.0}));
  EXPECT_EQ(toJSON(*loraFor(findEdition("business"), all)),
            "[{\"id\":0,\"scale\":0.0},{\"id\":1,\"scale\":1.0},{\"id\":2,\"scale\":1.0}]");

  // A file dropped in after the start gets no id: only the loaded list counts.
  writeText(adapter("business/b0.gguf"), "0");
  // b0 sorts ahead of b1, so a list computed anew would move b1 from id 1 to 2 and no longer match
  // what the server loaded. Using the old `all` keeps the ids, while allAdapters already sees four
  // files.
  EXPECT_EQ(scales(loraFor(findEdition("business"), all)), (std::vector<double>{0.0, 1.0, 1.0}));
  EXPECT_EQ(allAdapters().size(), 4u);
}

// The edition has a file on disk, but the server was started without adapters, so there is no id
// to refer to.
TEST_F(EditionAdapters, NoLoadedAdaptersMeansNoList) {
  writeText(adapter("business/b1.gguf"), "1");
  EXPECT_FALSE(loraFor(findEdition("business"), {}).has_value());
}

TEST_F(EditionAdapters, SkipsWhatIsNotAnAdapterFile) {
  writeText(adapter("kept.gguf"), "k");
  // A directory with a matching name must be skipped in both lookups: here through the settings,
  // and further down inside the business folder.
  fs::create_directories(adapter("folder.gguf"));
  writeText(home("secret.gguf"), "outside adapters/");
  writeText(adapter("business/real.gguf"), "r");
  writeText(adapter("business/.hidden.gguf"), "h");
  writeText(adapter("business/notes.txt"), "n");
  fs::create_directories(adapter("business/sub.gguf"));
  // "../secret.gguf" shrinks to secret.gguf, which does not exist under adapters/, so the file in
  // the home directory is not picked up. ".." and the empty name are dropped before any file is
  // looked for.
  setUserAdapters(std::vector<std::string>{"deleted.gguf", "folder.gguf", "../secret.gguf", "..",
                                           "", "kept.gguf", "/elsewhere/kept.gguf"});

  // "/elsewhere/kept.gguf" counts by its base name, so it is the same file again.
  EXPECT_EQ(editionAdapters(findEdition("tavrin")),
            (std::vector<std::string>{adapter("kept.gguf"), adapter("kept.gguf")}));
  EXPECT_EQ(editionAdapters(findEdition("business")),
            (std::vector<std::string>{adapter("business/real.gguf")}));
  // editionAdapters keeps the repeated kept.gguf, but allAdapters lists it once, so each file gets
  // a single id.
  EXPECT_EQ(allAdapters(),
            (std::vector<std::string>{adapter("kept.gguf"), adapter("business/real.gguf")}));
}

TEST_F(EditionAdapters, NothingSetOrNoFolder) {
  setUserAdapters(std::nullopt);
  EXPECT_TRUE(editionAdapters(findEdition("tavrin")).empty());
  // The business folder does not exist in this home; that gives an empty list and no exception.
  EXPECT_TRUE(editionAdapters(findEdition("business")).empty());
  EXPECT_TRUE(allAdapters().empty());
}

}  // namespace
}  // namespace tavrin
