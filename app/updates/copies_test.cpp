/*
 * Checks version parsing, recognition of copies, replacement of an executable, and the search and
 * upgrade of copies in user folders. Copies are mostly faked by makeCopy, which writes just enough
 * for exeTavrinVersion to accept, and each Fixture field can spoil one condition. Failing reads
 * and renames are injected through FileFaultForTest, so replaceExe's fallback steps run without a
 * truly busy file. The folder tests work inside a temporary home and use the running test
 * executable as the source of upgrades.
 */
#include "updates/copies.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process_state.h"
#include "platform/fs.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// A file that passes for a copy of `version`: an ELF header, both markers and the version text,
// then zeros (a sparse tail) up to `size` bytes.
struct Fixture {
  // The defaults make an acceptable copy, so a test names only the field it changes.
  std::string version = "8.4.3";
  uint64_t size = uint64_t{2} << 20;
  bool elf = true;
  bool markerA = true;
  bool markerB = true;
};

// The explicit lengths, 7 and 3, count the raw header bytes. Without the ELF start the file must
// be refused even though its markers and version are in place.
void makeCopy(const std::string& path, const Fixture& f = {}) {
  std::string head = f.elf ? std::string(
                                 "\x7f"
                                 "ELF\x02\x01\x01",
                                 7)
                           : std::string("MZ\x90", 3);
  head += std::string(64, '\0');
  if (f.markerA) head += std::string(copyMarkerA()) + "..";
  if (f.markerB) head += std::string(copyMarkerB()) + "..";
  // The version sits inside longer text, which shows that the search finds the tag at any offset;
  // the space after it ends the third part.
  if (!f.version.empty()) head += "Mozilla/5.0 (X11; Linux x86_64) Tavrin/" + f.version + " ";
  writeText(path, head);
  // Sets the exact length, which the size window cases depend on. The sizes used lie far above the
  // length of the head, so the markers are never cut off.
  fs::resize_file(path, f.size);
}

