/*
 * Tests the folder lookup at two levels: a table of texts goes straight to userDirFrom, then
 * userDir runs against the environment and real files. The second test relies on TempHome's folder
 * being the one reported as the user's home.
 */
#include "platform/user_dirs.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

TEST(UserDirs, ReadsTheUserDirsLines) {
  const std::string home = "/home/ann";
  struct Case {
    const char* name;
    std::string file;
    UserDir which;
    std::string want;
  };
  // In the escaped case the outer blanks and the '\r' go first, then the blanks around '=', then
  // the outer quotes, and last each \" becomes a plain quote.
  const Case cases[] = {
      {"no file", "", UserDir::kDesktop, "/home/ann/Desktop"},
      {"no line", "XDG_MUSIC_DIR=\"$HOME/Musik\"\n", UserDir::kDocuments, "/home/ann/Documents"},
      {"home-relative", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", UserDir::kDesktop,
       "/home/ann/Schreibtisch"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl/\"\n", UserDir::kDownloads, "/data/dl"},
      {"escaped quote and blanks", "  XDG_DOCUMENTS_DIR = \"$HOME/My \\\"Docs\\\"\"\r\n",
       UserDir::kDocuments, "/home/ann/My \"Docs\""},
      {"turned off", "XDG_DESKTOP_DIR=\"$HOME/\"\n", UserDir::kDesktop, "/home/ann"},
      {"relative value ignored", "XDG_DESKTOP_DIR=\"Desk\"\n", UserDir::kDesktop,
       "/home/ann/Desktop"},
      {"comment ignored", "# XDG_DESKTOP_DIR=\"$HOME/X\"\n", UserDir::kDesktop,
       "/home/ann/Desktop"},
      {"last line wins", "XDG_DESKTOP_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"$HOME/B\"\n",
       UserDir::kDesktop, "/home/ann/B"},
      {"longer key not confused", "XDG_DESKTOP_DIRS=\"$HOME/X\"\n", UserDir::kDesktop,
       "/home/ann/Desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(userDirFrom(c.file, c.which, home), c.want);
  }
}

TEST(UserDirs, ReadsTheFileInTheConfigFolder) {
  TempHome home;
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(xdgConfigHome(), home.path(".config"));
  EXPECT_EQ(userDir(UserDir::kDocuments), home.path("Documents"));
  writeText(home.path(".config/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  // The same call gave the default a moment ago, so the new file is seen without any restart or
  // reset.
  EXPECT_EQ(userDir(UserDir::kDocuments), home.path("Dokumente"));

  std::string other = home.outside("cfg");
  ::setenv("XDG_CONFIG_HOME", other.c_str(), 1);
  EXPECT_EQ(xdgConfigHome(), other);
  // Nothing was written to the new configuration folder, so the default returns; the file still
  // lying in .config is not consulted.
  EXPECT_EQ(userDir(UserDir::kDocuments), home.path("Documents"));
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
  EXPECT_EQ(xdgConfigHome(), home.path(".config"));
}

}  // namespace
}  // namespace tavrin
