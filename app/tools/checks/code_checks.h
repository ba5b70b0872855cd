// Automatic syntax checks of the files the agent writes: small hand-written scanners (not parsers)
// for the faults a model leaves in code (a file cut off, an unclosed bracket, string or comment, a
// closer that does not match its opener, a script tag never closed, a page linking to a missing
// file). checkNote is the entry point of the tool executor; the Lua checks are in lua_checks.h.
// Every function is pure apart from reading the file and, for pages, the presence of linked
// files; the patterns are built once. Thread-safe.
//
//   checkNote("/work/app.js").note  // "✓ Auto-check: no syntax problems found."
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// One finding of a check: the 1-based line it is about, 0 for the whole file.
struct CodeProblem {
  int line = 0;
  std::string msg;

  // "line %d: %s" when line > 0, else the message alone.
  std::string text() const;

  bool operator==(const CodeProblem&) const = default;
};

// Each problem in its text form, in order.
std::vector<std::string> problemTexts(const std::vector<CodeProblem>& problems);

// The most problems a file check reports, and where the scanners stop.
inline constexpr size_t kMaxCodeProblems = 5;

struct FileCheck {
  // The first 5 problems in their text form, joined by "; "; empty when clean.
  std::string problems;
  bool checkable = false;
};

// Checks one file by its lower-cased extension: .js .mjs .cjs .ts (checkJS), .css, .html .htm
// (links resolved against the file's folder), .json, .lua .luau (checkLua then lintLuau). The
// bytes go through decodeText first. Not checkable: any other extension, a path that is not a
// readable regular file, or a file over 4 MiB.
FileCheck checkFile(const std::filesystem::path& path);

struct CodeNote {
  std::string note;  // empty when the file is not checkable
  bool clean = true;
};

// The line the tool executor appends to a successful write_file or edit_file reply:
// "✓ Auto-check: no syntax problems found." (clean), or "⚠ Auto-check found problems in <base
// name>: <problems>. Fix them now (read_file the area, then edit_file) before telling the user
// it's done." (not clean); an empty note, clean, when the file is not checkable.
CodeNote checkNote(const std::filesystem::path& path);

// The whole text as one JSON value (trailing data is a fault), UTF-8 strings only, any depth:
// none or one problem, "invalid JSON: " + the parser's description, at the line of the parser's
// byte offset (line 0 for failures that are not syntax errors, such as a number too large).
std::vector<CodeProblem> checkJSON(std::string_view text);

// JavaScript (and TypeScript) structure: unclosed or mismatched brackets, unterminated strings,
// comments, regular expressions and template literals. `lineOffset` is added to every line. Stops
// at a mismatched closer, an unterminated block comment or the fifth problem.
std::vector<CodeProblem> checkJS(std::string_view text, int lineOffset = 0);

// CSS braces and block comments, lines plus `lineOffset`; at most 5 problems.
std::vector<CodeProblem> checkCSS(std::string_view text, int lineOffset = 0);

// A page: its inline scripts and styles at their page lines, a script tag never closed (line 0),
// and, when `folder` is not empty, every distinct local src/href target that names nothing
// under `folder` (percent-escapes decoded for the look-up) or, when `root` is not empty, whose
// place leaves `root` by its text (".." resolved): that one is reported as outside the
// workspace without being looked up. At most 5 problems.
std::vector<CodeProblem> checkHTML(std::string_view text, const std::filesystem::path& folder,
                                   const std::filesystem::path& root = {});

}  // namespace tavrin
