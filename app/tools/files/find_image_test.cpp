/*
 * Checks findImage against real files in the fixture's workspace: direct paths, name scores, ties
 * and suggestions. Files pile up within a test, so a later lookup is also scored against the
 * images made earlier in it. The age given to an image sets its modification time, which decides
 * ties and the order of suggestions.
 */
#include "tools/files/find_image.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/workspace_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class FindImageTest : public WorkspaceTest {
 protected:
  // An image file in the workspace, modified `age` minutes ago.
  void image(const std::string& rel, int age = 0) {
    // Plain text will do as content, because findImage goes by the extension and never opens the
    // file.
    writeText(ws_ + "/" + rel, "img");
    fs::last_write_time(ws_ + "/" + rel,
                        fs::file_time_type::clock::now() - std::chrono::minutes(age + 1));
  }
};

TEST_F(FindImageTest, ExistingPathIsReturnedAsItIs) {
  writeText(at("notes.txt"), "not an image");
  EXPECT_EQ(findImage("notes.txt").path, at("notes.txt"));
  image("node_modules/pkg/logo.png");
  EXPECT_EQ(findImage("node_modules/pkg/logo.png").path, at("node_modules/pkg/logo.png"));
  EXPECT_TRUE(findImage("").path.empty());  // the workspace folder is no image
}

TEST_F(FindImageTest, ScoresNamesAndSkipsMockups) {
  image("Projects/shop/logo-mockup-black.png", 1);
  ImageFind f = findImage("logo");
  EXPECT_EQ(f.path, "");
  EXPECT_EQ(f.suggestions, (std::vector<std::string>{"Projects/shop/logo-mockup-black.png"}));
  image("Projects/shop/art/logo.png", 50);
  EXPECT_EQ(findImage("logo").path, at("Projects/shop/art/logo.png"));
  EXPECT_EQ(findImage("images/LOGO.webp").path, at("Projects/shop/art/logo.png"));

  image("logo_final.jpg", 5);
  EXPECT_EQ(findImage("Logo Final.PNG").path, at("logo_final.jpg"));
  // Both "dragon" and "logo-final" lie within "dragon-logo-final" and score 1. dragon.png is
  // stamped a moment later, so it is the newer one; "logo" has only 4 bytes and does not count.
  image("dragon.png", 5);
  EXPECT_EQ(findImage("dragon-logo-final").path, at("dragon.png"));
  image("art.png", 5);
  EXPECT_EQ(findImage("art-final").path, "");
  // The name begins with "tee" and would score 2, but "-print-" rules it out.
  image("tee-print-front.png", 0);
  EXPECT_EQ(findImage("tee").path, "");
}

TEST_F(FindImageTest, TiesGoToTheNewest) {
  image("a/sun.png", 30);
  image("b/sun.jpg", 10);
  image("c/sun.jpeg", 20);
  EXPECT_EQ(findImage("sun").path, at("b/sun.jpg"));
  image("sunset.png", 0);  // begins with the target: a lower score than an equal name
  EXPECT_EQ(findImage("sun").path, at("b/sun.jpg"));
}

TEST_F(FindImageTest, SuggestsTheNewestImagesOutsideHiddenFolders) {
  for (int i = 0; i < 8; ++i) image("pics/p" + std::to_string(i) + ".png", i);
  image(".cache/newest.png", 0);
  image("node_modules/x/newest.png", 0);
  image(".git/newest.png", 0);
  writeText(at("pics/readme.txt"), "not an image");
  ImageFind f = findImage("nothing like it");
  EXPECT_EQ(f.path, "");
  EXPECT_EQ(f.suggestions, (std::vector<std::string>{"pics/p0.png", "pics/p1.png", "pics/p2.png",
                                                     "pics/p3.png", "pics/p4.png", "pics/p5.png"}));
  // Three files carry exactly this name, but the walk enters none of their folders.
  EXPECT_EQ(findImage("newest").path, "");
}

}  // namespace
}  // namespace tavrin
