// The core rows of the tool table: the tools of this area. Rows whose tools are not built yet are
// absent; the table puts the rows in its fixed order by name (tool_table.h).
#pragma once

#include <vector>

#include "tools/tool.h"

namespace tavrin {

// Every core row built so far: the file rows (file_tools.h), run_command (run_command.h),
// web_search and fetch_url (web_tools.h), and:
//  - roblox_docs: robloxDocs("query", whole part of "limit", default 5) with ok true, also when
//    nothing matches (knowledge.h);
//  - calculate: formatNum(evalExpr("expression")), or "error: <calculator error>" with ok false;
//  - remember: adds the trimmed "fact" to memory and broadcasts "memory" with the whole list;
//    "Saved to memory." (also when the fact was stored already), "nothing to remember" (ok false)
//    for a blank fact;
//  - forget: deleteMemory("match"), then broadcasts "memory"; "Removed %d memories.".
std::vector<ToolDef> coreTools();

}  // namespace tavrin
