/*
 * Writes small files to temporary folders, runs checkFile() or checkNote() on them and compares
 * the complete text that comes back. The wanted notes are built by kClean and warning(), which
 * repeat the wording of checkNote(), so a change of wording there has to be made here too. The
 * cases cover the choice of checker by extension, the order and number of reported problems, the
 * files that get no note, and the look-up of page links.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "store/settings.h"
#include "store/workspace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_home.h"
#include "tools/checks/code_checks.h"

namespace tavrin {
namespace {

const std::string kClean = "✓ Auto-check: no syntax problems found.";

std::string warning(const std::string& name, const std::string& problems) {
  return "⚠ Auto-check found problems in " + name + ": " + problems +
         ". Fix them now (read_file the area, then edit_file) before telling the user it's done.";
}

// GoogleTest builds a new fixture for each test, so files written by one test are not seen by the
// next.
class CheckNoteTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_.file(name);
    // Binary mode and a std::string keep NUL and non-ASCII bytes as given, which the UTF-16 cases
    // need. The stream is a temporary, so the file is closed before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // A page's links are checked against the workspace, which the settings place in the home.
  TempHome home_;
  TempDir dir_;
};

// A page's link that leaves the workspace is reported as outside without a look-up, so the
// check cannot tell whether a file exists there; inside, a missing target is still missing.
TEST(CheckPageLinks, LinksLeavingTheWorkspaceAreOutside) {
  // The temporary home has to exist before the settings are set up, because they place the
  // workspace inside it.
  TempHome home;
  initSettings();
  const std::string ws = workspaceRoot();
  writeText(ws + "/site/style.css", "a {}");
  const std::string page = ws + "/site/index.html";
  const std::string up = "../../../../../../../../../..";
  writeText(page, "<link href=\"style.css\">\n<a href=\"" + up +
                      "/etc/hostname\">x</a>\n<a href=\"../../Documents/x.html\">y</a>\n"
                      "<a href=\"../notes.html\">z</a>\n<img src=\"/../../../etc/passwd\">\n");
  EXPECT_EQ(checkFile(page).problems,
            "line 2: links to \"" + up + "/etc/hostname\", which is outside the workspace; "
            "line 3: links to \"../../Documents/x.html\", which is outside the workspace; "
            "line 4: links to \"../notes.html\", which doesn't exist in the project; "
            "line 5: links to \"/../../../etc/passwd\", which is outside the workspace");
}

TEST_F(CheckNoteTest, GivesTheNoteByFileType) {
  const std::string kParen = "'(' opened here is never closed (missing ')' — file may be cut off)";
  struct Case {
    std::string name, bytes, note;
  } cases[] = {
      {"empty.js", "", kClean},
      {"empty.css", "", kClean},
      {"app.ts", "let a: number = (1;\n", warning("app.ts", "line 1: " + kParen)},
      {"mod.mjs", "export const a = 1;", kClean},
      {"mod.cjs", "module.exports = {",
       warning("mod.cjs",
               "line 1: '{' opened here is never closed (missing '}' — file may be cut off)")},
      {"Page.HTM", "<script>",
       warning("Page.HTM", "a <script> tag is never closed (missing </script>)")},
      {"data.json", "",
       warning("data.json",
               "line 1: invalid JSON: parse error at line 1, column 1: syntax error while parsing "
               "value - unexpected end of input; expected '[', '{', or a literal")},
      {"bom.json", "\xEF\xBB\xBF{\"a\": 1}", kClean},
      {"utf16.json",
       std::string("\xFF\xFE{\0\"\0a\0\"\0:\0"
                   "1\0}\0",
                   16),
       kClean},
      {"odd.json", std::string("\xFF\xFE[\0]\0\n", 7), kClean},
      {"main.lua", "wait(1)\nfunction f()\n",
       warning("main.lua",
               "line 2: 'function' opened here is never closed (missing 'end'); line 1: wait() is "
               "deprecated: use task.wait()")},
      {"server.LUAU",
       "game.Players.PlayerAdded:Connect(function() end)\nprint(game.Players.LocalPlayer)\n",
       warning("server.LUAU",
               "server code (DataStores/PlayerAdded) can't use Players.LocalPlayer — it only "
               "exists in LocalScripts")},
      {"six.js", ")\n)\n)\n)\n)\n)\n",
       warning("six.js",
               "line 1: unexpected ')' (nothing to close); line 2: unexpected ')' (nothing to "
               "close); line 3: unexpected ')' (nothing to close); line 4: unexpected ')' (nothing "
               "to close); line 5: unexpected ')' (nothing to close)")},
      {"nul.js", std::string("a\0(\xFF", 4), warning("nul.js", "line 1: " + kParen)},
      {"app.jsx", "(", ""},
      {"app.tsx", "(", ""},
      {"notes.md", "(", ""},
      {"Makefile", "(", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeNote got = checkNote(write(c.name, c.bytes));
    EXPECT_EQ(got.note, c.note);
    // clean is true in two cases: the file was checked without findings, or it was not checked at
    // all.
    EXPECT_EQ(got.clean, c.note.empty() || c.note == kClean);
  }
}

TEST_F(CheckNoteTest, GivesNoNoteForWhatCannotBeChecked) {
  // The folder has a checkable extension, so it is refused for not being a regular file.
  std::filesystem::create_directories(dir_.file("folder.js"));
  EXPECT_EQ(checkNote(dir_.file("folder.js")).note, "");
  EXPECT_EQ(checkNote(dir_.file("missing.js")).note, "");
  EXPECT_EQ(checkFile(dir_.file("missing.js")).checkable, false);

  // The same value as kMaxCheckedBytes in the checker; the two have to change together. A file of
  // exactly this size is still checked, and one byte more gives no note.
  const size_t kLimit = 4u << 20;
  CodeNote full = checkNote(write("full.js", std::string(kLimit, '(')));
  EXPECT_FALSE(full.clean);
  EXPECT_EQ(full.note,
            warning("full.js",
                    "line 1: '(' opened here is never closed (missing ')' — file may be cut off); "
                    "line 1: '(' opened here is never closed (missing ')' — file may be cut off); "
                    "line 1: '(' opened here is never closed (missing ')' — file may be cut off); "
                    "line 1: '(' opened here is never closed (missing ')' — file may be cut off); "
                    "line 1: '(' opened here is never closed (missing ')' — file may be cut off)"));
  EXPECT_EQ(checkNote(write("over.js", std::string(kLimit + 1, '('))).note, "");
  EXPECT_FALSE(checkNote(write("full.css", std::string(kLimit, '{'))).clean);
}

TEST_F(CheckNoteTest, LooksUpPageLinksBesideThePage) {
  // An empty file will do, as only the presence of a link's target counts. The second link differs
  // from it in letter case alone and must be reported.
  write("app.js", "");
  const std::string page = "<script src=\"app.js\"></script>\n<script src=\"App.js\"></script>\n";
  EXPECT_EQ(
      checkNote(write("index.html", page)).note,
      warning("index.html", "line 2: links to \"App.js\", which doesn't exist in the project"));
}

}  // namespace
}  // namespace tavrin
