// Rewrites the POSIX-shell habits of a model's command (&& and || chains, mkdir -p, ls -la,
// rm -rf, touch, cp -r, which, export, and dir /s, /b) into Windows PowerShell 5.1, which has
// none of them; any other command passes through. Pure text work, used only when the agent's
// shell is PowerShell. The patterns are compiled once. Thread-safe.
//
//   psCompat("cd app && npm test")  // "cd app; if ($?) { npm test }"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The whole rewrite: a command with no "&", no "|" and no piece a rule knows comes back byte for
// byte; otherwise each part of its && / || chain is rewritten and the chain folds from the right
// into nested "P; if ($?) { … }" / "P; if (-not $?) { … }".
std::string psCompat(std::string_view command);

// Whether any piece of the command (split at ";" and line feeds, trimmed) matches a rule.
bool psCommandHint(std::string_view command);

struct ShellOps {
  std::vector<std::string> parts;  // one more than ops
  std::vector<std::string> ops;    // "&&" or "||"
};
// Splits at && and || outside single or double quotes (quotes stay in the parts).
ShellOps splitShellOps(std::string_view command);

// One command of a chain rewritten by the first rule that matches it; pieces separated by ";" or
// line feeds are rewritten one by one and joined with "; ".
std::string psRewrite(std::string_view command);

// The words as a PowerShell list of single-quoted strings ('a','b c'), option words left out;
// "." when no word is left.
std::string psList(std::string_view text);

// Words split at blanks and tabs outside quotes, quote characters removed; a quoted empty string
// is an empty word; no escape character.
std::vector<std::string> shellWords(std::string_view text);

}  // namespace tavrin
