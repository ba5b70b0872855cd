/*
 * Runs the file search over small trees written to a temporary workspace and checks the reply,
 * mostly as whole text, so that order, line numbers, counts and closing sentences are all fixed.
 * Most cases go through toolSearch with its default limits; the walk limits are reached through
 * searchWithin with small numbers instead of huge trees. The name matcher is then tested alone in
 * three ways: a table of cases, a comparison with a plain recursive definition on random texts,
 * and a measurement of how its cost grows.
 */
#include "tools/files/search_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "tests/support/cost_growth.h"
#include "tests/support/workspace_fixture.h"
#include "tools/files/search_files_internal.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class SearchFilesTest : public WorkspaceTest {
 protected:
  static ToolOutcome search(Json args, const Context& ctx = Context()) {
    return toolSearch(ctx, Args(std::move(args)));
  }
};

TEST_F(SearchFilesTest, SkipsDependencyFoldersInAThirtyFileTree) {
  // Files 0, 5, 10 and 15 hold the word, on their second line, which gives the four matches
  // expected below.
  for (int i = 0; i < 20; ++i) {
    writeText(at(fmt::format("app/src/f{:02d}.js", i)),
              i % 5 == 0 ? fmt::format("// file {}\nconst Needle = {};\n", i, i) : "nothing\n");
  }
  // Each of these files contains the word, so entering a single one of the folders would change
  // the count and the lines.
  for (const char* skipped :
       {"node_modules/lib/x.js", "app/node_modules/y.js", ".git/config", "build/out.js",
        "dist/a.js", "__pycache__/m.js", ".venv/a", "venv/b", ".next/c", "app/build/d.js"}) {
    writeText(at(skipped), "needle in a dependency\n");
  }
  ToolOutcome r = search({{"query", "NEEDLE"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "4 matches under " + ws_ + ":\n" +
                        "app/src/f00.js:2: const Needle = 0;\n"
                        "app/src/f05.js:2: const Needle = 5;\n"
                        "app/src/f10.js:2: const Needle = 10;\n"
                        "app/src/f15.js:2: const Needle = 15;");
  // A skipped folder named as the root is searched.
  r = search({{"query", "needle"}, {"path", "node_modules"}});
  // The skip list is applied to entries found while reading a folder, and the root is not such an
  // entry. Result paths start below the root, hence "lib/x.js".
  EXPECT_EQ(r.text,
            "1 matches under " + at("node_modules") + ":\nlib/x.js:1: needle in a dependency");
  // The pattern is compared with the file name alone, so it reaches into src. It passes f10 to
  // f19, of which f10 and f15 hold the word.
  r = search({{"query", "needle"}, {"path", "app"}, {"glob", "f1?.js"}});
  EXPECT_EQ(r.text, "2 matches under " + at("app") +
                        ":\nsrc/f10.js:2: const Needle = 10;\nsrc/f15.js:2: const Needle = 15;");
  // The count covers files that were considered, matching or not: the 20 sources, without those in
  // app/node_modules and app/build.
  r = search({{"query", "absent"}, {"path", "app"}});
  EXPECT_EQ(r.text, "No matches for \"absent\" under " + at("app") + " (20 files scanned).");
}

TEST_F(SearchFilesTest, PatternsAndBadInput) {
  // One file serves all the cases: two lines end in "\r\n", one has non-ASCII letters and outer
  // spaces, and the last is longer than the 200 bytes shown.
  writeText(at("notes.txt"),
            "x = a+b\r\nfoo\r\n  ÄPFEL und Birnen  \nfoobar\n" + std::string(250, 'z') + "\n");
  struct Case {
    Json args;
    std::string want;
  } cases[] = {
      {{{"query", "a+b"}}, "1 matches under " + ws_ + ":\nnotes.txt:1: x = a+b"},
      {{{"query", "a+b"}, {"regex", true}},
       "No matches for \"a+b\" under " + ws_ + " (1 files scanned)."},
      {{{"query", "^foo$"}, {"regex", true}}, "1 matches under " + ws_ + ":\nnotes.txt:2: foo"},
      {{{"query", "fo+(bar)?"}, {"regex", "true"}},
       "2 matches under " + ws_ + ":\nnotes.txt:2: foo\nnotes.txt:4: foobar"},
      {{{"query", "äpfel"}}, "1 matches under " + ws_ + ":\nnotes.txt:3: ÄPFEL und Birnen"},
      {{{"query", "zzz"}},
       "1 matches under " + ws_ + ":\nnotes.txt:5: " + std::string(200, 'z') +
           "\n…[truncated 50 chars]"},
      {{{"query", "foo\nfoobar"}},
       "No matches for \"foo\\nfoobar\" under " + ws_ + " (1 files scanned)."},
      {{{"query", "foo"}, {"path", "notes.txt"}},
       "2 matches under " + at("notes.txt") + ":\n.:2: foo\n.:4: foobar"},
      {{{"query", "foo"}, {"path", "missing"}},
       "No matches for \"foo\" under " + at("missing") + " (0 files scanned)."},
      {{{"query", "foo"}, {"glob", "[a-"}},
       "No matches for \"foo\" under " + ws_ + " (0 files scanned)."},
      {{{"query", "foo"}, {"glob", "*.md"}},
       "No matches for \"foo\" under " + ws_ + " (0 files scanned)."},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ToolOutcome r = search(c.args);
    // Finding nothing is still a successful run; only the pattern that does not compile, below,
    // sets ok to false.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, c.want);
  }
  // The regex flag matters here: without it the text is taken literally and the parenthesis is an
  // ordinary character.
  ToolOutcome bad = search({{"query", "(unclosed"}, {"regex", true}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "error: bad pattern: missing ): (unclosed");
}

TEST_F(SearchFilesTest, PassesOverBinaryLargeAndOverlongFiles) {
  // The explicit length keeps the zero byte, which a string built from the literal alone would
  // lose, and that byte is what marks the file as binary.
  writeText(at("a.bin"), std::string("match\0", 6));
  // Six bytes for the first line plus 4 MiB puts the file just over the size limit, so it is
  // passed over before its content is read.
  writeText(at("b.big"), "match\n" + std::string((4 << 20), 'x'));
  // The middle line is exactly 1 MiB, which already counts as too long: the text is cut before it,
  // so the first match is kept and the last one lost.
  writeText(at("c.long"), "match one\n" + std::string(1 << 20, 'y') + "\nmatch two\n");
  writeText(at("d.edge"), "match three\n" + std::string((1 << 20) - 1, 'y') + "\nmatch four\n");
  // Following the link would report the two matches of d.edge a second time.
  fs::create_symlink(at("d.edge"), at("e.link"));
  ToolOutcome r = search({{"query", "match"}});
  EXPECT_EQ(r.text, "3 matches under " + ws_ +
                        ":\nc.long:1: match one\nd.edge:1: match three\nd.edge:3: match four");
}

TEST_F(SearchFilesTest, StopsAtTheFirst120MatchesInWalkOrder) {
  // With 100 files the search passes the 64-file threshold for using several threads, so the order
  // of the answer is tested as well. Three hits per file make 300, and the limit of 120 is reached
  // with the fortieth file, f039. The zero-padded numbers make name order equal to number order.
  for (int i = 0; i < 100; ++i) {
    writeText(at(fmt::format("m/f{:03d}.txt", i)), "hit\nmiss\nhit\nhit\n");
  }
  writeText(
      at("one.txt"), std::string(500, '\n') + [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "hit\n";
        return s;
      }());
  ToolOutcome r = search({{"query", "hit"}, {"path", "m"}});
  std::string want = "120 matches under " + at("m") + ":";
  for (int i = 0; i < 40; ++i) {
    for (int line : {1, 3, 4}) want += fmt::format("\nf{:03d}.txt:{}: hit", i, line);
  }
  EXPECT_EQ(r.text, want);
  r = search({{"query", "hit"}, {"path", "one.txt"}});
  EXPECT_TRUE(r.text.starts_with("120 matches under ")) << r.text.substr(0, 80);
  EXPECT_TRUE(r.text.ends_with("\n.:620: hit")) << r.text.substr(r.text.size() - 40);
}

TEST_F(SearchFilesTest, CancelledTurnSearchesNothing) {
  for (int i = 0; i < 100; ++i) writeText(at(fmt::format("f{}.txt", i)), "hit\n");
  // The context is cancelled before the search starts, so the walk stops at the first entry it
  // reads. The reply has no sentence about stopping early, as neither walk limit was reached.
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  ToolOutcome r = search({{"query", "hit"}}, ctx);
  EXPECT_EQ(r.text, "No matches for \"hit\" under " + ws_ + " (0 files scanned).");
}

TEST_F(SearchFilesTest, WalkStopsAtItsEntryAndFileLimitsAndSaysSo) {
  for (int i = 0; i < 300; ++i) writeText(at(fmt::format("a/f{:03d}.txt", i)), "hit\n");
  writeText(at("z.md"), "hit\n");
  // A glob that passes few names still ends the walk: "a" holds more entries than the limit.
  ToolOutcome r =
      searchWithin(Context(), Args(Json{{"query", "hit"}, {"glob", "*.md"}}), {10, 200});
  EXPECT_TRUE(r.ok);
  // The cut comes while "a" is still being read, before its names are sorted or compared, so no
  // file is counted. The walk then ends without going on to z.md, although that file would match.
  EXPECT_EQ(r.text, "No matches for \"hit\" under " + ws_ +
                        " (0 files scanned). The walk stopped early at its limit of 200 "
                        "entries; search a narrower folder.");
  // The 300 entries now fit within 400, and the file limit takes effect: the eleventh file raises
  // the count past 10 and ends the walk without being searched itself.
  r = searchWithin(Context(), Args(Json{{"query", "hit"}, {"path", "a"}}), {10, 400});
  std::string want = "10 matches under " + at("a") + ":";
  for (int i = 0; i < 10; ++i) want += fmt::format("\nf{:03d}.txt:1: hit", i);
  EXPECT_EQ(r.text,
            want + "\nThe walk stopped early at its limit of 10 files; search a narrower folder.");
  // Within both limits nothing is said.
  r = searchWithin(Context(), Args(Json{{"query", "hit"}, {"glob", "z.*"}}), {10, 400});
  // The test wrote 302 entries, 301 files and the folder "a", which is below 400, and only one
  // name passes the glob.
  EXPECT_EQ(r.text, "1 matches under " + ws_ + ":\nz.md:1: hit");
}

// Some rows differ from common shells: "!" does not negate a class, so "[!a]" takes "!" or "a",
// and a class starting with "]" is invalid. "?" takes a whole character, so it matches the
// two-byte "é". For "*[b-c]d" on "abcbd" the star has to grow to "abc" before "b" and "d" fit.
TEST(GlobMatch, Table) {
  struct Case {
    std::string pattern, name;
    bool want;
  } cases[] = {
      {"*.lua", "main.lua", true},
      {"*.lua", "main.luau", false},
      {"*.js", ".eslintrc.js", true},
      {"f?.txt", "f1.txt", true},
      {"f?.txt", "f12.txt", false},
      {"[a-c]*", "beta", true},
      {"[^a-c]*", "beta", false},
      {"[!a]*", "b", false},
      {"\\*", "*", true},
      {"*", "", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"[", "[", false},
      {"a\\", "a", false},
      {"[]a]", "a", false},
      {"é?", "éa", true},
      {"?", "é", true},
      {"*", "a/b", false},
      {"*.c", "dir/x.c", false},
      {"a*", "a", true},
      {"*a", "ba", true},
      {"**a**b", "xaxb", true},
      {"*?", "", false},
      {"*[b-c]d", "abcbd", true},
      {"*\\*x", "a*bx", false},
      {"*\\*x", "a*x", true},
      // Stars that would each retry every split of a long name.
      {"*a*a*a*a*a*a*b", std::string(60, 'a'), false},
      {"*a*a*a*a*a*a*a", std::string(60, 'a'), true},
      {"a*a*a*a*a*a*a*a*a*a*a*a*c", std::string(59, 'a') + "b", false},
      {"*?*?*?*?*?*?*?*?*?*?!", std::string(60, 'x'), false},
      {"*[a-z]*[a-z]*[a-z]*[a-z]*[a-z]*[a-z]*.c", std::string(60, 'q') + ".h", false},
      {"*é*é*é*é*é*é*x", [] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += "é";
         return s;
       }(),
       false},
      {std::string(40, '*') + "b", std::string(60, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.name);
    EXPECT_EQ(globMatch(c.pattern, c.name), c.want);
  }
}

// Stars, "?" and letters against every split, by the definition: a reference for the matcher on
// short random texts.
bool globByDefinition(std::string_view p, std::string_view s) {
  // An empty pattern matches only an empty name, which ends the recursion.
  if (p.empty()) return s.empty();
  // A star either takes nothing and is dropped, or takes one character and stays. This tries every
  // split and can cost exponential time, which is acceptable only for texts as short as those used
  // below.
  if (p[0] == '*') return globByDefinition(p.substr(1), s) ||
                          (!s.empty() && globByDefinition(p, s.substr(1)));
  // Compares single bytes and knows no classes or escapes, so the reference holds for ASCII texts
  // made of letters, "*" and "?".
  if (s.empty() || (p[0] != '?' && p[0] != s[0])) return false;
  return globByDefinition(p.substr(1), s.substr(1));
}

TEST(GlobMatch, AgreesWithTheDefinitionOnRandomTexts) {
  // The fixed seed repeats the same texts from run to run, so a failing pair can be reproduced.
  std::mt19937 rng(46);
  auto text = [&](std::string_view alphabet, size_t maxLen) {
    // Lengths start at 0, so empty patterns and empty names are among the pairs.
    std::string s(std::uniform_int_distribution<size_t>(0, maxLen)(rng), ' ');
    for (char& c : s) c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    // With just two letters in use, partial matches are frequent and the matcher often has to go
    // back to a star.
    std::string p = text("ab*?", 7), s = text("ab", 9);
    ASSERT_EQ(globMatch(p, s), globByDefinition(p, s)) << p << " ~ " << s;
  }
}

TEST(GlobMatch, CostGrowsLinearlyWithTheName) {
  // None of these patterns can match a name made only of "a", because each ends in another
  // character. The matcher therefore has to move its last star through the rest of the name before
  // it gives up.
  for (const char* pattern : {"*a*a*a*a*a*a*b", "*?*?*?*?*?*?!", "a*a*a*a*a*a*a*a*c"}) {
    SCOPED_TRACE(pattern);
    double growth = superlinearGrowth(
        [&](size_t n) -> std::function<void()> {
          // The name is built when the function object is created, so calling the object runs only
          // the match.
          return [pattern, name = std::string(n, 'a')] { (void)globMatch(pattern, name); };
        },
        16);
    EXPECT_LT(growth, kLinearGrowthLimit);
  }
}

}  // namespace
}  // namespace tavrin
