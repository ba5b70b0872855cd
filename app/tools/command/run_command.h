// The folder tools/command/ holds the command tool (here) and the rewriting of POSIX-shell habits
// for a PowerShell shell (ps_compat.h).
//
// The run_command tool: runs one command in the agent's shell (bash here; a PowerShell shell gets
// the command through psCompat after a UTF-8 prelude) in a working folder, with a time limit and
// the turn's cancellation, and answers its exit code and the head and tail of its output. The
// command's whole process group ends with the call: at the limit, on cancellation, and when the
// command returns while jobs it started still run. Thread-safe; each call has its own process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/os.h"
#include "tools/args.h"
#include "tools/tool.h"

namespace tavrin {

// The one row run_command (risk "exec"), after the file tools in the tool table.
std::vector<ToolDef> commandTools();

// The run function of `run_command` (command, cwd, timeout_sec). "exit code N\n<output>" with ok
// true only for exit code 0 (a command killed by a signal reports 128 + the signal, as the shell
// does); "Timed out after Ns.\n<output>" at the limit (timeout_sec from 1 to 1800, else 120);
// "error: empty command" for a blank command. A cwd that does not exist is created.
ToolOutcome toolRunCommand(const Context& ctx, const Args& args);

// `text` unchanged when at most `limit` bytes; else its first ⌊2·limit/3⌋ bytes,
// "\n…[N chars omitted]…\n" and its last bytes, limit bytes of text in all.
std::string headTail(std::string_view text, size_t limit);

// The time limit in seconds: the whole part of timeout_sec when it lies from 1 to 1800, else 120.
int commandTimeout(const Args& args);

// The program and arguments that run `command` in `shell`.
std::vector<std::string> shellArgv(Shell shell, std::string_view command);

}  // namespace tavrin
