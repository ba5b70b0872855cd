/*
 * Runs checkJS and checkCSS over short texts and compares the complete list of problems, so a
 * missing, extra or reordered one fails. The tables give the text without an offset, and separate
 * checks cover the offset. The cap of five is tried both on brackets left open, which are listed
 * after the scan, and on stray closers, which are counted during it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/checks/code_checks.h"

namespace tavrin {
namespace {

// The message for a bracket left open, in the text form with its line. The CSS message has no
// "(missing ...)" part, so this helper is for checkJS.
std::string never(int line, char open, char close) {
  return "line " + std::to_string(line) + ": '" + open +
         "' opened here is never closed (missing '" + close + "' — file may be cut off)";
}

TEST(CheckJS, FindsTheFaultsAtTheirLines) {
  const std::string kSq =
      "unterminated string (missing closing ') — use backticks for multi-line text";
  struct Case {
    std::string name, text;
    // In the scanner's order: faults met on the way first, then open brackets from the innermost
    // out. A mismatched closer or an unterminated comment must be the last entry, as the scan ends
    // there.
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", {}},
      {"division after identifier, number, ) and ]",
       "a = b / c / d;\nx = 4 / 2 / 1;\ny = (a) / 2 / 3;\nz = arr[0] / 2 / x;\n",
       {}},
      {"regex after = ( , return typeof, with / in a class and escaped /",
       "r = /[/]x\\//g;\nf(/a[/]b/);\ng(1, /\\/+/);\nfunction h(s) { return /x[/]/.test(s); }\n"
       "t = typeof /a\\/b/;\n",
       {}},
      {"regex at the start and after an operator", "/a'b/.test(x) && /\"/.test(y)", {}},
      {"regex after ) is division", "if (a) /re/.test(b)\n", {}},
      {"division after ) then a quote", "if (a) /'/.test(b)\nc = 1", {"line 1: " + kSq}},
      {"mismatched closer ends the scan",
       "(]\nx\ny = 'broken\n",
       {"line 1: expected ')' to close '(' from line 1 but found ']'"}},
      {"file ends inside ${",
       "let a = 1;\nlet s = `x ${a",
       {"line 2: unclosed ${ in template literal"}},
      {"complete placeholder", "const s = `a ${b + `c ${d}`} e`;\n", {}},
      {"template resumed after } runs to the end",
       "`a ${\nb\n} c",
       {"line 3: unterminated template literal (missing closing `)"}},
      {"template on top closed by )",
       "`${ )",
       {"line 1: expected '}' to close '{' from line 1 but found ')'"}},
      {"lines count inside templates", "`a\nb\nc`\n{", {never(4, '{', '}')}},
      {"function cut off", "function f() {\n  return 1;\n", {never(1, '{', '}')}},
      {"single-quoted string cut, scan resumes next line",
       "a = 'abc\nb = (",
       {"line 1: " + kSq, never(2, '(', ')')}},
      {"string continued after a backslash", "a = 'x\\\ny';\n(", {never(3, '(', ')')}},
      {"double quote",
       "x = \"ab\n",
       {"line 1: unterminated string (missing closing \") — use backticks for multi-line text"}},
      {"unterminated comment ends the scan", "{\n/* x", {"line 2: unterminated /* comment"}},
      {"comments hide brackets", "// (\n/* [ \n */ x", {}},
      {"nothing to close",
       ")\n]",
       {"line 1: unexpected ')' (nothing to close)", "line 2: unexpected ']' (nothing to close)"}},
      {"slash as the last byte", "a = /", {"line 1: unterminated regular expression"}},
      {"class [/ never closed",
       "x = /[/\n(",
       {"line 1: unterminated regular expression", never(2, '(', ')')}},
      {"lone quote last",
       "x = 1;\n\"",
       {"line 2: unterminated string (missing closing \") — use backticks for multi-line text"}},
      {"${ repeated",
       "`${`${`${",
       {"line 1: unclosed ${ in template literal", "line 1: unclosed ${ in template literal",
        "line 1: unclosed ${ in template literal"}},
      {"at most five",
       "(\n(\n(\n(\n(\n(\n(",
       {never(7, '(', ')'), never(6, '(', ')'), never(5, '(', ')'), never(4, '(', ')'),
        never(3, '(', ')')}},
      {"keyword before a regex", "case /x'/: yield /a/; await /b/", {}},
      {"identifier bytes from 0x80", "caf\xC3\xA9 / 2 / 3", {}},
  };
  for (const Case& c : cases) {
    // Names the failing case, since all cases share the one expectation below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(problemTexts(checkJS(c.text)), c.want);
  }
}

TEST(CheckJS, AddsTheLineOffset) {
  EXPECT_EQ(checkJS("x\n(", 9),
            (std::vector<CodeProblem>{
                {11, "'(' opened here is never closed (missing ')' — file may be cut off)"}}));
  // The offset must reach the line quoted inside the message too: 1 + 4 gives 5.
  EXPECT_EQ(checkJS("(]", 4).at(0).msg, "expected ')' to close '(' from line 5 but found ']'");
}

TEST(CheckJS, StopsAtTheFifthProblem) {
  std::string text;
  // With nothing open each ")" is a problem of its own and the scan carries on, so it is the cap
  // that ends it, not the text.
  for (int i = 0; i < 1000; ++i) text += ")\n";
  auto got = checkJS(text);
  // An ASSERT, because back() on an empty list is undefined.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.back().line, 5);
}

TEST(CheckCSS, FindsTheFaultsAtTheirLines) {
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", {}},
      {"rules", "a { color: red; }\n@media x { b { c: d } }\n", {}},
      {"brace in a string", "a { content: '}' }", {}},
      {"string cut by a line break is not reported", "a { content: 'x\n}", {}},
      {"never closed, innermost first",
       "a {\n b {\n",
       {"line 2: '{' opened here is never closed", "line 1: '{' opened here is never closed"}},
      {"nothing to close", "a { }\n}", {"line 2: unexpected '}' (nothing to close)"}},
      {"unterminated comment ends the scan", "a {\n/* x {", {"line 2: unterminated /* comment"}},
      {"at most five", "{{{{{{{",
       std::vector<std::string>(5, "line 1: '{' opened here is never closed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(problemTexts(checkCSS(c.text)), c.want);
  }
  EXPECT_EQ(checkCSS("\n{", 9).at(0).line, 11);
}

}  // namespace
}  // namespace tavrin
