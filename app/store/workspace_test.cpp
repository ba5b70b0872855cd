/*
 * Runs the workspace functions on real folders and symbolic links below a temporary home. Tests
 * that go through the settings create the TempHome first and then call initSettings, so that the
 * default workspace is expected inside that home. Containment and bad project names are checked as
 * tables, and projectDir and openProject share one table because they must refuse those names with
 * the same messages.
 */
#include "store/workspace.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/settings.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

TEST(WorkspaceRoot, CreatesTheConfiguredFolderAndMakesItAbsolute) {
  TempHome home;
  initSettings();
  EXPECT_EQ(workspaceRoot(), home.dir() + "/Documents/Tavrin Workspace");
  EXPECT_TRUE(fs::is_directory(home.dir() + "/Documents/Tavrin Workspace"));

  // The trailing "/" is deliberate: the root must come back without it.
  std::string custom = home.dir() + "/work/";
  updateSettings([&](Settings& s) { s.workspace = custom; });
  EXPECT_EQ(workspaceRoot(), home.dir() + "/work");
  EXPECT_TRUE(fs::is_directory(home.dir() + "/work"));

  updateSettings([](Settings& s) { s.workspace = "relative/ws"; });
  std::string root = workspaceRoot();
  EXPECT_TRUE(fs::path(root).is_absolute());
  EXPECT_EQ(root, (fs::current_path() / "relative/ws").string());
  // A relative setting resolves against the current directory, which TempHome does not stand for
  // here, so the folder is removed by hand.
  fs::remove_all(fs::current_path() / "relative");
}

TEST(WorkspaceInside, ComparesWholeComponentsOfCanonicalPaths) {
  TempHome home;
  std::string root = home.path("ws");
  fs::create_directories(root + "/sub");
  fs::create_directories(home.path("ws2"));
  fs::create_directories(home.path("elsewhere"));
  // One link leads out of the root and the next leads into it from outside. A plain text
  // comparison would get both wrong: ws/link/secret.txt is outside, while wslink/sub/a is inside.
  fs::create_directory_symlink(home.path("elsewhere"), root + "/link");
  fs::create_directory_symlink(root, home.path("wslink"));
  // "..notes" is an ordinary name that merely starts with two dots, while "sub/../../ws2/x" climbs
  // out to a sibling. "ws2" shares the letters of "ws" but not the whole component.
  struct Case {
    std::string root, path;
    bool want;
  } cases[] = {
      {root, root, true},
      {root, root + "/", true},
      {root + "/", root + "/sub/new/file.txt", true},
      {root, root + "/..notes", true},
      {root, root + "/sub/../../ws2/x", false},
      {root, home.path("ws2"), false},
      {root, home.path("ws2/a"), false},
      {root, home.dir(), false},
      {root, root + "/..", false},
      {root, root + "/link", false},
      {root, root + "/link/secret.txt", false},
      {root, home.path("wslink/sub/a"), true},
      {home.path("wslink"), root + "/sub", true},
      {root, home.path("WS/sub"), false},
      {root, "sub/a", false},
      {"relative", "/abs", false},
      {root, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " | " + c.path);
    EXPECT_EQ(inside(c.root, c.path), c.want);
  }
}

TEST(WorkspaceProjects, ProjectOfAndProjectDir) {
  TempHome home;
  initSettings();
  std::string projects = projectsRoot();
  EXPECT_EQ(projects, workspaceRoot() + "/Projects");
  EXPECT_TRUE(fs::is_directory(projects));
  fs::create_directories(projects + "/shop/images");
  fs::create_directories(projects + "/My Site");
  fs::create_directories(home.path("outside-project"));
  // "escape" and "plain" both exist directly below Projects, yet neither is a project: one leads
  // outside and the other is a file.
  fs::create_directory_symlink(home.path("outside-project"), projects + "/escape");
  writeText(projects + "/plain", "x");

  ProjectPath p = projectOf(projects + "/shop/images/a.png");
  EXPECT_EQ(p.project, "shop");
  EXPECT_EQ(p.rest, "images/a.png");
  // Each path fails for its own reason: nothing below the project, Projects itself, beside
  // Projects, through a link that leads out, and relative.
  for (const std::string& none : {projects + "/shop", projects, workspaceRoot() + "/a.png",
                                  projects + "/escape/x.png", std::string("Projects/shop/a.png")}) {
    SCOPED_TRACE(none);
    p = projectOf(none);
    EXPECT_EQ(p.project, "");
    EXPECT_EQ(p.rest, "");
  }

  EXPECT_EQ(projectDir("My Site!").value(), projects + "/My Site");
  EXPECT_EQ(projectDir("  shop ").value(), projects + "/shop");
  // The two messages depend on the cleaned name: "/.." cleans to ".." and is a bad name, while
  // "../x" cleans to "..x", a valid name that no folder has.
  struct Case {
    std::string name, error;
  } bad[] = {{"   ", "bad project name"},    {".", "bad project name"},
             {"/..", "bad project name"},    {"../x", "project not found"},
             {"plain", "project not found"}, {"missing", "project not found"},
             {"escape", "project not found"}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = projectDir(c.name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    auto opened = openProject(c.name);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), c.error);
  }
  // Opened, a project is the folder that stood under its name: not a link there, even to another
  // project, and still that folder when a link takes its place.
  EXPECT_EQ(openProject("My Site!").value().path(), projects + "/My Site");
  // The link stays within Projects, so the containment test of projectDir would let it pass;
  // openProject refuses it because it does not go through links.
  fs::create_directory_symlink(projects + "/shop", projects + "/alias");
  EXPECT_EQ(openProject("alias").error().message(), "project not found");
  auto shop = openProject("shop");
  ASSERT_TRUE(shop.has_value());
  fs::rename(projects + "/shop", projects + "/.old");
  fs::create_directory_symlink(home.path("outside-project"), projects + "/shop");
  EXPECT_EQ(openProject("shop").error().message(), "project not found");
  // The link now called "shop" leads to a folder without "images", so finding it shows that the
  // handle still reads the renamed folder.
  auto images = shop->find({"images"});
  ASSERT_TRUE(images.has_value());
  EXPECT_TRUE(images->isFolder);
}

}  // namespace
}  // namespace tavrin
