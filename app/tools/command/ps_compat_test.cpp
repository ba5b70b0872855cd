/*
 * Compares rewritten commands with exact expected strings, so no shell is started and blanks count
 * as much as words. One test sends whole commands through psCompat; the other calls the splitting,
 * quoting and hint helpers directly, so a failure there points at a single rule rather than at a
 * chain.
 */
#include "tools/command/ps_compat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

// The same outer blanks survive around `echo hi`, where nothing applies, but are trimmed around a
// command with a pipe, since "|" alone already takes it off the untouched path.
TEST(PsCompat, RewritesTheExampleCommands) {
  // Several rows pin a refusal to rewrite: `rm` with options but no path, `cp -r` with one operand
  // and `which` with two names come back as they were. In `ls` only the capital R means recursion,
  // so `ls -r src` gains no -Recurse.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  echo hi  ", "  echo hi  "},
      {"Get-Process | Select-Object -First 3", "Get-Process | Select-Object -First 3"},
      {"  Get-Process | Select-Object Name ", "Get-Process | Select-Object Name"},
      {"echo \"a&&b\"", "echo \"a&&b\""},
      {"echo 'a||b' && dir", "echo 'a||b'; if ($?) { dir }"},
      {"cd app && npm test", "cd app; if ($?) { npm test }"},
      {"cd app && npm test || echo failed",
       "cd app; if ($?) { npm test; if (-not $?) { echo failed } }"},
      {"mkdir -p src/components \"my docs\"",
       "New-Item -ItemType Directory -Force -Path 'src/components','my docs' | Out-Null"},
      {"md build", "New-Item -ItemType Directory -Force -Path 'build' | Out-Null"},
      {"rm -rf node_modules dist",
       "Remove-Item -Recurse -Force -ErrorAction SilentlyContinue -Path 'node_modules','dist'"},
      {"rm -rf -v --force", "rm -rf -v --force"},
      {"touch a.txt b.txt",
       "if (-not (Test-Path 'a.txt')) { New-Item -ItemType File -Path 'a.txt' | Out-Null }; "
       "if (-not (Test-Path 'b.txt')) { New-Item -ItemType File -Path 'b.txt' | Out-Null }"},
      {"cp -r src dest", "Copy-Item -Recurse -Force -Path 'src' -Destination 'dest'"},
      {"cp -R a \"b c\" out", "Copy-Item -Recurse -Force -Path 'a','b c' -Destination 'out'"},
      {"cp -r src", "cp -r src"},
      {"which node", "(Get-Command node).Source"},
      {"which node npm", "which node npm"},
      {"export NODE_ENV=production", "$env:NODE_ENV='production'"},
      {"export NODE_ENV=\"production\"", "$env:NODE_ENV='production'"},
      {"export NAME=O'Brien", "$env:NAME='O''Brien'"},
      {"ls -la", "Get-ChildItem -Force"},
      {"LS -LAR src", "Get-ChildItem -Force -Recurse src"},
      {"ls -r src", "Get-ChildItem -Force src"},
      {"ls", "ls"},
      {"dir", "dir"},
      {"dir src /s", "Get-ChildItem src -Recurse"},
      {"dir /b", "Get-ChildItem  -Name"},
      {"dir -a src /s", "Get-ChildItem -a src -Recurse"},
      {"mkdir out; cd out", "New-Item -ItemType Directory -Force -Path 'out' | Out-Null; cd out"},
      {"mkdir out; echo 'a;b'",
       "New-Item -ItemType Directory -Force -Path 'out' | Out-Null; echo 'a; b'"},
      {"mkdir a\ncd a\nnpm init -y",
       "New-Item -ItemType Directory -Force -Path 'a' | Out-Null; cd a; npm init -y"},
      {"mkdir x && cd x && touch y",
       "New-Item -ItemType Directory -Force -Path 'x' | Out-Null; if ($?) { cd x; if ($?) { if "
       "(-not (Test-Path 'y')) { New-Item -ItemType File -Path 'y' | Out-Null } } }"},
      {"a &&", "a; if ($?) {  }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(psCompat(c.in), c.want);
  }
}

TEST(PsCompat, HelpersFollowTheirRules) {
  EXPECT_TRUE(psCommandHint("echo a; ls -l"));
  EXPECT_FALSE(psCommandHint("echo a; ls"));
  // Single "&" and "|" are not chain operators and stay in the last part, as do operators inside
  // either kind of quote.
  ShellOps s = splitShellOps("a && 'b && c' || \"d||e\" & f | g");
  EXPECT_EQ(s.parts, (std::vector<std::string>{"a ", " 'b && c' ", " \"d||e\" & f | g"}));
  EXPECT_EQ(s.ops, (std::vector<std::string>{"&&", "||"}));
  // An empty command still gives one empty part, which keeps parts one longer than ops.
  s = splitShellOps("");
  EXPECT_EQ(s.parts, (std::vector<std::string>{""}));
  EXPECT_TRUE(s.ops.empty());

  // The backslash is an ordinary character, and an unclosed quote runs to the end of the text.
  EXPECT_EQ(shellWords("  a \"b c\" '' x\\y 'open"),
            (std::vector<std::string>{"a", "b c", "", "x\\y", "open"}));
  EXPECT_EQ(shellWords(" \t "), (std::vector<std::string>{}));
  EXPECT_EQ(psList("-p -x"), ".");
  // PowerShell writes an apostrophe inside single quotes by doubling it.
  EXPECT_EQ(psList("a -p \"it's\""), "'a','it''s'");
}

}  // namespace
}  // namespace tavrin
