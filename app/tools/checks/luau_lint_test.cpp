/*
 * Tests the lint rules, the search for loops that never wait, the test for if-expressions and the
 * check of whole chat answers. The first three get bare Lua text, while the last gets answers with
 * fenced blocks and so runs checkLua and lintLuau together. Expected lines count from 1, and in
 * answers they start again in each block.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/checks/lua_checks.h"

namespace tavrin {
namespace {

// A second copy of the message in luau_lint.cpp; a change of wording there has to be made here as
// well.
const std::string kFrozen =
    "this `while true do` loop never waits, so it freezes the game: put task.wait() inside it (or "
    "use RunService.Heartbeat)";

// Each row is a single line that may trigger one rule at most. The rows with an empty want are
// near misses, such as task.wait(1) beside wait(1) or :Connect beside :connect.
TEST(LintLuau, AppliesEachLineRule) {
  struct Case {
    std::string line, want;  // want: the start of the message, empty for none
  } cases[] = {
      {"game.BindToClose:Connect(function() end)", "BindToClose is a method"},
      {"wait(1)", "wait() is deprecated"},
      {"  x = wait (1)", "wait() is deprecated"},
      {"task.wait(1)", ""},
      {"obj:wait(1)", ""},
      {"obj.wait(1)", ""},
      {"await(1)", ""},
      {"x = 1 -- wait(1)", ""},
      {"spawn(f)", "spawn() is deprecated"},
      {"delay(1, f)", "delay() is deprecated"},
      {"ds:CreateDataStore(\"x\")", "this Roblox API doesn't exist"},
      {"game.Players:LocalPlayer()", "LocalPlayer is a property"},
      {"part.Touched:connect(f)", "lowercase :connect is deprecated"},
      {"part.Touched:Connect(f)", ""},
      {"Instance.new(\"Part\", workspace)", "avoid Instance.new(class, parent)"},
      {"b:AwardBadge(1, 2)", "BadgeService:AwardBadge is deprecated"},
      {"workspace:FindPartOnRayWithIgnoreList(r, {})", "FindPartOnRay is deprecated"},
      {"Instance.new(\"BodyVelocity\")", "Body movers"},
      {"part:Remove()", "Instance:Remove() is deprecated"},
      {"Humanoid:LoadAnimation(a)", "Humanoid:LoadAnimation is deprecated"},
      {"p.RaycastFilterType = Enum.RaycastFilterType.Blacklist", "RaycastFilterType.Blacklist"},
      {"player:GetRankInGroup(1)", "this group API is deprecated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = lintLuau(c.line);
    if (c.want.empty()) {
      // The streamed part is evaluated just when the expectation fails, and then got has an
      // element for at(0).
      EXPECT_TRUE(got.empty()) << got.at(0).text();
      continue;
    }
    // ASSERT leaves the test on a wrong count, so that got[0] below is not read from an empty
    // vector.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].line, 1);
    EXPECT_TRUE(got[0].msg.starts_with(c.want)) << got[0].msg;
  }
}

TEST(LintLuau, OrdersByLineThenRule) {
  auto got = lintLuau("x = 1\nspawn(f); wait(1)\nwait(2)\n");
  EXPECT_EQ(problemTexts(got),
            (std::vector<std::string>{"line 2: wait() is deprecated: use task.wait()",
                                      "line 2: spawn() is deprecated: use task.spawn()",
                                      "line 3: wait() is deprecated: use task.wait()"}));
  // Three lines match, so a result of two shows that the limit stops the search.
  EXPECT_EQ(lintLuau("wait(1)\nwait(2)\nwait(3)\n", 2).size(), 2u);
}

TEST(LintLuau, FindsServerCodeReadingTheLocalPlayer) {
  EXPECT_EQ(problemTexts(lintLuau("game.Players.PlayerAdded:Connect(function(p) end)\n"
                                  "local me = game.Players.LocalPlayer\n")),
            (std::vector<std::string>{"server code (DataStores/PlayerAdded) can't use "
                                      "Players.LocalPlayer — it only exists in LocalScripts"}));
  // Reading the local player is reported just when the same text also has a server word; here
  // PlayerAdded is gone.
  EXPECT_TRUE(lintLuau("local me = game.Players.LocalPlayer\n").empty());
}

TEST(FrozenLoops, FindsLoopsThatNeverWait) {
  struct Case {
    std::string name, text;
    std::vector<int> lines;
  } cases[] = {
      {"no wait", "x = 0\nwhile true do\n  x = x + 1\nend", {2}},
      {"wait only in a comment or a string",
       "while true do\n  -- task.wait()\n  print('task.wait()')\n  print([[wait(1)]])\nend",
       {1}},
      {"WaitForChild in an inner block",
       "while true do\n  if a then\n    b:WaitForChild('x')\n  end\nend",
       {}},
      {":Wait()", "while (true) do sig:Wait() end", {}},
      {"GetAsync(", "while true do\n  for i = 1, 2 do store:GetAsync(k) end\nend", {}},
      {"coroutine.yield", "while true do\n  function f() end\n  coroutine.yield()\nend", {}},
      {"task.wait", "while true do task.wait() end", {}},
      {"nested loop without wait",
       "while true do\n  while true do\n  end\n  task.wait()\nend",
       {2}},
      {"both without wait", "while true do\n  while true do\n  end\nend", {1, 2}},
      {"no closing word", "while true do\n  x()\n", {}},
      {"if-expression in the body", "while true do\n  local a = if x then 1 else 2\nend", {1}},
      {"repeat in the body", "while true do\n  repeat x() until y\nend", {1}},
      {"while false", "while false do end", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> lines;
    for (const CodeProblem& p : frozenLoops(c.text)) {
      EXPECT_EQ(p.msg, kFrozen);
      lines.push_back(p.line);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// The byte before "if" decides, past blanks but not past a line break: "x = if" is an expression,
// while the same with a break after "=" is a statement.
TEST(IfExpression, LooksAtTheByteBeforeTheWord) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"x = if a then b else c", true},
      {"if a then", false},
      {"return if a", true},
      {"for k in if a", true},
      {"a .. if", true},
      {"x; if a", false},
      {"foo if a", false},
      {"x =\n  if a", false},
      {"f( \t\rif a", true},
      {"a and if", true},
      {"a not if", true},
      {"x}if", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto words = luaWords(c.text);
    // Finds the first word that is exactly "if". The loop has no bound, so each row's text must
    // contain one.
    size_t k = 0;
    while (c.text.substr(words[k].start, 2) != "if" || words[k].end - words[k].start != 2) ++k;
    EXPECT_EQ(ifExpression(c.text, words, k), c.want);
  }
}

TEST(ReplyCodeProblems, ChecksTheLuaBlocksOfAnAnswer) {
  EXPECT_TRUE(replyCodeProblems("no code here").empty());
  // The stray "end" would be a problem in Lua, so an empty result shows that blocks of other
  // languages are skipped.
  EXPECT_TRUE(replyCodeProblems("```python\nend\n```").empty());
  EXPECT_TRUE(replyCodeProblems("```lua\nlocal x = 1\n```").empty());

  // Six blocks with one problem each give four texts, which shows the cap on blocks; the cap of
  // six texts is not reached.
  std::string six;
  for (int i = 0; i < 6; ++i) six += "Block " + std::to_string(i) + ":\n```lua\nx()\nend\n```\n";
  EXPECT_EQ(replyCodeProblems(six),
            std::vector<std::string>(4, "line 2: 'end' without a matching block (extra 'end')"));

  std::string many = "```luau -- server\n";
  for (int i = 0; i < 10; ++i) many += "wait(1)\n";
  many += "```";
  auto got = replyCodeProblems(many);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[5], "line 6: wait() is deprecated: use task.wait()");

  // Results follow the order of the blocks. The second text has no line prefix, since the problem
  // concerns its block as a whole.
  EXPECT_EQ(replyCodeProblems("Here:\n```lua\nfunction f()\n```\nand\n```lua\nPlayerAdded\n"
                              "x = game.Players.LocalPlayer\n```"),
            (std::vector<std::string>{
                "line 1: 'function' opened here is never closed (missing 'end')",
                "server code (DataStores/PlayerAdded) can't use Players.LocalPlayer — it only "
                "exists in LocalScripts"}));
}

}  // namespace
}  // namespace tavrin