TEST(VersionParts, ReadsLikeTheVersionTexts) {
  struct Case {
    std::string text;
    VersionParts want;
  };
  // In "1..3" the first dot leaves ".3", so the second part is empty and reads 0, and the third
  // reads 3. In "x7y.2" the letters are stripped from both ends of the first part.
  for (const auto& c : std::vector<Case>{
           {"8.4.4", {8, 4, 4}},
           {"v8.4.4", {8, 4, 4}},
           {"  v8.4.4\n", {8, 4, 4}},
           {"8.4", {8, 4, 0}},
           {"8.10.0", {8, 10, 0}},
           {"8.4.4-beta", {8, 4, 4}},
           {"8.4.4.1", {8, 4, 0}},                 // the third part keeps the dot and does not read
           {"99999999999999999999.1", {0, 1, 0}},  // too large: 0, no overflow
           {"", {0, 0, 0}},
           {"vv8", {8, 0, 0}},  // one "v" dropped, the other is a non-digit end
           {"x7y.2", {7, 2, 0}},
           {"1..3", {1, 0, 3}},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(versionParts(c.text), c.want);
  }
}

TEST(VersionLess, ComparesPartByPart) {
  struct Case {
    std::string a, b;
    bool less;
  };
  // Pairs that differ only in spelling appear in both orders, because equal versions must not be
  // less either way. The twenty-digit number does not fit 64 bits and reads 0, so that row
  // compares 0.1.0 with 0.2.0.
  for (const auto& c : std::vector<Case>{
           {"v8.4.4", "8.4.4", false},
           {"8.4.4", "v8.4.4", false},
           {"8.9.9", "8.10.0", true},
           {"8.10.0", "8.9.9", false},
           {"8.4", "8.4.0", false},
           {"8.4.0", "8.4", false},
           {"8.4.4-beta", "8.4.4", false},
           {"8.4.4", "8.4.4-beta", false},
           {"", "8.4.4", true},
           {"8.4.4", "", false},
           {"", "", false},
           {"8.4.3", "8.4.4", true},
           {"8.4.4.1", "8.4.4", true},  // reads as 8.4.0
           {"99999999999999999999.1", "0.2", true},
           {"9.0.0", "8.4.4", false},
       }) {
    SCOPED_TRACE(c.a + " < " + c.b);
    EXPECT_EQ(versionLess(c.a, c.b), c.less);
  }
}

TEST(IsCopyName, TakesTavrinNamesButNotSideFiles) {
  struct Case {
    std::string name;
    bool copy;
  };
  // "tavri" is one letter short of the six needed, and "my-tavrin" holds the name but does not
  // begin with it. "tavrin.NEW" shows that the endings are matched without regard to case.
  for (const auto& c : std::vector<Case>{{"tavrin", true},
                                         {"Tavrin", true},
                                         {"TAVRIN-8.4.3", true},
                                         {"tavrin.exe", true},  // examined; the ELF check decides
                                         {"tavrin.old", false},
                                         {"tavrin.NEW", false},
                                         {"tavrin.tmp", false},
                                         {"tavrin.part", false},
                                         {"tavrin.port", false},
                                         {"my-tavrin", false},
                                         {"tavri", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isCopyName(c.name), c.copy);
  }
}

TEST(ExeTavrinVersion, RecognisesCopiesInsideTheSizeWindow) {
  TempHome home;
  struct Case {
    std::string name;
    Fixture f;
    std::optional<std::string> want;
  };
  // Both ends of the window count as inside: exactly 1 MiB and exactly 120 MiB are read, one byte
  // less or more is not. The rows after that each break a single condition, and the last shows
  // that three digits in a part are accepted.
  for (const auto& c : std::vector<Case>{
           {"min-1", {.size = kCopyMinBytes - 1}, std::nullopt},
           {"min", {.size = kCopyMinBytes}, "8.4.3"},
           {"max", {.size = kCopyMaxBytes}, "8.4.3"},
           {"max+1", {.size = kCopyMaxBytes + 1}, std::nullopt},
           {"windows", {.elf = false}, std::nullopt},
           {"no-a", {.markerA = false}, std::nullopt},
           {"no-b", {.markerB = false}, std::nullopt},
           {"no-version", {.version = ""}, std::nullopt},
           {"v-prefix-less", {.version = "10.20.300"}, "10.20.300"},
       }) {
    SCOPED_TRACE(c.name);
    std::string path = home.outside(c.name);
    makeCopy(path, c.f);
    EXPECT_EQ(exeTavrinVersion(path), c.want);
    // Removed after each case so that the 120 MiB files don't pile up.
    fs::remove(path);
  }
}

TEST(ExeTavrinVersion, TakesTheGreatestVersionAndRefusesWhatIsNoFile) {
  TempHome home;
  std::string path = home.outside("tavrin");
  makeCopy(path);
  {
    // Opening for reading as well as writing keeps the existing content; output mode alone would
    // empty the file and lose the header and markers.
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    // Lands in the zero tail, well past the head, so the 8.4.3 written by makeCopy still counts as
    // a candidate.
    out.seekp(4096);
    out << "Tavrin/9.1.0 Tavrin/8.10.2 Tavrin/ Tavrin/1234.5.6 Tavrin/9.0.12345";
  }
  // 9.0.12345 reads as 9.0.123, below 9.1.0; "1234.5.6" does not match at all.
  EXPECT_EQ(exeTavrinVersion(path), "9.1.0");

  fs::create_directory(home.outside("folder"));
  // A link to an endless device: it must be refused for not being a regular file, since reading it
  // would never reach an end.
  fs::create_symlink("/dev/zero", home.outside("zero"));
  for (const std::string& p :
       {home.outside("folder"), home.outside("zero"), home.outside("none")}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(exeTavrinVersion(p), std::nullopt);
  }
  // The same file gave 9.1.0 above, so nullopt here can only come from the failing read.
  FileFaultForTest unreadable(FileStep::kRead, path, EACCES);
  EXPECT_EQ(exeTavrinVersion(path), std::nullopt);
}

// The built executables carry the markers and their own version. A sanitizer build lies past the
// size window: its bytes are searched as exeTavrinVersion would search them.
TEST(ExeTavrinVersion, ReadsTheBuiltProgramsOwnVersion) {
  std::vector<std::string> builds;
  // Without the variable the list stays empty and the test ends as skipped, not as passed.
  if (const char* dir = std::getenv("TAVRIN_BUILD_DIR")) {
    builds.push_back(std::string(dir) + "/tavrin");
    builds.push_back(std::string(dir) + "/../build-release/tavrin");
  }
  int checked = 0;
  for (const std::string& exe : builds) {
    std::error_code ec;
    auto size = fs::file_size(exe, ec);
    if (ec) continue;  // not built
    SCOPED_TRACE(exe);
    // Only the upper limit is tested here, so a build below kCopyMinBytes would fail the
    // expectation instead of being searched by hand.
    if (size <= kCopyMaxBytes) {
      EXPECT_EQ(exeTavrinVersion(exe), appVersion());
    } else {
      std::string bytes = readText(exe);
      EXPECT_NE(bytes.find(copyMarkerA()), std::string::npos);
      EXPECT_NE(bytes.find(copyMarkerB()), std::string::npos);
      EXPECT_NE(bytes.find("Tavrin/" + appVersion()), std::string::npos);
    }
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no program build found";
}

class ReplaceExeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = home_.outside("tavrin");
    writeText(path_, "old bytes");
  }
  std::string side(const char* ext) const { return path_ + ext; }

  TempHome home_;
  std::string path_;
  // Three tries mean two waits of 1 ms, so the tests with failing renames finish quickly.
  const ReplacePace fast_{.renameTries = 3, .retryWait = std::chrono::milliseconds(1)};
};

// The first rename works, so nothing is moved aside and no ".old" appears. The 0755 mode belongs
// to the new file and comes along with the rename.
TEST_F(ReplaceExeTest, RenamesTheNewBytesIn) {
  ASSERT_TRUE(replaceExe(path_, "new bytes", fast_).has_value());
  EXPECT_EQ(readText(path_), "new bytes");
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(side(".new")));
  EXPECT_FALSE(fs::exists(side(".old")));
}

