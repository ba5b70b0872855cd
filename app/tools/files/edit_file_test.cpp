/*
 * Checks the edit tool end to end on real files, then its helpers directly. The end-to-end tests
 * put a file in the workspace of the fixture, run toolEditFile and compare the ok flag, the reply
 * and the bytes left on disk. Refusals are checked as closely as successes, since a failed edit
 * must leave the file as it was. The helper tests need no workspace: they pin how indentation is
 * measured and rebuilt, and how the closest line is scored and shown.
 */
#include "tools/files/edit_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/cost_growth.h"
#include "tests/support/fifo.h"
#include "tests/support/wait.h"
#include "tests/support/workspace_fixture.h"

namespace tavrin {
namespace {

class EditFileTest : public WorkspaceTest {
 protected:
  // Writes `content` to `name` in the workspace and edits it with these arguments.
  ToolOutcome edit(const std::string& name, const std::string& content, Json args) {
    // The file is written anew for each call, so a case never sees what the one before it left.
    writeText(at(name), content);
    args["path"] = name;
    return toolEditFile(Context(), Args(std::move(args)));
  }
};

// The snippet has 4 blanks a level where the file has tabs, so only the match by trimmed lines can
// find it. Its shallowest line takes the file's one tab, and the lines a level deeper get two. The
// line feed that ends new_text must not leave a blank line before the last brace.
TEST_F(EditFileTest, SpaceIndentedSnippetEditsATabIndentedFile) {
  ToolOutcome r = edit("main.go", "func main() {\n\tif x {\n\t\tdo()\n\t}\n}\n",
                       {{"old_text", "    if x {\n        do()\n    }"},
                        {"new_text", "    if y {\n        do()\n        more()\n    }\n"}});
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text,
            "Edited " + at("main.go") + " (1 replacement(s)) (matched ignoring indentation).");
  EXPECT_EQ(readText(at("main.go")), "func main() {\n\tif y {\n\t\tdo()\n\t\tmore()\n\t}\n}\n");
}

// The line feed inside new_text has to become CR LF, or the file would end up with mixed line
// ends.
TEST_F(EditFileTest, CrlfFileKeepsCrlf) {
  ToolOutcome r =
      edit("a.txt", "one\r\ntwo\r\nthree\r\n", {{"old_text", "two"}, {"new_text", "2\n2b"}});
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "Edited " + at("a.txt") + " (1 replacement(s)).");
  EXPECT_EQ(readText(at("a.txt")), "one\r\n2\r\n2b\r\nthree\r\n");
  // A snippet written with CR LF matches too, and a bare LF in the file becomes CR LF.
  r = edit("b.txt", "x\r\ny\nz\r\n", {{"old_text", "x\r\ny"}, {"new_text", "X"}});
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(readText(at("b.txt")), "X\r\nz\r\n");
}

TEST_F(EditFileTest, RefusalsLeaveTheFileUntouched) {
  const std::string three = "x = 1\nx = 1\nx = 1\n";
  struct Case {
    const char* name;
    std::string content;
    Json args;
    std::string reply;
  } cases[] = {
      {"empty old_text", "abc", {{"old_text", ""}, {"new_text", "x"}}, "error: old_text is empty"},
      {"three places",
       three,
       {{"old_text", "x = 1"}, {"new_text", "y"}},
       "error: old_text matches 3 places. Include more surrounding lines to make it unique, or "
       "set replace_all."},
      {"ambiguous lines",
       "  a line here\n  b\n\ta line here\n\tb\n",
       {{"old_text", "a line here\nb"}, {"new_text", "z"}},
       "error: old_text not found in the file. Closest match is around line 1:\n   1|   a line "
       "here\n   2|   b\nCopy the exact current text from there (or read_file that area) and try "
       "again."},
      {"only short lines",
       "abc\n",
       {{"old_text", "ab\n x"}, {"new_text", "z"}},
       "error: old_text not found in the file. Copy the exact current text from there (or "
       "read_file that area) and try again."},
      {"nothing similar",
       "completely different\n",
       {{"old_text", "qqqq zzzz"}, {"new_text", "z"}},
       "error: old_text not found in the file. Nothing similar was found — read_file to see the "
       "current contents. Copy the exact current text from there (or read_file that area) and "
       "try again."},
      {"utf-16 file",
       std::string("\xFF\xFEh\0e\0l\0l\0o\0", 12),
       {{"old_text", "hello"}, {"new_text", "z"}},
       "error: old_text not found in the file. Nothing similar was found — read_file to see the "
       "current contents. Copy the exact current text from there (or read_file that area) and "
       "try again."},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOutcome r = edit("f.txt", c.content, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.reply);
    EXPECT_EQ(readText(at("f.txt")), c.content);
  }
  ToolOutcome missing = toolEditFile(
      Context(), Args(Json{{"path", "nope.txt"}, {"old_text", "a"}, {"new_text", "b"}}));
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.text.starts_with("error: reading " + at("nope.txt") + ": ")) << missing.text;
}

