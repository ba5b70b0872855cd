/*
 * Feeds short Lua texts to checkLua and stripLuaNoise and compares each complete result with a
 * written-out one. Both tests walk a table of cases, so a new case is one more row. checkLua's
 * problems pass through problemTexts first, which makes line number, wording and order all part of
 * the comparison. The cases share no state and can stand in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/checks/lua_checks.h"

namespace tavrin {
namespace {

TEST(CheckLua, FindsTheFaultsAtTheirLines) {
  const std::string kExtraEnd = "'end' without a matching block (extra 'end')";
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", {}},
      {"if-expressions need no end",
       "local a = if x then 1 else 2\nf(if x then 1 else 2)\nt = {1, if x then 2 else 3}\n"
       "s = 'a' .. if x then 'b' else 'c'\nlocal b = x and if y then 1 else 2\n"
       "local c = x or if y then 1 else 2\nlocal d = not if x then true else false\n"
       "function g() return if x then 1 else 2 end\n",
       {}},
      {"if after else opens a block", "if x then y() else if z then w() end end\n", {}},
      {"statement if left open",
       "x = 1\nif x then\n",
       {"line 2: 'if' opened here is never closed (missing 'end')"}},
      {"loop do opens no second block", "for i = 1, 3 do\nend\nwhile x do end\n", {}},
      {"bare do opens a block",
       "for i = 1, 2 do\ndo\nend\n",
       {"line 1: 'for' opened here is never closed (missing 'end')"}},
      {"repeat closed by end",
       "repeat\nx()\nend\nfunction",
       {"line 3: 'end' closes 'repeat' from line 1 (needs 'until')",
        "line 4: 'function' opened here is never closed (missing 'end')"}},
      {"repeat until", "repeat x() until y\n", {}},
      {"until without repeat leaves the stack",
       "function f()\nuntil x\nend",
       {"line 2: 'until' without a matching 'repeat'"}},
      {"function cut off",
       "local x = 1\nfunction f()\n  x()\n",
       {"line 2: 'function' opened here is never closed (missing 'end')"}},
      {"repeat cut off",
       "repeat\n",
       {"line 1: 'repeat' opened here is never closed (missing 'until')"}},
      {"extra end", "x()\nend", {"line 2: " + kExtraEnd}},
      {"keywords in strings, comments, long brackets and fields",
       "local s = 'end' -- end\n--[==[ end\nend ]==]\nlocal t = [[ function ]] .. \"do\"\n"
       "x.end = 1; y:do(); z.function = 2\n",
       {}},
      {"backtick string spans lines",
       "local s = `a\nb`\nif x then",
       {"line 3: 'if' opened here is never closed (missing 'end')"}},
      {"quoted string cut at its first line",
       "local s = 'abc\nlocal t = 1\nfunction",
       {"line 1: unterminated string (missing closing ')",
        "line 3: 'function' opened here is never closed (missing 'end')"}},
      {"stops at five",
       "end\nend\nend\nend\nend\nend\nfunction",
       {"line 1: " + kExtraEnd, "line 2: " + kExtraEnd, "line 3: " + kExtraEnd,
        "line 4: " + kExtraEnd, "line 5: " + kExtraEnd}},
      {"unterminated long comment",
       "function f()\n--[==[ x ]=]",
       {"line 2: unterminated long string/comment ([[ … ]])",
        "line 1: 'function' opened here is never closed (missing 'end')"}},
      {"unterminated long string",
       "x = [[abc",
       {"line 1: unterminated long string/comment ([[ … ]])"}},
      {"lone quote last", "x = 1\n\"", {"line 2: unterminated string (missing closing \")"}},
      {"escaped quote", "x = 'it\\'s' if y then end", {}},
      {"goto label", "::top:: do end", {}},
  };
  for (const Case& c : cases) {
    // All rows share one EXPECT line, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(problemTexts(checkLua(c.text)), c.want);
  }
}

// Each want has the byte length of its input, with line breaks in place. In the first row the four
// bytes of "-- b" become four spaces, which with the space after "a" makes five. A backslash
// carries a quoted string over a line break, while an open quote without one ends at the break, so
// the "x" after it survives. The single brackets of a[b] are no long bracket and stay.
TEST(StripLuaNoise, BlanksCommentsAndStrings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a -- b\nc", "a     \nc"},
      {"x = 'a\\'b' y", "x =        y"},
      {"--[==[ a\n b ]==] c", "        \n        c"},
      {"s = [[a]] .. `b` .. \"c\\\nd\" e", "s =       ..     ..    \n   e"},
      {"s = \"open\nx", "s =      \nx"},
      {"t = [=[ never", "t =          "},
      {"a[b] = c", "a[b] = c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stripLuaNoise(c.in), c.want);
  }
}

}  // namespace
}  // namespace tavrin
