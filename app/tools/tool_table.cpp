#include "tools/tool_table.h"

namespace tavrin {
namespace {

std::vector<ToolDef>& table() {
  static auto* t = new std::vector<ToolDef>();  // never freed: read by threads until _exit
  return *t;
}

}  // namespace

// No tool rows exist yet; the areas add theirs here as they are built.
void assembleTools() { table().clear(); }

const std::vector<ToolDef>& builtinTools() { return table(); }

}  // namespace tavrin