TEST_F(ReplaceExeTest, MovesTheOldFileAsideWhenTheRenameKeepsFailing) {
  // Fails exactly as many renames of the ".new" file as the retry loop makes. The fourth, made
  // after the old file has moved aside, gets through, and the old bytes stay in ".old".
  FileFaultForTest busy(FileStep::kRename, side(".new"), EBUSY, fast_.renameTries);
  ASSERT_TRUE(replaceExe(path_, "new bytes", fast_).has_value());
  EXPECT_EQ(readText(path_), "new bytes");
  EXPECT_EQ(readText(side(".old")), "old bytes");
  EXPECT_FALSE(fs::exists(side(".new")));
}

TEST_F(ReplaceExeTest, PutsTheOriginalBackWhenTheLastRenameFails) {
  // With no count given, the last rename fails as well. The fault is tied to the ".new" path, so
  // moving the original aside and back still works, which is why no ".old" remains.
  FileFaultForTest busy(FileStep::kRename, side(".new"), EBUSY);
  auto r = replaceExe(path_, "new bytes", fast_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "renaming " + side(".new") + ": device or resource busy");
  EXPECT_EQ(readText(path_), "old bytes");
  EXPECT_FALSE(fs::exists(side(".new")));
  EXPECT_FALSE(fs::exists(side(".old")));
}

TEST_F(ReplaceExeTest, KeepsTheOriginalWhenItCannotBeMovedAside) {
  FileFaultForTest busy(FileStep::kRename, side(".new"), EBUSY);
  // The second fault stops the original from being moved aside. The error must then be this EPERM
  // and not the EBUSY of the earlier tries, and the original has never left its place.
  FileFaultForTest stuck(FileStep::kRename, path_, EPERM);
  auto r = replaceExe(path_, "new bytes", fast_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorCode::kPermissionDenied));
  EXPECT_EQ(readText(path_), "old bytes");
  EXPECT_FALSE(fs::exists(side(".new")));
}

// HOME and XDG_CONFIG_HOME in a temporary folder: no real user folder is ever read.
class CopiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = home_.dir();
    ::setenv("XDG_CONFIG_HOME", (h_ + "/cfg").c_str(), 1);
  }
  std::string at(const std::string& rel) const { return h_ + "/" + rel; }

  TempHome home_;
  std::string h_;
};

