// The project notebook: NOTEBOOK.md in a project folder gets one dated line per thing done (growth
// moves, site edits, the owner's ideas, the reviews of learnings); its latest part is read back
// into the planner's prompts. No lock: each line is one append write. Thread-safe.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace tavrin {

// "Dec 3 07:05": local time as the notebook lines write it (month abbreviation, day without a
// leading zero, 24-hour clock).
std::string noteTime(std::time_t t);

// Appends "- Dec 3 07:05 — <text>\n" to <folder>/NOTEBOOK.md (created 0644 when missing) in one
// write. `folder` is the project folder's path. Failures are dropped without a trace.
void appendNote(std::string_view folder, std::string_view text);

// The file's last `maxBytes` bytes after "…" when it is longer, else all of it; empty when it is
// missing, unreadable, a symbolic link or not a regular file. Reads only the tail.
std::string fileTail(const std::string& path, size_t maxBytes);

}  // namespace tavrin
