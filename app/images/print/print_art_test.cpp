/*
 * Pins the exact behaviour of the print-art functions and of the repair that points old mockup
 * pictures back to their drawings. The first tests are pure: they pass in text or small rasters
 * built by the helpers and compare results, often down to the full prompt wording. The
 * FixOldMockups tests work on a project folder on disk, run fixOldMockups, then read brand.json
 * back. A render hook installed by the fixture counts calls and keeps the last site it was given,
 * so the tests can also see whether a render took place.
 */
#include "images/print/print_art.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "images/engine/housekeeping.h"
#include "images/pixels/colors.h"
#include "images/print/image_hooks.h"
#include "images/print/mockup_repair.h"
#include "store/workspace.h"
#include "tests/support/engine_fixtures.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

TEST(PrintArt, GarmentBriefs) {
  struct Case {
    const char* prompt;
    const char* kind;
    const char* fabric;
  };
  // The "navy-blue" case gives "blue" because "navy" is followed by a hyphen, not a blank. In the
  // last case the first garment has no colour, so the search moves on to the second.
  for (const Case& c : {
           Case{"a vintage black hoodie with a wolf", "hoodie", "black"},
           Case{"heather grey tee, minimal", "tee", "heather gray"},
           Case{"a poster of a mountain", "card", ""},
           Case{"black cat with very big tee", "tee", ""},  // five words before the noun
           Case{"navy-blue tee", "tee", "blue"},
           Case{"a plain tee or a red hoodie", "hoodie", "red"},
       }) {
    GarmentBrief b = briefGarment(c.prompt, "");
    EXPECT_EQ(b.kind, c.kind) << c.prompt;
    EXPECT_EQ(b.fabric, c.fabric) << c.prompt;
  }
}

// This and kArtBody repeat the fixed wording in artworkPrompt character for character; a change
// there must be made here too.
constexpr const char* kArtLead = "Flat vector graphic artwork, a standalone design: ";
constexpr const char* kArtBody =
    ". Only the artwork itself — one centered composition that fills most of the frame, flat "
    "vector illustration style, crisp clean edges, bold shapes, limited color palette, high "
    "contrast.";

