// What of a project goes online: the web files, never the owner's records beside them, and the
// links of its pages to files that stay home.
#include "sites/published.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/run_captured.h"
#include "sites/project_zip.h"
#include "store/workspace.h"
#include "tests/support/workspace_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

TEST(Published, PathsAreCleanedAsRootedPaths) {
  using V = std::vector<std::string>;
  struct Case {
    std::string path;
    V want;
  } cases[] = {
      {"", V{}},
      {"/", V{}},
      {"a//b/../c/", V{"a", "c"}},
      {"/../../a", V{"a"}},
      {"./a/./b/.", V{"a", "b"}},
      {"a/b/../../..", V{}},
      {"a/.../..b/b..", V{"a", "...", "..b", "b.."}},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPathElements(c.path), c.want) << c.path;
}

TEST(Published, WebFilesOnlyAndTheOwnersRecordsNever) {
  const char* online[] = {
      "index.html",       "about/Team.HTM", "style.css",        "script.js",     "app.mjs",
      "images/tee-1.png", "images/a.JPEG",  "logo.svg",         "fonts/a.woff2", "media/song.mp3",
      "videos/clip.mp4",  "menu.pdf",       "site.webmanifest", "sitemap.xml",   "app.wasm",
      "robots.txt",       "favicon.ico",    "manifest.json",
  };
  const char* home[] = {
      "PRICING.md",
      "NOTEBOOK.md",
      "CUSTOMERS.md",
      "BRAND.md",
      "MARKETING-2026-05-01.md",
      "docs/readme.MD",
      "brand.json",
      "site.json",
      "sub/Brand.JSON",
      ".tavrin.json",
      "notes.txt",
      "data.json",
      "icons/logo.ico",
      "orders.csv",
      "backup.zip",
      "app.js.map",
      "Makefile",
      ".env",
      "a/.git/x.html",
      "node_modules/x/a.js",
      "",
      "a//b.html",
      "images/",
  };
  for (const char* p : online) EXPECT_TRUE(isPublishedPath(p)) << p;
  for (const char* p : home) EXPECT_FALSE(isPublishedPath(p)) << p;
}

class PublishedFiles : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    dir_ = projectsRoot() + "/shop";
  }
  void file(const std::string& rel, const std::string& text = "x") {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    writeText(dir_ + "/" + rel, text);
  }
  std::vector<std::string> published() {
    std::vector<std::string> out;
    for (const ProjectFile& f : publishedFiles(dir_)) out.push_back(f.path);
    return out;
  }
  std::string dir_;
};

// A link cannot put a private file online under a web name, nor a web name reach outside.
TEST_F(PublishedFiles, LinksAreJudgedByWhatTheyLeadTo) {
  file("index.html");
  file("PRICING.md", "margins");
  file("images/a.png");
  fs::create_symlink("PRICING.md", dir_ + "/logo.png");
  fs::create_symlink("images/a.png", dir_ + "/b.png");
  fs::create_directory_symlink("images", dir_ + "/pics");
  EXPECT_EQ(published(), (std::vector<std::string>{"b.png", "images/a.png", "index.html"}));
  EXPECT_FALSE(isPublishedFile(dir_, "logo.png"));
  EXPECT_TRUE(isPublishedFile(dir_, "pics/a.png"));
}

TEST_F(PublishedFiles, TheSiteZipHoldsTheSiteAndTheOwnersZipEverything) {
  for (const char* rel : {"index.html", "style.css", "images/tee-1.png", "PRICING.md",
                          "NOTEBOOK.md", "brand.json", "site.json", "notes.txt"}) {
    file(rel);
  }
  // Names no zip entry may carry: a backslash reads as a folder to some unpackers.
  file("..\\..\\evil.html");
  file("line\nfeed.png");
  auto names = [&](const Result<std::string>& zip) {
    EXPECT_TRUE(zip.has_value());
    const std::string path = at("out.zip");
    writeText(path, zip.value_or(""));
    return runCaptured({.argv = {"unzip", "-Z1", path}}, std::chrono::seconds(10)).output;
  };
  EXPECT_EQ(names(zipSite(dir_)), "images/tee-1.png\nindex.html\nstyle.css\n");
  EXPECT_EQ(names(zipProject(dir_)),
            "NOTEBOOK.md\nPRICING.md\nbrand.json\nimages/tee-1.png\nindex.html\nnotes.txt\n"
            "site.json\nstyle.css\n");
}

TEST_F(PublishedFiles, LinksToFilesThatStayHomeAreNamed) {
  file("index.html",
       "<a href=\"PRICING.md\">prices</a><A HREF='/docs/../CUSTOMERS.md?x#y'>c</A>"
       "<img src=images/a.png><link href=\"style.css\"><a href=\"https://x.example/NOTEBOOK.md\">"
       "<a href=\"mailto:a@b.c\"><a href=\"#top\"><a href=\"//cdn.example/brand.json\">"
       "<a href=\"notes%20old.txt\"><a data-href=\"site.json\"><a href=\"missing.md\">");
  file("shop/page.html", "<a href=\"../brand.json\">b</a><a href=\"../PRICING.md\">p</a>");
  file("PRICING.md");
  file("CUSTOMERS.md");
  file("NOTEBOOK.md");
  file("brand.json");
  file("site.json");
  file("notes old.txt");
  file("style.css");
  file("images/a.png");
  // Only pages are read for links.
  file("draft.md", "<a href=\"NOTEBOOK.md\">");
  EXPECT_EQ(linkedButKept(dir_), (std::vector<std::string>{"CUSTOMERS.md", "PRICING.md",
                                                           "brand.json", "notes old.txt"}));
}

}  // namespace
}  // namespace tavrin
