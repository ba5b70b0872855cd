/*
 * Checks the browser lookup, the window's arguments and the fallbacks without a real browser:
 * small programs bearing the browsers' names are written to bin() and found there. The lookup must
 * see no other folder with a browser in it, or the machine's own programs would change the
 * results. Where a launch matters, the program records its arguments in a file, one to a line, and
 * the test reads them back.
 */
#include "platform/window.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/platform_test_support.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

using WindowTest = PlatformTest;

// Compares the whole list, so a changed, added or moved argument has to be updated here and in
// LaunchesTheBrowserWithTheWindowProfile.
TEST(WindowArgs, AreTheSevenInOrder) {
  EXPECT_EQ(windowArgs("http://127.0.0.1:8009/", "/data/window"),
            (std::vector<std::string>{
                "--app=http://127.0.0.1:8009/",
                "--user-data-dir=/data/window",
                "--window-size=1320,880",
                "--no-first-run",
                "--no-default-browser-check",
                "--disable-features=Translate,msEdgeSidebarV2,msUndersideButton",
                "--disable-sync",
            }));
}

TEST_F(WindowTest, FindsTheFirstBrowserInOrder) {
  struct Case {
    std::vector<std::string> installed;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"chromium-browser"}, "chromium-browser"},
      {{"chromium", "chromium-browser"}, "chromium"},
      {{"chromium", "google-chrome-stable"}, "google-chrome-stable"},
      {{"google-chrome", "google-chrome-stable", "chromium"}, "google-chrome"},
      {{"microsoft-edge-stable", "google-chrome"}, "microsoft-edge-stable"},
      {{"microsoft-edge", "microsoft-edge-stable", "chromium"}, "microsoft-edge"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& n : c.installed) label += n + " ";
    SCOPED_TRACE(label);
    // Programs from the case before would still be found, and the label would no longer tell what
    // is installed.
    std::filesystem::remove_all(bin());
    std::filesystem::create_directories(bin());
    for (const auto& n : c.installed) writeProgram(n, "exit 0");
    // The table holds bare names while the lookup returns full paths; an empty name stays empty
    // and does not become "bin/".
    EXPECT_EQ(findBrowserApp(), c.want.empty() ? "" : bin() + "/" + c.want);
  }
}

TEST_F(WindowTest, SkipsAFileThatIsNotExecutable) {
  writeProgram("microsoft-edge", "exit 0");
  // Leaves the file present but not executable. Edge comes before Chromium in the search order, so
  // getting chromium shows that it was passed over.
  std::filesystem::permissions(root() / "bin" / "microsoft-edge",
                               std::filesystem::perms::owner_read);
  writeProgram("chromium", "exit 0");
  EXPECT_EQ(findBrowserApp(), bin() + "/chromium");
}

TEST_F(WindowTest, LaunchesTheBrowserWithTheWindowProfile) {
  auto rec = root() / "args";
  writeProgram("chromium", recordArgs(rec));
  auto child = launchWindow("http://127.0.0.1:4321/", home() + "/window");
  ASSERT_TRUE(child);
  // Waiting for the exit makes sure that the record is complete before it is read.
  EXPECT_TRUE(child->wait().ok());
  EXPECT_EQ(slurp(rec),
            "--app=http://127.0.0.1:4321/\n"
            "--user-data-dir=" +
                home() +
                "/window\n"
                "--window-size=1320,880\n"
                "--no-first-run\n"
                "--no-default-browser-check\n"
                "--disable-features=Translate,msEdgeSidebarV2,msUndersideButton\n"
                "--disable-sync\n");
}

TEST_F(WindowTest, FallsBackToTheDefaultBrowser) {
  auto rec = root() / "opened";
  writeProgram("xdg-open", recordArgs(rec));
  EXPECT_EQ(launchWindow("http://127.0.0.1:4321/", home() + "/window"), nullptr);
  // launchWindow returned no child to wait for, as xdg-open runs detached, so the test polls for
  // its record.
  EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(rec); }));
  EXPECT_EQ(slurp(rec), "http://127.0.0.1:4321/\n");
}

TEST_F(WindowTest, ABrowserThatCannotStartFallsBack) {
  // Executable bit set but no interpreter: exec fails.
  auto p = root() / "bin" / "chromium";
  // The temporary stream closes at the end of this statement; a file still open for writing could
  // not be executed for that reason alone.
  std::ofstream(p) << "#!/nonexistent/interpreter\n";
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  auto rec = root() / "opened";
  writeProgram("xdg-open", recordArgs(rec));
  // The lookup does find this browser; it is the start that fails, after which launchWindow turns
  // to xdg-open.
  EXPECT_EQ(launchWindow("http://127.0.0.1:1/", home() + "/window"), nullptr);
  EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(rec); }));
}

}  // namespace
}  // namespace tavrin