TEST(PrintArt, ArtworkPrompts) {
  // "on the front" and "a vintage black tee with" are cut out, which leaves the blank before the
  // comma. "no text" survives because only a sentence that starts with a negative is dropped.
  // "neon" counts as light ink, hence the black backdrop.
  ArtPrompt skull =
      artworkPrompt("a vintage black tee with a neon skull on the front, no text", "", "tee", "");
  EXPECT_EQ(skull.prompt, std::string(kArtLead) + "a neon skull , no text" + kArtBody +
                              " Plain solid pure black background.");
  EXPECT_EQ(skull.background, "black");

  // Both sentences go, one as a negative and one as fabric talk, so the subject falls back to the
  // name, "Wolf Tee" without its garment word.
  EXPECT_EQ(artworkPrompt("No text. Soft cotton, relaxed fit.", "Wolf Tee", "tee", "").prompt,
            std::string(kArtLead) + "a bold emblem for Wolf" + kArtBody +
                " Plain solid pure white background.");
  // With no name either, the fallback phrase ends in a blank and the fixed wording follows
  // directly.
  EXPECT_TRUE(artworkPrompt("No text. Soft cotton, relaxed fit.", "", "tee", "")
                  .prompt.starts_with(std::string(kArtLead) + "a bold emblem for " + kArtBody));
  EXPECT_TRUE(artworkPrompt("Soft cotton print of a big wave. A surf club crest", "", "tee", "")
                  .prompt.find("Soft cotton print of a big wave. A surf club crest") !=
              std::string::npos)
      << "a fabric sentence about the print stays";
  // The full stop at the end has no blank after it, so it is not a sentence break; it stays and
  // meets the one that opens the fixed wording.
  EXPECT_NE(artworkPrompt("a red rose.", "", "tee", "").prompt.find("a red rose.. Only"),
            std::string::npos);
  // An apostrophe counts as an opening mark: the quote runs from the one in "that's" to the mark
  // before "one", and "s the " is then trimmed.
  EXPECT_NE(artworkPrompt("a skull, that's the 'one'", "", "tee", "")
                .prompt.find(" The lettering spells \"s the\" exactly."),
            std::string::npos);
  EXPECT_NE(artworkPrompt("a big sign that says “Stay Wild” in bold type", "", "tee", "")
                .prompt.find(" The lettering spells \"Stay Wild\" exactly."),
            std::string::npos);
  // One character over the limit of 60, so no quote matches and no lettering sentence is added.
  EXPECT_EQ(artworkPrompt("a sign \"" + std::string(61, 'x') + "\" here", "", "tee", "")
                .prompt.find("lettering"),
            std::string::npos);
  EXPECT_EQ(artworkPrompt("printed on a black tee featuring a tiger face roaring", "", "", "")
                .prompt.find("tee"),
            std::string::npos);

  struct Case {
    const char* design;
    const char* fabric;
    const char* background;
  };
  // "neon" with "black" is light plus dark and gives green; adding "mint", a green ink, moves it
  // to magenta. The two rose cases have neither kind of ink, so there the fabric alone decides.
  for (const Case& c : {Case{"a neon skull with black outlines", "white", "green"},
                        Case{"a neon skull with black outlines and mint eyes", "white", "magenta"},
                        Case{"bold white lettering around a star", "white", "black"},
                        Case{"a red rose", "white", "white"},
                        Case{"a red rose", "black", "black"}}) {
    ArtPrompt a = artworkPrompt(c.design, "", "tee", c.fabric);
    EXPECT_EQ(a.background, c.background) << c.design << " on " << c.fabric;
    // Both sides are booleans: the ink sentence must appear for the black fabric and be absent for
    // the white one.
    EXPECT_EQ(a.prompt.find(" Use bright and light ink colors.") != std::string::npos,
              std::string(c.fabric) == "black");
  }
  EXPECT_TRUE(artworkPrompt("", "", "tee", "").prompt.starts_with(std::string(kArtLead) +
                                                                  "a bold emblem for " + kArtBody));
  // At least 100 KiB of repeated sentences runs the splitting and the garment pattern over long
  // input.
  std::string big;
  while (big.size() < 100 * 1024) big += "a vintage black tee with a neon skull on the front. ";
  EXPECT_EQ(artworkPrompt(big, "", "tee", "black").background, "black");
  // The backdrop sentence has to come last, after any ink or lettering sentence.
  EXPECT_TRUE(artworkPrompt("a neon skull with black outlines", "", "tee", "")
                  .prompt.ends_with(" Plain solid bright green screen background (#00FF00)."));
}

// Alpha is copied as well, so a clear colour yields a design with no ink at all.
Raster solid(int w, int h, Color c) {
  Raster r = Raster::blank(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = r.at(x, y);
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  }
  return r;
}

// Equal channels make the luma the channel value over 255, so the result is within rounding of the
// request. The argument must lie in 0..1 to fit a byte.
Color gray(double luma) {
  const auto v = static_cast<uint8_t>(luma * 255 + 0.5);
  return {v, v, v, 255};
}

// Reads only the table, without tableColor's fallback to parsing, and returns a default Color for
// a name that isn't in it.
Color named(std::string_view name) {
  for (const NamedColor& c : garmentColors()) {
    if (c.name == name) return c.color;
  }
  return {};
}

