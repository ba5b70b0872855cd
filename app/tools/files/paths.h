// How the tools read the paths the model writes: `resolvePath` turns any way of naming a file
// (relative to the workspace, absolute, with environment variables, "~", quotes, Windows
// separators, or the workspace called by name) into one clean absolute path; `safeRel` cleans a
// relative path; `writeTarget` follows its links to the file a write reaches; `mkdirFor` makes the folder for a file about to be written, falling back to an
// existing folder inside the workspace; `relToWorkspace` writes a path relative to the workspace.
// All read the settings afresh on every call. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tavrin {

// Never fails. Steps: blanks, quotes and backticks trimmed; $NAME and ${NAME} expanded (unset:
// empty; a "$" that starts no name stays); the workspace named by its folder name, "tavrin
// workspace" or "tavrinworkspace" (any case, as a whole path component) stands for the
// workspace; %NAME% expanded (USERPROFILE and HOMEPATH give the home folder when unset); empty,
// ".", "workspace", "~/workspace", "the workspace" give the workspace; a leading "~" is the home
// folder; a leading "workspace/" is dropped; a relative path is joined to the workspace (created
// when missing) after `safeRel`. Backslashes count as separators. Desktop, Documents and
// Downloads directly in the home folder are the user's folders of those names (XDG user-dirs).
// The result is cleaned ("." and ".." resolved, no trailing separator). An absolute path stays
// where it points, inside the workspace or not.
std::string resolvePath(std::string_view text);

enum class PathRules {
  kLinux,    // empty pieces dropped, NUL bytes become "-"
  kWindows,  // also names Windows refuses: <>:"|?* and control characters become "-", trailing
             // dots and blanks go, an emptied piece becomes "_", device names (con, lpt1.txt)
             // get "_" in front
};

// A relative path split at "/" and "\", cleaned piece by piece by `rules` ("." and ".." kept),
// joined with "/". Never fails.
std::string safeRel(std::string_view path, PathRules rules);

// The file a write to the model's `path` reaches: resolvePath's answer with its symbolic links
// followed (followLinks), so a dangling link names the file a write through it would create; that
// answer unchanged when its links loop (the writers refuse a link, so nothing is written there).
std::string writeTarget(std::string_view pathArg);

// `parent` carrying `target` as the file decided on (by the approval check) for writes to
// `pathArg`. The write tools then write that file, never where a link made after the decision
// points: the target has no links left, and the writer follows none, in its folders or at the
// file.
Context withWriteTarget(const Context& parent, std::string pathArg, std::string target);

// The file a write tool writes for `pathArg`: the one `ctx` carries for that same argument
// (withWriteTarget), else writeTarget(pathArg).
std::string decidedWriteTarget(const Context& ctx, std::string_view pathArg);

struct FileTarget {
  std::string path;  // where to write
  std::string note;  // empty unless the path was changed; says why and where to
};

// Creates the missing parent folders of `path` (mode 0755). When that fails inside the
// workspace, the file goes into the nearest existing folder above the refused one instead, under
// its own name, or, when that name is taken, "<stem>-<refused folder's name><ext>" (with "-2",
// "-3", … when that is taken too: an existing file is never chosen), and the note says so.
// Errors: the folder-creation error ("mkdir x: not a directory") outside the workspace.
[[nodiscard]] Result<FileTarget> mkdirFor(const std::string& path);

// `path` relative to the workspace with "/" separators ("." for the workspace itself), or
// `path` unchanged when it lies outside (compared as `inside` does).
std::string relToWorkspace(const std::string& path);

// Lower case with each run of characters other than a-z and 0-9 made one "-", "-" trimmed off
// both ends ("Logo Final" -> "logo-final").
std::string normName(std::string_view name);

}  // namespace tavrin
