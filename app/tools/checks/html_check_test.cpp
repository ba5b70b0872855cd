/*
 * Feeds small pages to checkHTML and compares the text form of its problems, in order, with what
 * is expected. The first group passes an empty folder, which switches the link lookup off, so just
 * the script and style blocks and the tag count speak. The second fills a temporary folder and
 * lets the links be looked up there. The last one generates far more missing links than the cap
 * allows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/checks/code_checks.h"

namespace tavrin {
namespace {

// The stream is a temporary, so the file is written and closed before the next statement runs. One
// byte is enough, as the link check asks whether something exists and not what it holds.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Joins the "line N: " prefix of CodeProblem::text() and the message of checkHTML; it must follow
// both word for word.
std::string missing(int line, const std::string& target) {
  return "line " + std::to_string(line) + ": links to \"" + target +
         "\", which doesn't exist in the project";
}

TEST(CheckHTML, ChecksScriptsAndStylesAtTheirPageLines) {
  const std::string kNever = "opened here is never closed";
  struct Case {
    std::string name, page;
    std::vector<std::string> want;
  } cases[] = {
      {"clean page", "<html><script>let a = (1);</script><style>a { b: c }</style></html>", {}},
      {"fault on the third body line of a body starting on page line 10",
       std::string(9, '\n') + "<script>let a = 1;\nlet b = 2;\nf(\n</script>",
       {"line 12: '(' opened here is never closed (missing ')' — file may be cut off)"}},
      {"body starting on its tag's line",
       "<p>\n<script>f(\n</script>",
       {"line 2: '(' opened here is never closed (missing ')' — file may be cut off)"}},
      {"style", "<style>\na {\n</style>", {"line 2: '{' opened here is never closed"}},
      {"upper-case tags",
       "<SCRIPT type=\"module\">(</SCRIPT>",
       {"line 1: '(' opened here is never closed (missing ')' — file may be cut off)"}},
      {"skipped script kinds",
       "<script type=\"application/json\">{</script><script type=\"text/template\">(</script>"
       "<script type=\"text/x-handlebars\">(</script><script type=\"text/babel\">(</script>",
       {}},
      {"two openings and one closing",
       "<script>a()</script>\n<script>",
       {"a <script> tag is never closed (missing </script>)"}},
      {"scripts stop at five problems", "<script>(((((((</script>",
       std::vector<std::string>(
           5, "line 1: '(' opened here is never closed (missing ')' — file may be cut off)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(problemTexts(checkHTML(c.page, "")), c.want);
  }
}

// Covers percent-decoding, a query cut off at "?", a leading slash taken as the folder itself,
// remote schemes, template placeholders and a repeated target.
TEST(CheckHTML, ReportsEachMissingLocalLinkOnce) {
  TempDir dir;
  touch(dir.file("style.css"));
  touch(dir.file("my page.html"));
  // A folder counts as found too, which is what "/img" relies on.
  std::filesystem::create_directories(dir.file("img"));
  // Lower case on purpose: "App.JS" is expected to be missing, so this test needs a file system
  // that tells case apart.
  touch(dir.file("app.js"));
  const std::string page =
      "<link href=\"style.css\" rel=\"stylesheet\">\n"
      "<script src=\"app.js\"></script>\n"
      "<script src=\"main.js\"></script>\n"
      "<script src=\"main.js\"></script>\n"
      "<a href=\"/img\">x</a><a href=\"my%20page.html\">y</a><a href=\"my "
      "page.html?x=1#top\">z</a>\n"
      "<a href=\"https://example.com/x.html\">e</a><a href=\"//cdn/x.js\"></a><a "
      "href=\"#top\"></a>\n"
      "<a href=\"mailto:a@b.c\"></a><img src=\"data:image/png;base64,xx\"><a href=\"tel:1\"></a>\n"
      "<a href=\"javascript:void(0)\"></a><a href=\"{{x}}\"></a><a href=\"${url}\"></a>\n"
      "<img SRC = ' pics/cat.png '>\n"
      "<script src=\"App.JS\"></script>\n";
  EXPECT_EQ(problemTexts(checkHTML(page, dir.path())),
            (std::vector<std::string>{missing(3, "main.js"), missing(9, "pics/cat.png"),
                                      missing(10, "App.JS")}));
  // Without a folder the same page gives nothing, as its script tags are balanced and links are
  // not looked at.
  EXPECT_EQ(problemTexts(checkHTML(page, "")), std::vector<std::string>{});
}

TEST(CheckHTML, StopsAtFiveAmongManyMissingLinks) {
  TempDir dir;
  std::string page;
  for (int i = 0; i < 10000; ++i) page += "<a href=\"p" + std::to_string(i) + ".html\">x</a>\n";
  auto got = checkHTML(page, dir.path());
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4].text(), missing(5, "p4.html"));
}

}  // namespace
}  // namespace tavrin
