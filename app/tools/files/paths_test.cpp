/*
 * Checks how path text written in many styles becomes one absolute path, and how the helpers
 * around that step clean, create and shorten paths. Most tests run in a temporary home with a real
 * workspace folder, because some answers depend on what exists on disk. Text goes into a function
 * and the whole result is compared; mkdirFor is judged by its note or error message as well.
 * Settings and environment variables are read behind the calls, so a test sets them before it
 * resolves anything that depends on them.
 */
#include "tools/files/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/settings.h"
#include "tests/support/workspace_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// A temporary home with the default settings (the workspace under its Documents folder).
class PathsTest : public WorkspaceTest {
 protected:
  // The variables go before the base fixture prepares the home. An inherited XDG_CONFIG_HOME would
  // move the lookup of user-dirs.dirs away from the temporary .config folder, and an inherited
  // USERPROFILE could replace the temporary home in the %USERPROFILE% cases.
  void SetUp() override {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("USERPROFILE");
    ::unsetenv("HOMEPATH");
    WorkspaceTest::SetUp();
  }
  std::string home(const std::string& rel) const { return home_.path(rel); }
};

TEST_F(PathsTest, ResolvePathNamesOfTheWorkspace) {
  // Pins the default folder first, since the name cases below depend on the last part of ws_ being
  // "Tavrin Workspace".
  ASSERT_EQ(ws_, home("Documents/Tavrin Workspace"));
  // Blank text, a dot and even a lone slash mean the workspace, not the root of the file system.
  // Surrounding quotes or backticks are dropped before the text is read, and "~/workspace" counts
  // as the name although the folder lies under Documents.
  for (const char* text :
       {"", "  ", ".", "workspace", "the workspace", "The Workspace", "Tavrin Workspace",
        "TAVRIN WORKSPACE", "tavrin workspace/", "TavrinWorkspace", "\"~/workspace\"",
        "`~/workspace`", "'workspace'", " ./ ", "/"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(resolvePath(text), ws_);
  }
}

TEST_F(PathsTest, ResolvePathForms) {
  ::setenv("TAVRIN_TEST_DIR", "sub dir", 1);
  ::unsetenv("TAVRIN_TEST_UNSET");
  // The rows before the Desktop ones are spellings of this one file: backslashes, doubled and
  // trailing slashes and the name's letter case make no difference. Later rows expand variables:
  // an unset one becomes empty, so "$TAVRIN_TEST_UNSET/a.txt" turns into the absolute "/a.txt". A
  // lone "%", "$5" and an unclosed "${" stay as ordinary text. A leading ".." climbs out of the
  // workspace into Documents.
  const std::string site = ws_ + "/site/index.html";
  struct Case {
    std::string text, want;
  } cases[] = {
      {ws_ + "/site/index.html", site},
      {"Tavrin Workspace\\site\\index.html", site},
      {"workspace/site/index.html", site},
      {"Workspace\\site\\index.html", site},
      {"~/Documents/Tavrin Workspace/site/index.html", site},
      {"/elsewhere/tavrin workspace/site/index.html", site},
      {"site\\\\index.html", site},
      {"./site//index.html/", site},
      {"%USERPROFILE%\\Desktop\\a.txt", home("Desktop/a.txt")},
      {"~/Desktop/a.txt", home("Desktop/a.txt")},
      {"~/desktop/a.txt", home("Desktop/a.txt")},
      {"~", home_.dir()},
      {"$HOME/a.txt", home("a.txt")},
      {"${HOME}/b.txt", home("b.txt")},
      {"$TAVRIN_TEST_UNSET/a.txt", "/a.txt"},
      {"$TAVRIN_TEST_DIR/x", ws_ + "/sub dir/x"},
      {"%TAVRIN_TEST_DIR%/x", ws_ + "/sub dir/x"},
      {"100%/x", ws_ + "/100%/x"},
      {"$5/x", ws_ + "/$5/x"},
      {"${TAVRIN_TEST_DIR/x", ws_ + "/${TAVRIN_TEST_DIR/x"},
      {"/tmp/a/../b", "/tmp/b"},
      {"notes/con.txt", ws_ + "/notes/con.txt"},
      {"../outside.txt", home("Documents/outside.txt")},
      // A name that only begins like the workspace's is an ordinary folder.
      {"Tavrin Workspace Old/x", ws_ + "/Tavrin Workspace Old/x"},
      {"my-tavrin workspace/x", ws_ + "/my-tavrin workspace/x"},
      {"notes/tavrin workspace.md", ws_ + "/notes/tavrin workspace.md"},
  };
  for (const Case& c : cases) {
    // Names the input in a failure message, as the rows share a single assertion.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resolvePath(c.text), c.want);
  }
  ::unsetenv("TAVRIN_TEST_DIR");
}

TEST_F(PathsTest, ResolvePathUsesTheUserFoldersAndTheWorkspaceName) {
  // The desktop folder is renamed and the download folder lies outside the home, so a result built
  // by joining "Desktop" or "Downloads" to the home would fail.
  writeText(home(".config/user-dirs.dirs"),
            "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_DOWNLOAD_DIR=\"/data/dl\"\n");
  EXPECT_EQ(resolvePath("~/Desktop/a.txt"), home("Bureau/a.txt"));
  EXPECT_EQ(resolvePath("%USERPROFILE%\\Desktop\\a.txt"), home("Bureau/a.txt"));
  EXPECT_EQ(resolvePath("~/Downloads"), "/data/dl");
  // Only the whole folder name is mapped: "Desktops" merely begins like "Desktop" and stays as
  // written.
  EXPECT_EQ(resolvePath("~/Desktops/a"), home("Desktops/a"));

  std::string custom = home("Work/MyWork");
  // The setting is stored with a trailing slash, yet the expected paths have none and no doubled
  // slash.
  updateSettings([&](Settings& s) { s.workspace = custom + "/"; });
  EXPECT_EQ(resolvePath("mywork"), custom);
  EXPECT_EQ(resolvePath("MYWORK\\a\\b.txt"), custom + "/a/b.txt");
  // The default name keeps standing for the workspace after the folder is changed, next to the new
  // name "mywork".
  EXPECT_EQ(resolvePath("tavrin workspace/a"), custom + "/a");
  EXPECT_EQ(resolvePath("a"), custom + "/a");
  // The test does not create this folder itself; it has to exist as a result of the calls above.
  EXPECT_TRUE(fs::is_directory(custom));
}

// The workspace's name stands for it only where it starts a relative path, or in an absolute
// path from another system (the text before it is no folder here).
TEST_F(PathsTest, TheWorkspaceNameIsAShortcutOnlyAtTheStart) {
  // A workspace called "code" shares its name with many ordinary project folders, which makes a
  // wrong shortcut likely to show.
  const std::string code = home("code");
  updateSettings([&](Settings& s) { s.workspace = code; });
  // These two folders must exist before the cases run. An absolute path through them is a real
  // local path and keeps its inner "code", while "/nowhere/here/code/main.js" has no such folder
  // before the name and moves to the workspace.
  fs::create_directories(home_.outside("other"));
  fs::create_directories(home("app"));
  const std::string other = home_.outside("other");
  struct Case {
    std::string text, want;
  } cases[] = {
      {"app/code/main.js", code + "/app/code/main.js"},
      {"src\\Code\\main.js", code + "/src/Code/main.js"},
      {"code/main.js", code + "/main.js"},
      {"CODE", code},
      {code + "/main.js", code + "/main.js"},
      {"~/code/main.js", code + "/main.js"},
      {other + "/code/main.js", other + "/code/main.js"},
      {"~/app/code/main.js", home("app/code/main.js")},
      {"/nowhere/here/code/main.js", code + "/main.js"},
      {"/code/main.js", "/code/main.js"},
      {"C:\\Users\\bob\\code\\main.js", code + "/main.js"},
      {"app/tavrin workspace/x", code + "/app/tavrin workspace/x"},
      {"/elsewhere/Tavrin Workspace/x", code + "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resolvePath(c.text), c.want);
  }
}

// Windows rules turn forbidden characters into "-", drop trailing dots and spaces, and put "_"
// before a reserved device name. That name is what precedes the first dot, so "nul.tar.gz" is
// changed but "com10.txt" and "console.log" are not. A piece left with nothing, such as "...",
// becomes "_", while ".." is kept. The Linux rows keep all of this as it is and replace only the
// zero byte; both rule sets turn backslashes into slashes and drop empty pieces.
TEST(SafeRel, CleansEachPieceByTheRules) {
  struct Case {
    std::string in;
    PathRules rules;
    std::string want;
  } cases[] = {
      {"a/b:c/con.txt", PathRules::kWindows, "a/b-c/_con.txt"},
      {"report?.md", PathRules::kWindows, "report-.md"},
      {"notes. ", PathRules::kWindows, "notes"},
      {"...", PathRules::kWindows, "_"},
      {"../x", PathRules::kWindows, "../x"},
      {"", PathRules::kWindows, ""},
      {"LPT1", PathRules::kWindows, "_LPT1"},
      {"nul.tar.gz", PathRules::kWindows, "_nul.tar.gz"},
      {"com10.txt", PathRules::kWindows, "com10.txt"},
      {"console.log", PathRules::kWindows, "console.log"},
      {"a\tb<c>|\"*", PathRules::kWindows, "a-b-c----"},
      {"\\\\a//b\\", PathRules::kWindows, "a/b"},
      {"a\\b//c/", PathRules::kLinux, "a/b/c"},
      {"con.txt/a:b/notes. ", PathRules::kLinux, "con.txt/a:b/notes. "},
      {std::string("a\0b", 3), PathRules::kLinux, "a-b"},
      {"./x/../y", PathRules::kLinux, "./x/../y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safeRel(c.in, c.rules), c.want);
  }
}

TEST_F(PathsTest, MkdirForFallsBackToAnExistingFolderInsideTheWorkspace) {
  const std::string game = ws_ + "/Projects/game";
  // A plain file takes the place of the folder, so creating "assets" has to fail and the nearest
  // existing folder, game, is used.
  writeText(game + "/assets", "a file where a folder was wanted");
  auto t = mkdirFor(game + "/assets/logo.png");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->path, game + "/logo.png");
  EXPECT_EQ(t->note,
            "Linux wouldn't create the folder Projects/game/assets (not a directory), so it was "
            "saved as Projects/game/logo.png instead — use that path from now on.");

  // Occupies the name that the previous call returned. The next answers depend on these writes in
  // order: first the blocked folder's name is added, giving logo-assets.png, and once that is
  // taken too, a number, giving logo-assets-2.png.
  writeText(game + "/logo.png", "someone else's logo");
  t = mkdirFor(game + "/assets/logo.png");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->path, game + "/logo-assets.png");
  writeText(game + "/logo-assets.png", "taken too");
  t = mkdirFor(game + "/assets/logo.png");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->path, game + "/logo-assets-2.png");
  EXPECT_TRUE(
      t->note.ends_with("saved as Projects/game/logo-assets-2.png instead — use that path "
                        "from now on."));
  // With several folders lost below the blocked one, the file still lands in game. README is free
  // there, so its name gets no addition.
  t = mkdirFor(game + "/assets/deep/er/README");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->path, game + "/README");

  // When the folders can be created, the path comes back unchanged and the empty note tells the
  // caller that nothing moved.
  t = mkdirFor(ws_ + "/new/folder/a.txt");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->path, ws_ + "/new/folder/a.txt");
  EXPECT_EQ(t->note, "");
  EXPECT_TRUE(fs::is_directory(ws_ + "/new/folder"));

  // Outside the workspace, and in a folder beside it whose name only begins like it.
  for (const std::string& dir : {home_.outside("blocked"), ws_ + "2/blocked"}) {
    SCOPED_TRACE(dir);
    writeText(dir, "x");
    auto bad = mkdirFor(dir + "/a.txt");
    ASSERT_FALSE(bad.has_value());
    // Here there is no fallback: the call fails, and the message names the folder that could not
    // be made, not the file wanted in it.
    EXPECT_EQ(bad.error().message(), "mkdir " + dir + ": not a directory");
  }
}