TEST(PrintArt, ReadableFabricsAndSpill) {
  struct Case {
    double ink, fabric;
    const char* expect;  // "" keeps the fabric
  };
  // Rows sit on both sides of each threshold. 0.2 on 0.45 has a gap of 0.25, under 0.28, on fabric
  // below 0.55, so it turns white. 0.4 on 0.6 has a smaller gap but stays, since the fabric is
  // light enough for dark ink.
  for (const Case& c : {Case{0.95, 0.95, "black"}, Case{0.95, 0.8, "black"}, Case{0.95, 0.15, ""},
                        Case{0.2, 0.25, "white"}, Case{0.2, 0.45, "white"}, Case{0.2, 0.6, ""},
                        Case{0.4, 0.6, ""}}) {
    const Color fabric = gray(c.fabric);
    const Color want = *c.expect ? named(c.expect) : fabric;
    EXPECT_EQ(readableFabric(solid(40, 40, gray(c.ink)), fabric), want)
        << c.ink << " on " << c.fabric;
  }
  // Clear white pixels are not ink, so the fabric stays even though white on 0.95 would otherwise
  // be changed.
  EXPECT_EQ(readableFabric(solid(40, 40, Color{255, 255, 255, 0}), gray(0.95)), gray(0.95));
  // At 400 wide the grid step is 2. The grey is stored as 128, a luma of about 0.502, hence the
  // tolerance.
  auto [l, found] = inkLuma(solid(400, 10, gray(0.5)));
  EXPECT_TRUE(found);
  EXPECT_NEAR(l, 0.5, 0.01);

  Raster px = Raster::blank(4, 1);
  // Four RGBA pixels: a half-clear green edge, the same colour opaque, a half-clear magenta edge,
  // and the green again fully clear.
  const uint8_t before[16] = {10, 200, 50, 128, 10, 200, 50, 255, 250, 20, 240, 100, 10, 200, 50, 0};
  std::copy(before, before + 16, px.pix.begin());
  // Copied before the first call, because despill changes its raster in place and the magenta run
  // needs the untouched pixels.
  Raster magenta = px;
  despill(px, "green");
  EXPECT_EQ(px.at(0, 0)[1], 50);
  EXPECT_EQ(px.at(1, 0)[1], 200) << "opaque pixels stay";
  EXPECT_EQ(px.at(3, 0)[1], 200) << "transparent pixels stay";
  despill(magenta, "magenta");
  // The limit is green + 10 = 30; red 250 and blue 240 both exceed it, so both drop to 30.
  EXPECT_EQ(magenta.at(2, 0)[0], 30);
  EXPECT_EQ(magenta.at(2, 0)[2], 30);
  // A white backdrop leaves no colour to take off, so the call must not change a byte.
  Raster white = magenta;
  despill(white, "white");
  EXPECT_EQ(white.pix, magenta.pix);
}

TEST(PrintArt, StripGarments) {
  EXPECT_EQ(stripGarments("Wolf Tee"), "Wolf");
  EXPECT_EQ(stripGarments("'Night Owl' hoodie"), "Night Owl");
  // "Retro" is one of the garment adjectives, so the phrase swallows the whole name and the
  // original comes back.
  EXPECT_EQ(stripGarments("Retro hoodie"), "Retro hoodie") << "nothing left";
  EXPECT_EQ(stripGarments("tee"), "tee");
}

// Gives each test a project folder with drawings for wolf and bear but none for fox, so a mockup
// whose drawing is missing can be tried as well.
class FixOldMockups : public EngineTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, before projectsRoot() is asked for the folder.
    EngineTest::SetUp();
    folder_ = fs::path(projectsRoot()) / "Wolf Co";
    writeText((folder_ / "images/wolf-1.png").string(), "png");
    writeText((folder_ / "images/bear-1.png").string(), "png");
    setImageHooks({.renderSite = [this](const Json& site) {
      ++renders_;
      rendered_ = site;
    }});
  }
  void TearDown() override {
    // The hook captures this fixture, so it must be removed before the fixture goes away. The
    // pause callback is cleared here too, in case a test stops before doing so itself.
    setImageHooks({});
    setMockupRepairPauseForTest(nullptr);
    EngineTest::TearDown();
  }
  // A null designV leaves the key out altogether; passing 2 or "2" covers both the number and the
  // text form.
  static Json product(const std::string& image, Json designV = nullptr) {
    Json p{{"name", "Wolf tee"}, {"image", image}, {"design_prompt", "a black tee with a wolf"},
           {"price", 25}};
    if (!designV.is_null()) p["design_v"] = designV;
    return p;
  }
  void writeBrand(const Json& brand) { writeText((folder_ / "brand.json").string(), toJSON(brand)); }
  // Dereferences the parse result unchecked, so use it only while brand.json holds valid JSON.
  Json brand() { return *parseJSON(readText((folder_ / "brand.json").string())); }

  fs::path folder_;
  int renders_ = 0;
  Json rendered_;
};

// Its drawing is images/wolf-1.png, which SetUp writes, so a product with this picture can be
// repaired.
constexpr const char* kOld = "images/wolf-1-mockup-heather-gray.png";

