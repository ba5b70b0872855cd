// The search_files tool: a case-insensitive search for a text or a regular expression (RE2,
// linear time) in the files under a folder, answering "path:line: text" lines. The walk visits
// each folder's entries in name order, skips dependency and build folders, and stops at 20000
// files, 400000 folder entries or 120 matches (the reply says when a walk limit cut it); a file is passed over when it is larger than 4 MiB, binary (a zero byte
// in its first 4096 bytes), a symbolic link or not a regular file, and its reading stops at a
// line of 1 MiB or more. Files are searched on a few threads at once; the answer is the same as
// a search in walk order. Thread-safe.
#pragma once

#include <string_view>

#include "base/context.h"
#include "tools/args.h"
#include "tools/tool.h"

namespace tavrin {

// The run function of `search_files` (query, path, glob, regex). A cancelled context ends the
// walk at the next entry and passes over the files not yet searched.
ToolOutcome toolSearch(const Context& ctx, const Args& args);

// Shell pattern match of a file name: "*" any run and "?" one character, "[a-z]" / "[^…]"
// classes, "\" escapes. A name holding "/" and an invalid pattern match nothing. Time at most
// proportional to name × pattern, whatever the stars.
bool globMatch(std::string_view pattern, std::string_view name);

}  // namespace tavrin
