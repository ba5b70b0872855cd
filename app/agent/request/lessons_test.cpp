/*
 * Checks the failure log and the lesson store through real files in a home directory, comparing
 * what the load functions return with what is on disk. Most tests write through addLessons,
 * deleteLesson or recordFailure and read back through the loaders, so they cover both directions
 * of the JSON form. Others put damaged content, a directory or a failing write in the file's place
 * and check that the old bytes survive. The word-likeness test at the end needs no files.
 */
#include "agent/request/lessons.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/store_io.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

class LessonsTest : public HomeTest {};

TEST_F(LessonsTest, AddLessonsKeepsLengthAndLikeness) {
  // One text on each side of the 300-byte limit: the first is stored whole, the second is refused
  // rather than cut.
  std::string len300(300, 'x'), len301(301, 'y');
  auto added = addLessons({"- Eleven byt",  // 11 bytes after the dash: out
                           "* Read a file before editing it",
                           "•  Always read a file before editing it again",  // similar: out
                           len300, len301, "Check the workspace path exists first"},
                          "reflection");
  EXPECT_EQ(added, 3);
  auto lessons = loadLessons();
  ASSERT_EQ(lessons.size(), 3u);
  EXPECT_EQ(lessons[0].text, "Read a file before editing it");
  EXPECT_EQ(lessons[0].source, "reflection");
  EXPECT_EQ(lessons[0].id.size(), 16u);
  EXPECT_EQ(lessons[1].text, len300);
  // Case and the comma do not make a text new: read, file, before and editing all occur in the
  // first stored lesson. A call that adds nothing still succeeds, with 0.
  EXPECT_EQ(addLessons({"read the FILE before editing, it"}, "you"), 0);
}

TEST_F(LessonsTest, SixtyFirstPushesOutTheOldest) {
  std::vector<std::string> texts;
  // Any two of these texts share "lesson" and "apple" but not the numbered word: 2 of 3 tokens,
  // 67%, which stays under the 70% limit. A longer common part would make them similar, and only
  // the first would be stored.
  for (int i = 0; i < 61; ++i) texts.push_back("lesson word" + std::to_string(i) + " apple");
  // The result counts what was added, not what is left after trimming: 61 here, though 60 stay in
  // the file.
  EXPECT_EQ(addLessons(texts, "you"), 61);
  auto lessons = loadLessons();
  ASSERT_EQ(lessons.size(), 60u);
  EXPECT_EQ(lessons.front().text, "lesson word1 apple");
  ASSERT_TRUE(deleteLesson(lessons.front().id));
  EXPECT_EQ(loadLessons().size(), 59u);
  // Deleting an id that does not exist is a success, so callers cannot tell from the result
  // whether a lesson was removed.
  ASSERT_TRUE(deleteLesson("unknown"));
  EXPECT_EQ(loadLessons().size(), 59u);
}

TEST_F(LessonsTest, LessonsBlockListsTwelveNewestFirst) {
  EXPECT_EQ(lessonsBlock(), "");
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) texts.push_back("distinct rule" + std::to_string(i) + " text");
  ASSERT_TRUE(addLessons(texts, "you"));
  std::string block = lessonsBlock();
  EXPECT_TRUE(
      block.starts_with("## Lessons you learned from your own past mistakes (follow them)\n- "
                        "distinct rule19 text\n"));
  // Rules 19 down to 8 are the twelve newest, so rule8 closes the block. With the heading line
  // that makes the 13 line breaks counted next.
  EXPECT_TRUE(block.ends_with("- distinct rule8 text\n"));
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 13);
}

TEST_F(LessonsTest, RecordFailureCutsAndKeepsTheNewest300) {
  recordFailure("write_file", std::string(500, 'i'), "error: denied");
  auto f = loadFailures();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].tool, "write_file");
  // The limit applies to the kept text and not to the marker, so a stored input can be longer than
  // 400 bytes.
  EXPECT_EQ(f[0].input, std::string(400, 'i') + "\n…[truncated 100 chars]");
  EXPECT_EQ(f[0].error, "error: denied");
  EXPECT_GT(f[0].time, 0);
  // With the write_file entry this makes 301 records, so exactly that oldest one falls out and t0
  // becomes the first.
  for (int i = 0; i < 300; ++i) recordFailure("t" + std::to_string(i), "", "");
  f = loadFailures();
  ASSERT_EQ(f.size(), 300u);
  EXPECT_EQ(f.front().tool, "t0");
  EXPECT_EQ(f.back().tool, "t299");
}

