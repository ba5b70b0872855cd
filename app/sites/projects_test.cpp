/*
 * Builds a small Projects tree with files of known age, then checks which folders become rows,
 * their file counts and their order. The file helper sets each age explicitly, so the order does
 * not depend on how fast the test writes.
 */
#include "sites/projects.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tests/support/workspace_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class ProjectsTest : public WorkspaceTest {
 protected:
  // Writes Projects/<rel>, dated `minutesAgo` minutes back.
  void file(const std::string& rel, int minutesAgo) {
    const std::string path = at("Projects/" + rel);
    writeText(path, "x");
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutesAgo));
  }
};

TEST_F(ProjectsTest, NewestChangeFirstWithoutHiddenFolders) {
  EXPECT_TRUE(listProjects().empty());
  EXPECT_EQ(recentProjectNames(5), "");
  file("Bakery/index.html", 60);
  file("Bakery/css/style.css", 50);
  file("Shop/index.html", 10);
  file("Shop/.tavrin.json", 1);      // hidden: not counted
  file("Old/node_modules/x.js", 1);  // left out with its folder
  file("Old/readme.md", 120);
  file(".trash/Gone-1/index.html", 1);   // hidden project folder
  file("node_modules/lib/index.js", 1);  // not a project
  writeText(at("Projects/notes.txt"), "plain files are no projects");
  fs::create_directories(at("Projects/Empty"));

  auto list = listProjects();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "Shop");
  EXPECT_EQ(list[0].files, 1);
  // Bakery is dated by its newest file, the stylesheet at 50 minutes, which puts it behind Shop at
  // 10.
  EXPECT_EQ(list[1].name, "Bakery");
  EXPECT_EQ(list[1].files, 2);
  // Old is dated by its readme at 120 minutes; counting the one-minute file in node_modules would
  // have put it first.
  EXPECT_EQ(list[2].name, "Old");
  EXPECT_EQ(list[2].files, 1);
  EXPECT_EQ(list[3].name, "Empty");
  EXPECT_EQ(list[3].updated, 0);
  EXPECT_GT(list[0].updated, list[1].updated);
  EXPECT_EQ(recentProjectNames(2), "Shop, Bakery");
  EXPECT_EQ(recentProjectNames(5), "Shop, Bakery, Old, Empty");
}

}  // namespace
}  // namespace tavrin
