// The search_files run with its walk limits as a parameter, so tests reach them with a small
// tree. Included only from app/tools/.
#pragma once

#include <cstddef>

#include "base/context.h"
#include "tools/args.h"
#include "tools/tool.h"

namespace tavrin {

struct SearchLimits {
  // Files whose names pass the glob; the walk ends when the count passes it.
  size_t files = 20000;
  // Folder entries read, whatever they are: a glob that passes few names, or a tree of folders,
  // still ends the walk in bounded time.
  size_t entries = 20 * 20000;
};

// toolSearch with `limits` instead of the defaults.
ToolOutcome searchWithin(const Context& ctx, const Args& args, const SearchLimits& limits);

}  // namespace tavrin