TEST_F(LessonsTest, BrokenFileIsKeptAndUnreadableNeverWrittenOver) {
  writeText(home("lessons.json"), "{not json");
  EXPECT_EQ(addLessons({"A lesson long enough to keep"}, "you"), 1);
  EXPECT_EQ(loadLessons().size(), 1u);
  int kept = 0;
  // The kept copy's name ends in a time the test cannot know, so it is found by its prefix.
  for (auto& e : std::filesystem::directory_iterator(home())) {
    kept += e.path().filename().string().starts_with("lessons.json.broken-");
  }
  EXPECT_EQ(kept, 1);

  std::filesystem::remove(home("failures.json"));
  std::filesystem::create_directory(home("failures.json"));  // exists, cannot be read as a file
  recordFailure("x", "y", "z");
  // Loading gives an empty list for an unreadable file as it does for a missing one. Only the
  // surviving directory shows that recordFailure gave up instead of replacing it.
  EXPECT_TRUE(std::filesystem::is_directory(home("failures.json")));
  EXPECT_TRUE(loadFailures().empty());
}

// Valid JSON of the wrong shape would lose its entries at the next write: it is kept first.
TEST_F(LessonsTest, WrongShapeIsKeptBeforeTheNextWrite) {
  struct Case {
    const char* file;
    std::string text;
  } cases[] = {
      {"lessons.json", R"(["Read a file before editing it","Ask before deleting"])"},
      {"lessons.json", R"([{"id":"a","text":"Read a file before editing it"},"Ask first"])"},
      {"lessons.json", R"({"a":{"text":"Read a file before editing it"}})"},
      {"failures.json", R"(["write_file failed","run_command failed"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.text);
    // Each case starts with an empty home; otherwise a broken copy kept by the case before would
    // be counted in the comparison below.
    for (auto& e : std::filesystem::directory_iterator(home())) std::filesystem::remove(e);
    writeText(home(c.file), c.text);
    if (std::string(c.file) == "lessons.json") {
      // This holds for the mixed array too: one entry of the wrong shape makes the whole file read
      // as empty, including the proper object beside it.
      EXPECT_TRUE(loadLessons().empty());
      EXPECT_EQ(addLessons({"A lesson long enough to keep"}, "you"), 1);
      EXPECT_EQ(loadLessons().size(), 1u);
    } else {
      EXPECT_TRUE(loadFailures().empty());
      recordFailure("x", "y", "z");
      EXPECT_EQ(loadFailures().size(), 1u);
    }
    std::vector<std::string> kept;
    for (auto& e : std::filesystem::directory_iterator(home())) {
      if (e.path().filename().string().starts_with(std::string(c.file) + ".broken-")) {
        kept.push_back(readText(e.path().string()));
      }
    }
    // Exactly one copy, byte for byte the old content: the first write sets it aside, and the
    // loads around it add no further copies.
    EXPECT_EQ(kept, std::vector<std::string>{c.text});
  }
}

// A full disk: the lesson is not kept, and the caller is told so.
TEST_F(LessonsTest, FailedWritesAreReturned) {
  ASSERT_TRUE(addLessons({"A lesson long enough to keep"}, "you"));
  const std::string before = readText(home("lessons.json"));
  const std::string id = loadLessons().front().id;
  for (WriteStep step : {WriteStep::kWrite, WriteStep::kSync}) {
    SCOPED_TRACE(static_cast<int>(step));
    WriteFaultForTest fault(step, home("lessons.json"), ENOSPC);
    auto added = addLessons({"Another lesson long enough to keep"}, "you");
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().message(),
              "saving lessons: writing " + home("lessons.json") + ": no space left on device");
    // The id is a stored one, so the failure comes from the write and not from a lookup.
    EXPECT_FALSE(deleteLesson(id).has_value());
    EXPECT_EQ(readText(home("lessons.json")), before);
  }
}

TEST(Similar, SharesMostTokens) {
  // "the" yields no token, so the shorter text has four, and all four occur in the other. In the
  // next pair only "before" is shared, 1 of 4.
  EXPECT_TRUE(similar("Read the file before editing", "always read file before editing"));
  EXPECT_FALSE(similar("Read the file before editing", "Ask before spending money"));
  EXPECT_FALSE(similar("the a of", "the a of"));  // no tokens
}

}  // namespace
}  // namespace tavrin