TEST_F(FixOldMockups, RepairsOnceAndKeepsEverythingElse) {
  // Only the first product qualifies: the second and fourth carry design_v 2 as number and text,
  // and the fox drawing does not exist.
  writeBrand(Json{{"name", "Wolf Co"},
                  {"business_type", "merch"},
                  {"tagline", "howl"},
                  {"products", Json::array({product(kOld), product(kOld, 2),
                                            product("images/fox-1-mockup-black.png"),
                                            product("images/bear-1-mockup-sand.png", "2")})}});
  // The old path appears at three depths, in the hero, a section and an item, next to an unrelated
  // picture that must stay as it is.
  writeText((folder_ / "site.json").string(),
            toJSON(Json{{"hero", {{"image", kOld}, {"title", "t"}}},
                        {"sections", Json::array({Json{{"image", kOld},
                                                       {"items", Json::array({Json{{"image", kOld}},
                                                                              Json{{"image", "x.png"}}})}}})}}));
  fixOldMockups();
  Json b = brand();
  EXPECT_EQ(b["products"][0]["image"], "images/wolf-1.png");
  EXPECT_EQ(b["products"][0]["price"], 25);
  EXPECT_FALSE(b["products"][0].contains("design_v"));
  EXPECT_EQ(b["products"][1]["image"], kOld) << "design_v 2";
  EXPECT_EQ(b["products"][2]["image"], "images/fox-1-mockup-black.png") << "drawing gone";
  EXPECT_EQ(b["products"][3]["image"], "images/bear-1-mockup-sand.png") << "design_v \"2\"";
  EXPECT_EQ(b["tagline"], "howl");
  // Three places in the site change, yet the site is rendered once.
  ASSERT_EQ(renders_, 1);
  EXPECT_EQ(rendered_["hero"]["image"], "images/wolf-1.png");
  EXPECT_EQ(rendered_["hero"]["title"], "t");
  EXPECT_EQ(rendered_["sections"][0]["image"], "images/wolf-1.png");
  EXPECT_EQ(rendered_["sections"][0]["items"][0]["image"], "images/wolf-1.png");
  EXPECT_EQ(rendered_["sections"][0]["items"][1]["image"], "x.png");
  EXPECT_EQ(logCount("[images] Wolf Co: 1 product picture(s) showed a garment inside a shirt — "
                     "showing the original drawing until it's redrawn"),
            1);

  // The mockup paths still in the brand are the ones the repair skips, so a second run must
  // neither render nor log again.
  fixOldMockups();
  EXPECT_EQ(renders_, 1) << "nothing more to do";
  EXPECT_EQ(logCount("[images] Wolf Co:"), 1);
}

TEST_F(FixOldMockups, LeavesWhatItMustNotTouch) {
  // Holds a picture that would be repaired, so when it stays put the reason is the condition under
  // test.
  const Json oneOld{{"products", Json::array({product(kOld)})}};
  struct Case {
    std::string brandText;
  };
  Json digital = oneOld;
  digital["business_type"] = "digital";
  // Broken JSON, a digital business and a products value that is no list: each file must come back
  // byte for byte, not merely equal as JSON.
  for (const std::string& text :
       {std::string("{not json"), toJSON(digital), toJSON(Json{{"products", "none"}})}) {
    writeText((folder_ / "brand.json").string(), text);
    fixOldMockups();
    EXPECT_EQ(readText((folder_ / "brand.json").string()), text);
  }
  EXPECT_EQ(renders_, 0);

  // Changed by another writer after the repair read it: left for the next start.
  writeBrand(oneOld);
  // The added blank changes the file's bytes but not its JSON, so brand() can still parse it
  // below.
  setMockupRepairPauseForTest(
      [](const std::string& path) { writeText(path, readText(path) + " "); });
  fixOldMockups();
  EXPECT_EQ(brand()["products"][0]["image"], kOld);
  // Left in place, the callback would alter the file again during the next run and block that
  // repair as well.
  setMockupRepairPauseForTest(nullptr);

  // Without site.json the brand is still repaired; nothing is rendered.
  fixOldMockups();
  // The run that gave way left the brand repairable, and this one completes the job.
  EXPECT_EQ(brand()["products"][0]["image"], "images/wolf-1.png");
  EXPECT_EQ(renders_, 0);
}

}  // namespace
}  // namespace tavrin