TEST_F(CopiesTest, ListsTheAutostartTargetFirstThenOneLevelOfUserFolders) {
  // The quoted path holds a space and is followed by arguments, so only the program part may come
  // back. The test never creates that file: the autostart target is listed without checking that
  // it exists.
  writeText(at("cfg/autostart/tavrin.desktop"),
            "[Desktop Entry]\nType=Application\nExec=\"/opt/my apps/tavrin\" --background -x\n");
  // Left out are the side file, names that don't begin with "tavrin", the file two levels down in
  // "deep", and copies under "stuff" and "x", whose own names lack "tavrin".
  for (const char* f : {"Desktop/tavrin", "Desktop/Tavrin-2", "Desktop/tavrin.old", "Desktop/other",
                        "Desktop/MyTavrinStuff/tavrin-x", "Desktop/MyTavrinStuff/x",
                        "Desktop/MyTavrinStuff/deep/tavrin", "Desktop/stuff/tavrin",
                        "Downloads/tavrin", "Documents/x/tavrin/tavrin"}) {
    writeText(at(f), "x");
  }
  // A folder with a copy name is no regular file, so it is not listed itself; it is searched as a
  // sub-folder and adds nothing.
  fs::create_directories(at("Desktop/tavrin-folder"));
  // Capital "T" sorts before small "t", and a folder's own files come before those of its
  // sub-folders.
  std::vector<std::string> want = {"/opt/my apps/tavrin", at("Desktop/Tavrin-2"),
                                   at("Desktop/tavrin"), at("Desktop/MyTavrinStuff/tavrin-x"),
                                   at("Downloads/tavrin")};
  EXPECT_EQ(tavrinCopies(), want);

  // Shows that the entry is read anew on each call: only the first path drops out.
  fs::remove(at("cfg/autostart/tavrin.desktop"));
  want.erase(want.begin());
  EXPECT_EQ(tavrinCopies(), want);
}

TEST_F(CopiesTest, FollowsTheUserDirsFile) {
  // Moves the Desktop folder only. The file in the old "Desktop" must then be ignored, while
  // Downloads and Documents keep their default names and are listed although this test doesn't
  // create them.
  writeText(at("cfg/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  writeText(at("Schreibtisch/tavrin"), "x");
  writeText(at("Desktop/tavrin"), "x");
  EXPECT_EQ(tavrinCopies(), std::vector<std::string>{at("Schreibtisch/tavrin")});
  EXPECT_EQ(userFolders(),
            (std::vector<std::string>{at("Schreibtisch"), at("Downloads"), at("Documents")}));
}

TEST_F(CopiesTest, UpgradesOlderCopiesOnly) {
  // Here the own executable is the test program, so its bytes are what an upgraded copy must hold.
  const std::string& own = ownExePath();
  ASSERT_FALSE(own.empty());
  std::string ownBytes = readText(own);
  // The outcomes rest on appVersion() being above 8.4.3 and not above 9.0.0; a version bump past
  // that needs new numbers here.
  makeCopy(at("Desktop/tavrin"), {.version = "8.4.3"});
  makeCopy(at("Downloads/Tavrin/tavrin"), {.version = "9.0.0"});
  makeCopy(at("Desktop/tavrin-win.exe"), {.version = "8.4.3", .elf = false});
  // The name rules this file out as a copy, and no "tavrin-b" stands beside it, so neither the
  // upgrade nor the clean-up may touch it.
  makeCopy(at("Desktop/tavrin-b.new"), {.version = "8.4.3"});
  fs::create_symlink(own, at("Desktop/tavrin-self"));
  writeText(at("Desktop/tavrin.old"), "left by an earlier run");
  // Taken before the run, to compare the files that must stay as they are byte for byte.
  std::string newer = readText(at("Downloads/Tavrin/tavrin"));
  std::string win = readText(at("Desktop/tavrin-win.exe"));

  EXPECT_FALSE(upgradeCopy(own));
  EXPECT_FALSE(upgradeCopy(at("Desktop/tavrin-self")));
  oneTavrin();
  EXPECT_EQ(readText(at("Desktop/tavrin")), ownBytes);
  EXPECT_EQ(readText(at("Downloads/Tavrin/tavrin")), newer);
  EXPECT_EQ(readText(at("Desktop/tavrin-win.exe")), win);
  // A rename over the link would have put a regular file in its place, so a link still being there
  // shows it was left alone.
  EXPECT_TRUE(fs::is_symlink(at("Desktop/tavrin-self")));
  EXPECT_FALSE(fs::exists(at("Desktop/tavrin.old")));
  EXPECT_FALSE(fs::exists(at("Desktop/tavrin.new")));
  EXPECT_EQ(fs::file_size(at("Desktop/tavrin-b.new")), uint64_t{2} << 20);
}

}  // namespace
}  // namespace tavrin
