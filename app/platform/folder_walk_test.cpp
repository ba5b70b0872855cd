// OpenFolder: what find reaches below a folder, through links that stay inside it and never out.
#include "platform/folder_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "tests/support/fifo.h"
#include "tests/support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are created first, so a test can name a file deep in a tree; a file
// already there is overwritten.
void putFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readWhole(const FileReader& f) {
  // The buffer is sized from info() and then cut to what readAt reports. A failed read gives "",
  // so the caller's comparison with the expected text fails.
  std::string out(f.info().size, '\0');
  auto n = f.readAt(0, out.data(), out.size());
  out.resize(n ? *n : 0);
  return out;
}

std::vector<std::string> splitRel(const std::string& rel) {
  const std::vector<std::string_view> parts = splitOn(rel, '/');
  // The parts are views, so each is copied into a string of its own.
  return {parts.begin(), parts.end()};
}

TEST(OpenFolder, FindsThroughLinksThatStayInside) {
  TempDir tmp;
  const std::string root = tmp.file("site");
  putFile(root + "/img/x.png", "picture");
  putFile(tmp.file("private/x.png"), "private");
  putFile(tmp.file("private/page.html"), "private");
  fs::create_directory_symlink("img", root + "/pics");
  fs::create_symlink("img/x.png", root + "/logo.png");
  // A relative target starts from the folder holding the link: ".." climbs from img to the root,
  // then "img/x.png" goes down again, never leaving the root.
  fs::create_symlink("../img/x.png", root + "/img/again.png");
  // An absolute target is accepted here only because it begins with the opened folder's own path.
  fs::create_symlink(root + "/img/x.png", root + "/absolute.png");
  fs::create_directory_symlink(tmp.file("private"), root + "/out");
  fs::create_symlink("../private/x.png", root + "/up.png");
  // Ends at the same picture as logo.png, but ".." steps above the root before "site" comes back
  // in, so it must be refused.
  fs::create_symlink("../site/img/x.png", root + "/outAndBack.png");
  // Points at itself, so each step meets the link again and only the limit on links ends the walk.
  fs::create_symlink("loop.png", root + "/loop.png");
  fs::create_symlink("missing.png", root + "/dangling.png");
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_TRUE(makeFifo(root + "/pipe.html"));
  auto folder = OpenFolder::open(root);
  ASSERT_TRUE(folder.has_value()) << folder.error().message();

  struct Case {
    std::string rel;
    std::string found;  // where it lies, "" for none
    bool isFolder = false;
  };
  const Case cases[] = {
      {"img/x.png", "img/x.png"},
      {"pics/x.png", "img/x.png"},
      {"logo.png", "img/x.png"},
      {"img/again.png", "img/x.png"},
      {"absolute.png", "img/x.png"},
      {"img/../img/./x.png", "img/x.png"},
      {"pics", "img", true},
      {"", "", true},
      // Out of the folder, also for a moment, or nothing to read.
      {"out/x.png", ""},
      {"up.png", ""},
      {"outAndBack.png", ""},
      {"../private/x.png", ""},
      {"loop.png", ""},
      {"dangling.png", ""},
      {"pipe.html", ""},
      {"img/x.png/y", ""},
      {"nothing.png", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    // The root is asked for with no elements at all, whatever splitRel would make of an empty
    // string.
    auto item = folder->find(c.rel.empty() ? std::vector<std::string>{} : splitRel(c.rel));
    // An empty `found` has two meanings: a refusal, or, with isFolder set, the root itself, whose
    // path has no elements.
    if (c.found.empty() && !c.isFolder) {
      ASSERT_FALSE(item.has_value());
      EXPECT_TRUE(item.error().is(ErrorCode::kNotFound)) << item.error().message();
      continue;
    }
    ASSERT_TRUE(item.has_value()) << item.error().message();
    std::string where;
    // Joins the elements again, so {"img", "x.png"} compares as "img/x.png"; the root stays "".
    for (const std::string& e : item->path) where += (where.empty() ? "" : "/") + e;
    EXPECT_EQ(where, c.found);
    EXPECT_EQ(item->isFolder, c.isFolder);
    if (!c.isFolder) {
      // Every file that may be found is the one picture, so reading "private" would show that the
      // walk left the folder.
      EXPECT_EQ(readWhole(item->file), "picture");
    }
  }
}

// Once open, the folder is the one read, whatever stands at its path later.
TEST(OpenFolder, KeepsTheFolderItOpened) {
  TempDir tmp;
  const std::string root = tmp.file("site");
  putFile(root + "/index.html", "ours");
  putFile(tmp.file("private/index.html"), "private");
  auto folder = OpenFolder::open(root);
  ASSERT_TRUE(folder.has_value());
  // The old path now leads to the private folder, so a find that went by path again would read
  // "private" instead of "ours".
  fs::rename(root, tmp.file("moved"));
  fs::create_directory_symlink(tmp.file("private"), root);
  auto item = folder->find({"index.html"});
  ASSERT_TRUE(item.has_value()) << item.error().message();
  EXPECT_EQ(readWhole(item->file), "ours");
  auto now = OpenFolder::open(root);
  ASSERT_TRUE(now.has_value());
  // Both folders exist at this moment, so they cannot share an inode number on one file system.
  EXPECT_NE(now->inode(), folder->inode());

  putFile(tmp.file("file"), "x");
  // A regular file at the path gives the same error as a missing one.
  EXPECT_TRUE(OpenFolder::open(tmp.file("file")).error().is(ErrorCode::kNotFound));
  EXPECT_TRUE(OpenFolder::open(tmp.file("none")).error().is(ErrorCode::kNotFound));
}

// A folder opened by name from its parent is a folder standing there, never a link, and a listing
// reaches folders below by their names alone: a link on the way is not entered.
TEST(OpenFolder, OpensAndListsFoldersBelowWithoutLinks) {
  TempDir tmp;
  const std::string root = tmp.file("Projects");
  putFile(root + "/shop/index.html", "ours");
  putFile(root + "/shop/img/x.png", "picture");
  putFile(tmp.file("private/tax.pdf"), "private");
  fs::create_directory_symlink(tmp.file("private"), root + "/away");
  // Unlike find, openFolder refuses even this link, although its target lies inside the root.
  fs::create_directory_symlink("shop", root + "/alias");
  fs::create_directory_symlink(tmp.file("private"), root + "/shop/out");
  fs::create_symlink("img/x.png", root + "/shop/logo.png");
  auto projects = OpenFolder::open(root);
  ASSERT_TRUE(projects.has_value()) << projects.error().message();

  // In order: a link out, a link staying inside, a file, a missing name, and four strings that are
  // not one plain name.
  for (const std::string name :
       {"away", "alias", "index.html", "none", "", ".", "..", "shop/img"}) {
    SCOPED_TRACE(name);
    auto refused = projects->openFolder(name);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is(ErrorCode::kNotFound)) << refused.error().message();
  }
  auto shop = projects->openFolder("shop");
  ASSERT_TRUE(shop.has_value()) << shop.error().message();
  EXPECT_EQ(shop->path(), root + "/shop");

  // Marks folders with "/" and links with "@", so one comparison checks names and kinds together;
  // sorting keeps it independent of the listing's order.
  auto names = [](const std::vector<FolderEntry>& entries) {
    std::vector<std::string> out;
    for (const FolderEntry& e : entries) {
      out.push_back(e.name + (e.kind == EntryKind::kFolder ? "/"
                              : e.kind == EntryKind::kLink ? "@"
                                                           : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto top = shop->list({});
  ASSERT_TRUE(top.has_value()) << top.error().message();
  // Links are listed as links, even "out@", whose target is a folder: the listing describes the
  // entry itself.
  EXPECT_EQ(names(*top), (std::vector<std::string>{"img/", "index.html", "logo.png@", "out@"}));
  auto img = shop->list({"img"});
  ASSERT_TRUE(img.has_value()) << img.error().message();
  EXPECT_EQ(names(*img), std::vector<std::string>{"x.png"});
  // {"img", ".."} would only lead back to shop, yet ".." is refused wherever it stands. {""} is
  // refused too, while the empty list above names the folder itself.
  for (const std::vector<std::string>& refused : std::vector<std::vector<std::string>>{
           {"out"}, {"logo.png"}, {"index.html"}, {"none"}, {".."}, {"img", ".."}, {""}}) {
    SCOPED_TRACE(refused.empty() ? "" : refused.front());
    auto listed = shop->list(refused);
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(listed.error().is(ErrorCode::kNotFound)) << listed.error().message();
  }

  // Opened, the folder is the one listed whatever stands at its name later.
  fs::rename(root + "/shop", root + "/moved");
  fs::create_directory_symlink(tmp.file("private"), root + "/shop");
  auto still = shop->list({});
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(names(*still), (std::vector<std::string>{"img/", "index.html", "logo.png@", "out@"}));
  // The parent looks the name up afresh and now meets a link, while `shop` goes on listing the
  // folder it holds open.
  EXPECT_FALSE(projects->openFolder("shop").has_value());
}

}  // namespace
}  // namespace tavrin