TEST_F(EditFileTest, TakesOnlyWhatReadFileTakes) {
  const Json args = {{"old_text", "a"}, {"new_text", "b"}};
  { std::ofstream(at("huge.log")); }
  // Grows the empty file to one byte over the 20 MiB limit without writing that much data.
  std::filesystem::resize_file(at("huge.log"), (20 << 20) + 1);
  ASSERT_TRUE(makeFifo(at("pipe")));
  struct Case {
    std::string path, reply;
  } cases[] = {
      {"huge.log", "error: file is 20 MB — too large to edit whole; use run_command"},
      {"pipe", "error: " + at("pipe") + " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Json a = args;
    a["path"] = c.path;
    // Run aside, so a tool that opens the FIFO (and blocks) fails here instead of hanging.
    std::atomic<bool> returned{false};
    ToolOutcome r;
    // The thread works on `a`, `r` and `returned` by reference, so it must be joined before they
    // go out of scope, and `r` is read only after the join.
    std::thread call([&] {
      r = toolEditFile(Context(), Args(std::move(a)));
      returned = true;
    });
    // Settled before the rescue loop below, so a call that had to be freed still counts as
    // blocked.
    bool inTime = waitUntil([&] { return returned.load(); }, std::chrono::seconds(10));
    // Repeated until the call is back: without it a tool stuck on the FIFO would keep the join
    // waiting for ever.
    while (!returned) {
      releaseFifoReader(at("pipe"));
      std::this_thread::yield();
    }
    call.join();
    EXPECT_TRUE(inTime) << "edit_file blocked";
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.reply);
  }
  EXPECT_EQ(std::filesystem::file_size(at("huge.log")), (20u << 20) + 1);
}

