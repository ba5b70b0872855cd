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

  std::string custom = home.dir() + "/work/";
  updateSettings([&](Settings& s) { s.workspace = custom; });
  EXPECT_EQ(workspaceRoot(), home.dir() + "/work");
  EXPECT_TRUE(fs::is_directory(home.dir() + "/work"));

  updateSettings([](Settings& s) { s.workspace = "relative/ws"; });
  std::string root = workspaceRoot();
  EXPECT_TRUE(fs::path(root).is_absolute());
  EXPECT_EQ(root, (fs::current_path() / "relative/ws").string());
  fs::remove_all(fs::current_path() / "relative");
}

}  // namespace
}  // namespace tavrin