TEST_F(PathsTest, RelToWorkspace) {
  fs::create_directories(home("elsewhere"));
  // The link sits inside the workspace but leads to a folder outside it.
  fs::create_directory_symlink(home("elsewhere"), ws_ + "/link");
  EXPECT_EQ(relToWorkspace(ws_ + "/a/b.png"), "a/b.png");
  EXPECT_EQ(relToWorkspace(ws_), ".");
  // The text begins with the workspace path but continues with "2", so a bare prefix comparison
  // would wrongly shorten it.
  EXPECT_EQ(relToWorkspace(ws_ + "2/x"), ws_ + "2/x");
  EXPECT_EQ(relToWorkspace("/tmp/x"), "/tmp/x");
  // A path through the link stays absolute, because its real location is outside the workspace
  // even though its text is not.
  EXPECT_EQ(relToWorkspace(ws_ + "/link/x"), ws_ + "/link/x");
}

// Letters are lowered, runs of other characters become one "-", and dashes at the ends go:
// "--A__b--" gives "a-b". Non-ASCII letters count as separators, so "Ünï" leaves just "n".
TEST(NormName, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {{"Logo Final", "logo-final"},
               {"logo_final", "logo-final"},
               {"--A__b--", "a-b"},
               {"", ""},
               {"Ünï", "n"},
               {"dragon-logo-final", "dragon-logo-final"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normName(c.in), c.want);
  }
}

}  // namespace
}  // namespace tavrin
