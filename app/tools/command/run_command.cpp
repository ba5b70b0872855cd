/*
 * Turns the tool's arguments into one shell process and its captured result into a reply.
 * toolRunCommand settles the folder and the time limit, has shellArgv build the argument list,
 * waits in runCaptured, and shortens what came back to a head and a tail. Nothing is kept between
 * calls.
 */
#include "tools/command/run_command.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "base/unicode_text.h"
#include "platform/run_captured.h"
#include "tools/command/ps_compat.h"
#include "tools/files/paths.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

// Limits in bytes of output: 24000 shows the first 16000 and the last 8000, and the timed-out
// limit below shows 8000 and 4000.
constexpr size_t kShown = 24000;
constexpr size_t kShownTimedOut = 12000;

ToolOutcome failed(std::string text) { return {std::move(text), false, std::nullopt}; }

// headTail of everything the command wrote, when the capture kept only its head and tail (each
// far longer than `limit`) around its own marker.
std::string headTailOfRun(const CapturedRun& r, size_t limit) {
  // outputBytes counts all that was written, so a count no larger than the kept text means nothing
  // was dropped.
  if (r.outputBytes <= r.output.size()) return headTail(r.output, limit);
  size_t head = 2 * limit / 3;
  size_t tail = limit - head;
  return fmt::format("{}\n…[{} chars omitted]…\n{}", r.output.substr(0, head),
                     r.outputBytes - limit, r.output.substr(r.output.size() - tail));
}

}  // namespace

int commandTimeout(const Args& args) {
  // The fraction goes before the range test, so 0.5 becomes 0 and falls back to 120 while 2.9
  // becomes 2. NaN fails both comparisons and also gives 120.
  double v = std::trunc(args.num("timeout_sec", 120));
  return v >= 1 && v <= 1800 ? static_cast<int>(v) : 120;
}

std::string headTail(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t head = 2 * limit / 3;
  return fmt::format("{}\n…[{} chars omitted]…\n{}", text.substr(0, head), text.size() - limit,
                     text.substr(text.size() - (limit - head)));
}

std::vector<std::string> shellArgv(Shell shell, std::string_view command) {
  if (shell == Shell::kPowerShell) {
    // The prelude must run before the command: it switches the output to UTF-8 and silences
    // progress records, which would otherwise mix into the captured text.
    std::string script =
        "[Console]::OutputEncoding=[Text.Encoding]::UTF8; "
        "$ProgressPreference='SilentlyContinue'; " +
        psCompat(command);
    return {"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
            "-Command",   script};
  }
  return {"bash", "-c", std::string(command)};
}

ToolOutcome toolRunCommand(const Context& ctx, const Args& args) {
  std::string command = args.str("command");
  if (trimSpace(command).empty()) return failed("error: empty command");
  std::string folder = resolvePath(args.str("cwd"));
  std::error_code ec;
  // A failure here is not reported at once; a folder that cannot be entered shows up as the start
  // error below.
  std::filesystem::create_directories(folder, ec);
  const int limit = commandTimeout(args);

  SpawnOptions opts;
  opts.argv = shellArgv(agentShell(), command);
  opts.dir = folder;
  // Error output joins standard output in one stream, in the order written.
  opts.mergeOutput = true;
  CapturedRun r = runCaptured(
      std::move(opts),
      CaptureRules{.limit = std::chrono::seconds(limit), .ctx = ctx, .killGroupAfterExit = true});
  if (r.startError) return failed("error: " + r.startError->message());
  if (r.timedOut) {
    return failed(fmt::format("Timed out after {}s.\n{}", limit, headTailOfRun(r, kShownTimedOut)));
  }
  // Killed for the turn's cancellation: the code a SIGKILL leaves.
  int code = 128 + 9;
  // Signal 15 gives 143; with no status the 137 set above stays.
  if (r.status) code = r.status->signal != 0 ? 128 + r.status->signal : r.status->code;
  // Output of nothing but blanks counts as none.
  std::string output = trimSpace(r.output).empty() ? "(no output)" : headTailOfRun(r, kShown);
  return {fmt::format("exit code {}\n{}", code, output), code == 0, std::nullopt};
}

std::vector<ToolDef> commandTools() {
  std::vector<ToolDef> rows;
  rows.push_back(
      {tool_name::kRunCommand,
       fmt::format("Run a {} command on the user's PC and return its output and exit code. The "
                   "user must approve each command. Prefer non-interactive commands.",
                   shellName(agentShell())),
       obj({{"command", prop("string", "The command to run")},
            {"cwd", prop("string", "Working directory (default: workspace)")},
            {"timeout_sec", prop("integer", "Timeout in seconds (default 120)")}},
           {"command"}),
       "exec", toolRunCommand});
  return rows;
}

}  // namespace tavrin
