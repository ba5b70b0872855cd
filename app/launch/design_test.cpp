/*
 * Runs designProduct against stub tools that record their arguments and reply in the text form it
 * parses, so paths, prompts and colours can be checked without drawing anything. The two fail
 * flags switch a stub to an error reply and the recorded lists show which tools were called. The
 * cases cover the merch route, the photograph route and failures; attachedPath is tested on its
 * own at the end.
 */
#include "launch/design.h"

#include <gtest/gtest.h>

#include <mutex>

#include "launch/image_seam.h"

namespace tavrin {
namespace {

// Stub drawing tools: record their arguments and answer as the image tools do.
class DesignProduct : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from the standard tool set and replaces the four members designProduct calls.
    tools_ = launchImageTools();
    tools_.generate = [this](const Context&, const Args& a) {
      std::lock_guard lock(mu_);
      drawn_.push_back(a);
      if (failDraw_)
        return ToolOutcome{.text = "Couldn't create the image: boom\nmore", .ok = false};
      // The blank and line break after the path are there on purpose: the expected paths hold only
      // if attachedPath trims the line.
      return ToolOutcome{
          .text = "Created 1 image(s) at 1024x1024 in 3s:\n📎 /ws/Projects/p/images/" +
                  a.str("name") + "-120000-1.png \n",
          .ok = true};
    };
    tools_.mockup = [this](const Context&, const Args& a) {
      std::lock_guard lock(mu_);
      mocked_.push_back(a);
      if (failMock_) return ToolOutcome{.text = "Couldn't make the mockup: no", .ok = false};
      std::string img = a.str("image");
      // Cutting four characters removes ".png", so "wolf-tee-120000-1.png" becomes
      // "wolf-tee-120000-1-mockup.png".
      return ToolOutcome{.text = "Mockup ready\n📎 " + img.substr(0, img.size() - 4) + "-mockup.png",
                         .ok = true};
    };
    tools_.briefGarment = [](std::string_view prompt, std::string_view) {
      // Only a prompt with "sand hoodie" names a colour; any other gives an empty fabric, which
      // leaves the choice to the index.
      bool sand = prompt.find("sand hoodie") != std::string_view::npos;
      return std::pair<std::string, std::string>(sand ? "hoodie" : "tee", sand ? "sand" : "");
    };
    tools_.artworkPrompt = [](std::string_view prompt, std::string_view, std::string_view,
                              std::string_view) {
      return std::pair<std::string, std::string>("ART: " + std::string(prompt), "green");
    };
  }

  LaunchImageTools tools_;
  std::mutex mu_;
  std::vector<Args> drawn_, mocked_;
  bool failDraw_ = false, failMock_ = false;
};

TEST_F(DesignProduct, GarmentColourByIndexUnlessTheBriefNamesOne) {
  struct Case {
    size_t index;
    const char* prompt;
    const char* colour;
    const char* garment;
  };
  // Indexes 4 and 5 wrap round to the first two colours. The last row has index 1, which alone
  // would give white, so "sand" proves that the brief wins.
  const Case cases[] = {
      {0, "a wolf", "black", "tee"},
      {1, "a wolf", "white", "tee"},
      {2, "a wolf", "heather gray", "tee"},
      {3, "a wolf", "sand", "tee"},
      {4, "a wolf", "black", "tee"},
      {5, "a wolf", "white", "tee"},
      {1, "Printed on a sand hoodie.", "sand", "hoodie"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // Only the mockup list is cleared, for the count of one below. The drawings pile up, so
    // drawn_.back() after the loop belongs to the last row.
    mocked_.clear();
    auto path = designProduct(Context::background(), "p", c.index, "merch",
                              {.name = "Wolf Tee", .design_prompt = c.prompt}, tools_);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, "/ws/Projects/p/images/wolf-tee-120000-1-mockup.png");
    ASSERT_EQ(mocked_.size(), 1u);
    EXPECT_EQ(mocked_[0].json().at("colors"), Json::array({c.colour}));
    EXPECT_EQ(mocked_[0].str("garment"), c.garment);
    EXPECT_EQ(mocked_[0].str("image"), "/ws/Projects/p/images/wolf-tee-120000-1.png");
  }
  const Args& art = drawn_.back();
  EXPECT_EQ(art.str("prompt"), "ART: Printed on a sand hoodie.");
  EXPECT_EQ(art.str("transparent"), "true");
  EXPECT_EQ(art.str("artwork"), "true");
  EXPECT_EQ(art.str("background"), "green");
  EXPECT_EQ(art.str("count"), "1");
}

TEST_F(DesignProduct, OtherTypesGetAPhotograph) {
  // "Merch" is in this list because only the lower-case word, or an empty type, selects the
  // garment route.
  for (const char* type : {"Merch", "digital", "service"}) {
    SCOPED_TRACE(type);
    drawn_.clear();
    mocked_.clear();
    auto path = designProduct(Context::background(), "p", 0, type,
                              {.name = "Neon Dreams Tee", .design_prompt = "a neon city"}, tools_);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, "/ws/Projects/p/images/neon-dreams-tee-120000-1.png");
    ASSERT_EQ(drawn_.size(), 1u);
    EXPECT_TRUE(mocked_.empty());
    EXPECT_EQ(drawn_[0].str("prompt"),
              "a neon city. Premium commercial product/hero image, clean composition, cinematic "
              "lighting, high detail.");
    EXPECT_EQ(drawn_[0].str("name"), "neon-dreams-tee");
    EXPECT_EQ(drawn_[0].str("project"), "p");
    // An argument that was not passed reads as empty text, so this shows that the photograph route
    // does not ask for transparency.
    EXPECT_EQ(drawn_[0].str("transparent"), "");
  }
}

TEST_F(DesignProduct, FailuresAndTheNameStem) {
  failMock_ = true;
  // The empty type counts as merch, so a mockup is tried and fails, and the result is the
  // artwork's own path without "-mockup".
  auto kept = designProduct(Context::background(), "p", 0, "",
                            {.name = "Neon Dreams Tee", .design_prompt = "x"}, tools_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "/ws/Projects/p/images/neon-dreams-tee-120000-1.png");
  EXPECT_EQ(drawn_.back().str("name"), "neon-dreams-tee");
  failDraw_ = true;
  // One type for each route, since both must report a failed drawing alike. The stub's second
  // line, "more", must not reach the message.
  for (const char* type : {"merch", "physical"}) {
    auto failed = designProduct(Context::background(), "p", 0, type,
                                {.name = "A", .design_prompt = "x"}, tools_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Couldn't create the image: boom");
  }
}

TEST(AttachedPath, FirstClipLine) {
  // With two marked lines the first one wins, and text before it is skipped.
  EXPECT_EQ(attachedPath("head\n📎 /a/b.png\n📎 /c.png"), "/a/b.png");
  EXPECT_EQ(attachedPath("📎  /x.png  "), "/x.png");
  EXPECT_EQ(attachedPath("The image engine is downloading"), "");
  EXPECT_EQ(attachedPath(""), "");
}

}  // namespace
}  // namespace tavrin