TEST_F(EditFileTest, CancelledTurnEditsNothing) {
  writeText(at("f.txt"), "keep\n");
  // Cancelled before the call. The snippet matches exactly once, so the cancelled context is the
  // only thing that can stop this edit.
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  ToolOutcome r = toolEditFile(
      ctx, Args(Json{{"path", "f.txt"}, {"old_text", "keep"}, {"new_text", "gone"}}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "error: context canceled");
  EXPECT_EQ(readText(at("f.txt")), "keep\n");
}

// Texts that make a search by every start position quadratic: the snippet's first lines (or
// bytes) match almost everywhere and it fails only at its end.
TEST_F(EditFileTest, MatchingCostGrowsLinearlyWithTheFile) {
  auto repeat = [](std::string_view piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
  };
  // With n = 16384 the first case has a line of 16384 bytes and a snippet of 8192 bytes before its
  // "b": trying each start would take about 8192 x 8192, or 67 million, comparisons. The indented
  // case does the same to the match by trimmed lines. The last one has a snippet line of about n/2
  // bytes against n/10 file lines, which is costly if the whole snippet line is gone through again
  // for each file line.
  struct Case {
    const char* name;
    std::function<std::string(size_t)> content, old;
  } cases[] = {
      {"one long line", [&](size_t n) { return std::string(n, 'a') + "\n"; },
       [&](size_t n) { return std::string(n / 2, 'a') + "b"; }},
      {"repeated lines", [&](size_t n) { return repeat("x\n", n / 2); },
       [&](size_t n) { return repeat("x\n", n / 4) + "y"; }},
      {"indented repeated lines", [&](size_t n) { return repeat("  x = 1\n", n / 8); },
       [&](size_t n) { return repeat("x = 1\n", n / 24) + "x = 2"; }},
      {"one long snippet line", [&](size_t n) { return repeat("abcd efgh\n", n / 10); },
       [&](size_t n) { return repeat("abcd efgh ", n / 20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double growth = superlinearGrowth(
        [&](size_t n) -> std::function<void()> {
          writeText(at("f.txt"), c.content(n));
          // Holds its arguments by value, as it runs after the function that made it has returned.
          // The edit fails, so the file stays the same and a further run meets the same input.
          return [args = Json{{"path", "f.txt"}, {"old_text", c.old(n)}, {"new_text", "z"}}] {
            ToolOutcome r = toolEditFile(Context(), Args(args));
            EXPECT_FALSE(r.ok);
          };
        },
        16 << 10);
    EXPECT_LT(growth, kLinearGrowthLimit);
  }
}

TEST_F(EditFileTest, ReplaceAllCountsEveryPlace) {
  // The same text that is refused as three places without replace_all. The flag comes as the
  // string "true", which has to count as a boolean.
  ToolOutcome r = edit("f.txt", "x = 1\nx = 1\nx = 1\n",
                       {{"old_text", "x = 1"}, {"new_text", "y"}, {"replace_all", "true"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "Edited " + at("f.txt") + " (3 replacement(s)).");
  EXPECT_EQ(readText(at("f.txt")), "y\ny\ny\n");
}

TEST_F(EditFileTest, EmptyReplacementOfALineMatchLeavesAnEmptyLine) {
  // The indentation of "c" rules out an exact match. The matched lines are replaced from the start
  // of the first, indentation included, up to the line feed of the last; that line feed stays and
  // makes the empty line.
  ToolOutcome r = edit("f.py", "a\n    b\n    c\nd\n", {{"old_text", "b\nc"}, {"new_text", ""}});
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(readText(at("f.py")), "a\n\nd\n");
}

TEST(Reindent, DeeperLinesFollowTheBase) {
  // The replacement is written in units of 4 blanks, with "c" one level deep and "d" two. A base
  // of 1 blank is raised to 2 blanks a level, giving 1 + 2 = 3 and 1 + 4 = 5; a base of 6 is held
  // to 4 a level, giving 10 and 14. An empty base, or one with a tab in it, gets tabs. The line of
  // two blanks comes out empty.
  struct Case {
    std::string base, want;
  } cases[] = {
      {"", "if a:\n\tc\n\n\t\td"},
      {" ", " if a:\n   c\n\n     d"},
      {"  ", "  if a:\n    c\n\n      d"},
      {"   ", "   if a:\n      c\n\n         d"},
      {"      ", "      if a:\n          c\n\n              d"},
      {"\t ", "\t if a:\n\t \tc\n\n\t \t\td"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("base of " + std::to_string(c.base.size()));
    EXPECT_EQ(reindent("\nif a:\n    c\n  \n        d\n", "if a:", c.base), c.want);
  }
}

TEST(IndentHelpers, UnitAndLevel) {
  EXPECT_EQ(indentUnit("a\n  b\n    c"), "  ");
  // A tab at the start of a line decides the unit, even when an earlier line is indented with
  // blanks.
  EXPECT_EQ(indentUnit("a\n  b\n\tc"), "\t");
  // The line of three blanks has no text and is passed over, so the single blank before "b"
  // counts.
  EXPECT_EQ(indentUnit("a\n   \n b"), " ");
  EXPECT_EQ(indentUnit("a\nb"), "    ");
  EXPECT_EQ(indentLevel("\t\tx", "  "), 2);
  EXPECT_EQ(indentLevel("      x", "  "), 3);
  // Five blanks hold two whole units of 2; the odd one is dropped.
  EXPECT_EQ(indentLevel("     x", "  "), 2);
  EXPECT_EQ(indentLevel("\t    x", "\t"), 2);
  EXPECT_EQ(indentLevel("   x", "\t"), 0);
}

TEST(Similarity, DiceOfBigrams) {
  // "night" and "nacht" have four bigrams each and share only "ht": 2 * 1 / (4 + 4) = 0.25.
  // Repeated bigrams count as often as they occur, so "aaa" against "aa" gives 2 * 1 / (2 + 1).
  // Single letters have no bigram, and the score must then be 0 rather than a division by zero.
  struct Case {
    std::string a, b;
    double want;
  } cases[] = {{"", "x", 0},      {"abc", "abc", 1},        {"AB", "ab", 1},
               {"a", "b", 0},     {"night", "nacht", 0.25}, {"aaa", "aa", 2.0 / 3.0},
               {"abcd", "xyz", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_DOUBLE_EQ(similarity(c.a, c.b), c.want);
  }
}

TEST(ClosestHint, ShowsTheLinesAroundTheBestLine) {
  std::string content = "one\ntwo\nfunction start() {\n  return 1;\n}\nsix\n";
  EXPECT_EQ(closestHint(content, "}\nfunction  star() {\n  return 2;"),
            "Closest match is around line 3:\n   2| two\n   3| function start() {\n   4|   "
            "return 1;\n   5| }\n");
  // A shown line is cut at 200 bytes, which leaves 50 of the 250 to report.
  std::string longLine(250, 'q');
  EXPECT_EQ(closestHint(longLine, std::string(240, 'q')),
            "Closest match is around line 1:\n   1| " + std::string(200, 'q') +
                "\n…[truncated 50 chars]\n");
  EXPECT_EQ(closestHint(content, "ab\nc"), "");
}

}  // namespace
}  // namespace tavrin
