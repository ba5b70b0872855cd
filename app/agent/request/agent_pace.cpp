/*
 * Keeps one process-wide timing record, created on first use and never destroyed, and copies it in
 * and out.
 */
#include "agent/request/agent_pace.h"

#include "base/guarded.h"

namespace tavrin {
namespace {

Guarded<AgentPace>& paceSlot() {
  static auto* p = new Guarded<AgentPace>();
  return *p;
}

}  // namespace

AgentPace agentPace() { return paceSlot().get(); }

void setAgentPaceForTest(const AgentPace& pace) { paceSlot().set(pace); }

}  // namespace tavrin
