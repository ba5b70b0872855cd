/*
 * Holds the process-wide MCP time limits in one mutex-guarded slot, read and replaced as whole
 * records.
 */
#include "tools/mcp/mcp_pace.h"

#include "base/guarded.h"

namespace tavrin {
namespace {

Guarded<MCPPace>& paceSlot() {
  // Never deleted, so detached threads can still read it during process exit.
  static auto* p = new Guarded<MCPPace>();
  return *p;
}

}  // namespace

MCPPace mcpPace() { return paceSlot().get(); }

void setMCPPaceForTest(const MCPPace& pace) { paceSlot().set(pace); }

}  // namespace tavrin
