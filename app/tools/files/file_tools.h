// The folder tools/files/ holds the tools that work on the workspace's files: the reading of the
// paths a model writes (paths.h), list, read and write (here), edit_file (edit_file.h),
// search_files (search_files.h) and the lookup of an image by a loose name (find_image.h).
//
// The core file tools of the tool table: list_dir, read_file and write_file (here), with
// search_files (search_files.h) and edit_file (edit_file.h), whose rows `fileTools` gives in table
// order. Every path goes through resolvePath. Failures are texts
// beginning "error: " with ok false; no run function returns an error value. Thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "tools/args.h"
#include "tools/tool.h"

namespace tavrin {

// The rows list_dir, read_file, search_files, write_file and edit_file.
std::vector<ToolDef> fileTools();

// Text bytes as UTF-8: after a UTF-16 byte-order mark (FF FE little-endian, FE FF big-endian) the
// 16-bit units are decoded (an odd last byte dropped, a lone surrogate as U+FFFD); a UTF-8 mark
// is dropped; anything else is returned unchanged.
std::string decodeText(std::string_view bytes);

// The whole bytes of the regular file at `path` (symbolic links followed), for a tool that works
// on all of it, or that tool's failure reply: "error: <path> is not a regular file" for a folder,
// pipe or device (never opened, so a FIFO cannot block the turn), "error: file is <size> — too
// large to <tooLarge>" above 20 MiB, else "error: " and the error. read_file and edit_file share
// these limits.
std::expected<std::string, ToolOutcome> readWholeForTool(const std::string& path,
                                                         std::string_view tooLarge);

// "<path>\n" and a line per entry: folders first ("  name/"), then files ("  name  (size)"), by
// lower-cased name; at most 400, then "… and N more"; "  (empty)" for an empty folder.
ToolOutcome toolListDir(const Context& ctx, const Args& args);

// The file with numbered lines ("%5d| line"), from start_line (default 1), max_lines lines
// (1..3000, default 800), a note when more lines follow; the reply cut at 120000 bytes. A folder
// gives the list_dir reply. Refuses files over 20 MiB, binary files and anything that is not a
// regular file.
ToolOutcome toolReadFile(const Context& ctx, const Args& args);

// Writes `content` exactly as given (mode 0644 when created), making the missing folders; inside
// the workspace a folder that cannot be made sends the file to the nearest existing folder with a
// note (mkdirFor). The file written is the one decided on for the path (decidedWriteTarget: its
// links followed once); a link met at the write, at the file or in place of one of its folders,
// is refused (writeUserFile). `written` names it.
ToolOutcome toolWriteFile(const Context& ctx, const Args& args);

}  // namespace tavrin
