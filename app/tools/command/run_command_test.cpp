/*
 * Runs real bash commands inside a temporary workspace and checks both the reply text and, through
 * the process list, that nothing the command started is left behind. The plain helpers and the
 * tool's table row are tested at the end without starting a process.
 */
#include "tools/command/run_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "tests/support/proc_status.h"
#include "tests/support/wait.h"
#include "tests/support/workspace_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The command line of `sleep <seconds>` as /proc shows it.
std::string sleepLine(const std::string& seconds) {
  // Each argument in /proc ends with a NUL byte. The NULs are appended as characters because one
  // inside a string literal would end the conversion to std::string early.
  return std::string("sleep") + '\0' + seconds + '\0';
}

class RunCommandTest : public WorkspaceTest {
 protected:
  ToolOutcome run(Json args, const Context& ctx = Context()) {
    return toolRunCommand(ctx, Args(std::move(args)));
  }
};

// The mixed echo row shows that error output keeps its place between two normal lines. `kill -TERM
// $$` ends the shell itself with signal 15, hence 128 + 15 = 143.
TEST_F(RunCommandTest, ExitCodesAndOutput) {
  struct Case {
    std::string command;
    std::string reply;
    bool ok;
  } cases[] = {
      {"true", "exit code 0\n(no output)", true},
      {"echo '  '", "exit code 0\n(no output)", true},
      {"exit 2", "exit code 2\n(no output)", false},
      {"echo out; echo err >&2; echo more; exit 3", "exit code 3\nout\nerr\nmore\n", false},
      {"kill -TERM $$", "exit code 143\n(no output)", false},
      {"printf 'caf\\xc3\\xa9'", "exit code 0\ncafé", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ToolOutcome r = run({{"command", c.command}});
    EXPECT_EQ(r.text, c.reply);
    EXPECT_EQ(r.ok, c.ok);
  }
  for (const char* blank : {"", "   ", "\n\t"}) {
    ToolOutcome r = run({{"command", blank}});
    EXPECT_EQ(r.text, "error: empty command");
    EXPECT_FALSE(r.ok);
  }
}

TEST_F(RunCommandTest, LongOutputKeepsHeadAndTail) {
  ToolOutcome r = run({{"command", "yes 0123456789 | head -c 30000"}});
  std::string all;
  while (all.size() < 30000) all += "0123456789\n";
  // The repeated line has 11 bytes, so 30000 bytes hold 2727 whole lines and "012"; the cut here
  // matches what `head -c` leaves.
  all.resize(30000);
  EXPECT_TRUE(r.ok);
  // Of 30000 bytes 24000 are shown: 16000 in front, then 6000 left out, so the tail starts at
  // 22000.
  EXPECT_EQ(r.text, "exit code 0\n" + all.substr(0, 16000) + "\n…[6000 chars omitted]…\n" +
                        all.substr(22000));
  // Past what the capture keeps whole: the count still names every byte left out.
  r = run({{"command", "head -c 3000000 /dev/zero | tr '\\0' x"}});
  EXPECT_EQ(r.text, "exit code 0\n" + std::string(16000, 'x') + "\n…[2976000 chars omitted]…\n" +
                        std::string(8000, 'x'));
}

TEST_F(RunCommandTest, TimeLimitEndsTheWholeGroup) {
  auto started = std::chrono::steady_clock::now();
  // One sleep runs in the background and one in the foreground, so ending only the shell would
  // leave both alive. The fractional duration makes a command line that unrelated processes are
  // unlikely to share, and each test has its own.
  ToolOutcome r = run({{"command", "echo begun; sleep 171.25 & sleep 171.25"}, {"timeout_sec", 2}});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Timed out after 2s.\nbegun\n");
  EXPECT_GE(took, 2s);
  // Polls instead of looking once, because a killed process may stay listed for a moment.
  EXPECT_TRUE(waitUntil([] { return processesRunning(sleepLine("171.25")) == 0; }))
      << "a sleep outlived the command";
}

TEST_F(RunCommandTest, BackgroundJobsEndWithTheCommand) {
  // The job's output goes to /dev/null, so it does not hold the captured stream open after the
  // shell has exited.
  ToolOutcome r = run({{"command", "sleep 172.25 >/dev/null 2>&1 & echo started"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "exit code 0\nstarted\n");
  EXPECT_TRUE(waitUntil([] { return processesRunning(sleepLine("172.25")) == 0; }));
}

TEST_F(RunCommandTest, CancellingTheTurnEndsTheCommand) {
  auto [ctx, cancel] = withCancel(Context::background());
  // The call blocks until the command ends, so it needs a thread of its own. ctx is a structured
  // binding and is copied into the lambda under a new name.
  auto call = std::async(std::launch::async, [this, c = ctx] {
    return run({{"command", "echo waiting; sleep 173.25"}}, c);
  });
  // Cancelling only once the sleep is seen ensures that "waiting" has already been printed.
  ASSERT_TRUE(waitUntil([] { return processesRunning(sleepLine("173.25")) == 1; }));
  cancel();
  // The bound is far below the sleep's 173 seconds, so a cancellation that does nothing fails
  // here. The future's destructor would still wait for the call to finish.
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  ToolOutcome r = call.get();
  EXPECT_FALSE(r.ok);
  // 137 is 128 + 9, the code for a run ended by SIGKILL.
  EXPECT_EQ(r.text, "exit code 137\nwaiting\n");
  EXPECT_TRUE(waitUntil([] { return processesRunning(sleepLine("173.25")) == 0; }));
}

TEST_F(RunCommandTest, WorkingFolder) {
  ToolOutcome r = run({{"command", "pwd"}});
  EXPECT_EQ(r.text, "exit code 0\n" + ws_ + "\n");
  r = run({{"command", "pwd"}, {"cwd", "new/sub"}});
  EXPECT_EQ(r.text, "exit code 0\n" + ws_ + "/new/sub\n");
  EXPECT_TRUE(fs::is_directory(ws_ + "/new/sub"));
  r = run({{"command", "pwd"}, {"cwd", home_.dir()}});
  EXPECT_EQ(r.text, "exit code 0\n" + home_.dir() + "\n");
  // A regular file cannot serve as the working folder, so the call must fail before any exit code
  // exists.
  writeText(ws_ + "/afile", "x");
  r = run({{"command", "pwd"}, {"cwd", "afile"}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("error: ")) << r.text;
}

// Values outside the range fall back to 120 instead of being clamped: 5000 does not become 1800.
// Text counts by its leading number, so "30s" is 30 and "abc" is the default.
TEST(RunCommand, TimeoutArgument) {
  struct Case {
    Json value;
    int want;
  } cases[] = {{nullptr, 120}, {0, 120}, {-3, 120},   {5000, 120}, {"abc", 120},
               {1800, 1800},   {1, 1},   {"30s", 30}, {2.9, 2},    {0.5, 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    Json args = Json::object();
    // The null row leaves the key out altogether, which tests the missing argument.
    if (!c.value.is_null()) args["timeout_sec"] = c.value;
    EXPECT_EQ(commandTimeout(Args(args)), c.want);
  }
}

TEST(RunCommand, HeadTailAndShells) {
  EXPECT_EQ(headTail("abcdef", 6), "abcdef");
  // With limit 6 the head gets 2 * 6 / 3 = 4 bytes and the tail the other 2, leaving out 4 of 10.
  EXPECT_EQ(headTail("abcdefghij", 6), "abcd\n…[4 chars omitted]…\nij");
  // Bash gets the command untouched, even where a PowerShell rule would match.
  EXPECT_EQ(shellArgv(Shell::kBash, "ls -la && pwd"),
            (std::vector<std::string>{"bash", "-c", "ls -la && pwd"}));
  EXPECT_EQ(
      shellArgv(Shell::kPowerShell, "cd app && npm test").back(),
      "[Console]::OutputEncoding=[Text.Encoding]::UTF8; $ProgressPreference='SilentlyContinue'; "
      "cd app; if ($?) { npm test }");
}

TEST(RunCommand, TheRow) {
  std::vector<ToolDef> rows = commandTools();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "run_command");
  EXPECT_EQ(rows[0].risk, "exec");
  EXPECT_TRUE(rows[0].run);
  // The wording names bash, so this expects a host whose agent shell is bash.
  EXPECT_EQ(rows[0].desc,
            "Run a bash command on the user's PC and return its output and exit code. The user "
            "must approve each command. Prefer non-interactive commands.");
  EXPECT_EQ(toJSON(rows[0].params["required"]), R"(["command"])");
}

}  // namespace
}  // namespace tavrin
