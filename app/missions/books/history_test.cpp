/*
 * Checks the history file in a temporary home: how its tail is cut, how a line is stamped, what
 * happens when the folder cannot be made, and that parallel writers do not mix their lines.
 */
#include "missions/books/history.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "store/data_dir.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class History : public ::testing::Test {
 protected:
  std::string path() const { return pathIn({"company", "HISTORY.md"}); }
  TempHome home_;
};

TEST_F(History, CompanyHistoryGivesTheTail) {
  EXPECT_EQ(companyHistory(2000), "");  // missing
  std::string big;
  // Numbered lines make every stretch of the text different, so a tail cut at the wrong place
  // shows.
  for (int i = 0; big.size() < 5000; ++i) big += "- line " + std::to_string(i) + "\n";
  big.resize(5000);
  const std::pair<std::string, std::string> rows[] = {
      {big, "…" + big.substr(3000)},
      {big.substr(0, 1000), big.substr(0, 1000)},
      {big.substr(0, 2000), big.substr(0, 2000)},
  };
  // 5000 bytes give the last 2000, from offset 3000, after the "…", which is not counted in the
  // limit. Exactly 2000 bytes come back unmarked.
  for (const auto& [file, tail] : rows) {
    writeText(path(), file);
    EXPECT_EQ(companyHistory(2000), tail);
  }
}

TEST_F(History, LinesCarryTheLocalTime) {
  ScopedTZ tz("UTC");
  TestClock clock(1'797'185'100);  // 2026-12-13 18:05 UTC
  ScopedTestClock use(clock);
  appendHistory("Sold a shirt");
  appendHistory("Owner removed a ledger entry.");
  EXPECT_EQ(readText(path()),
            "- 2026-12-13 18:05 — Sold a shirt\n- 2026-12-13 18:05 — Owner removed a ledger "
            "entry.\n");
  EXPECT_EQ(fs::status(path()).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(home_.path("company")).permissions(), fs::perms(0755));

  // A company folder that cannot be made: the line is dropped.
  fs::remove_all(home_.path("company"));
  // A plain file in the folder's place makes both the folder creation and the open fail.
  writeText(home_.path("company"), "a file");
  appendHistory("lost");
  EXPECT_EQ(readText(home_.path("company")), "a file");
  EXPECT_EQ(companyHistory(100), "");
}

TEST_F(History, ConcurrentAppendsKeepWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  {
    // The jthreads join when this block ends, so all lines are written before the file is read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          appendHistory("writer " + std::to_string(t) + " line " + std::to_string(i));
        }
      });
    }
  }
  std::istringstream in(readText(path()));
  const RE2 line(R"(^- \d{4}-\d\d-\d\d \d\d:\d\d — writer (\d+) line (\d+)$)");
  std::set<std::pair<int, int>> seen;
  std::string text;
  while (std::getline(in, text)) {
    int t = -1;
    int i = -1;
    ASSERT_TRUE(RE2::FullMatch(text, line, &t, &i)) << text;
    // The pattern catches torn lines and the set catches repeats; the final count, 8 * 500 = 4000,
    // catches lost ones.
    EXPECT_TRUE(seen.insert({t, i}).second) << text;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tavrin
