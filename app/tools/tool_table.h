// The tool table: every built-in agent tool, assembled once at program initialisation and never
// changed afterwards. Thread-safe after assembleTools has run.
#pragma once

#include <vector>

#include "tools/tool.h"

namespace tavrin {

// Builds the table from the rows the areas contribute. Called once, before start-up.
void assembleTools();

// The table in its fixed order; empty before assembleTools.
const std::vector<ToolDef>& builtinTools();

}  // namespace tavrin
